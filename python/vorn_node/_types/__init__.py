"""The enumerations, models and records that the extension's bindings build on, one module per unit.

The extension imports these modules while it loads, so none of them imports it: what they call of the
engine they find in sys.modules when called, by then loaded. Each class names the public module that
re-exports it as its home, where pickle, reprs and help() look for it.
"""

import types as _types
import typing as _typing

_T = _typing.TypeVar("_T")


def exported_by(module: str) -> _typing.Callable[[_T], _T]:
    """Name `module` as the home of the decorated class (and of the methods it defines) or function."""

    def rename(defined: _T) -> _T:
        here = getattr(defined, "__module__")
        members = vars(defined).values() if isinstance(defined, type) else ()
        for member in members:
            if isinstance(member, (classmethod, staticmethod)):
                member = member.__func__
            if isinstance(member, _types.FunctionType) and member.__module__ == here:
                member.__module__ = module
        setattr(defined, "__module__", module)
        return defined

    return rename
