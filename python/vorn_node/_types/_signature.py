"""The signatures of the extension's functions, built from what their stubs declare."""

import inspect
import typing

_KINDS = (
    inspect.Parameter.POSITIONAL_ONLY,
    inspect.Parameter.POSITIONAL_OR_KEYWORD,
    inspect.Parameter.VAR_POSITIONAL,
    inspect.Parameter.KEYWORD_ONLY,
    inspect.Parameter.VAR_KEYWORD,
)


class _Annotation(str):
    """An annotation as the stub writes it: shown as that text, not as a quoted string."""

    __slots__ = ()

    def __repr__(self) -> str:
        return str.__str__(self)


def _annotation(text: str | None) -> typing.Any:
    return inspect.Parameter.empty if text is None else _Annotation(text)


def signature(
    parameters: tuple[tuple[str, int, str | None, bool, object], ...], returns: str | None
) -> inspect.Signature:
    """`parameters` holds (name, kind, annotation, has a default, default) for each parameter."""
    return inspect.Signature(
        [
            inspect.Parameter(
                name,
                _KINDS[kind],
                default=default if has_default else inspect.Parameter.empty,
                annotation=_annotation(annotation),
            )
            for name, kind, annotation, has_default, default in parameters
        ],
        return_annotation=_annotation(returns),
    )
