"""Logical message values, independent from their wire representation."""

import collections.abc as _abc
import sys
import typing as _typing


from vorn_node._vorn.message import (
    MediaBuffer as MediaBuffer,
    TensorValue as TensorValue,
    ImageValue as ImageValue,
    AudioValue as AudioValue,
    Message as Message,
    ReceivedMessage as ReceivedMessage,
    _numpy as _numpy,
    _raw_image_shape as _raw_image_shape,
)

if sys.version_info >= (3, 12):
    from collections.abc import Buffer as _Buffer

    Value = _typing.TypeAliasType("Value", bool | int | float | str | TensorValue | ImageValue | AudioValue)
    Payload = _typing.TypeAliasType("Payload", dict[str, Value])
else:
    Value: _typing.TypeAlias = _typing.Union[bool, int, float, str, TensorValue, ImageValue, AudioValue]
    Payload: _typing.TypeAlias = dict[str, Value]
    from typing_extensions import Buffer as _Buffer

del sys


def _typed_signatures() -> None:
    # The value types keep their fixed docstrings; help() still shows what each parameter takes.
    import inspect

    plain, keyword = inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY
    untyped = inspect.Parameter.empty

    def parameters(kind: _typing.Any, **annotations: object) -> list[inspect.Parameter]:
        return [inspect.Parameter(name, kind, annotation=annotation) for name, annotation in annotations.items()]

    typed = {
        MediaBuffer: parameters(plain, data=memoryview),
        TensorValue: parameters(plain, dtype=str, shape=tuple[int, ...], data=memoryview),
        ImageValue: parameters(plain, encoding=str, width=int, height=int, data=MediaBuffer),
        AudioValue: parameters(plain, encoding=str, sample_rate=int, channels=int, frame_count=int, data=MediaBuffer),
        Message: parameters(plain, timestamp_ns=int, sequence=int, payload=_abc.Mapping[str, Value]),
        ReceivedMessage: parameters(plain, timestamp_ns=int, sequence=int, payload=_abc.Mapping[str, Value],
                                    received_at_ns=int),
    }
    for cls, typed_parameters in typed.items():
        setattr(cls, "__signature__", inspect.Signature(typed_parameters))

    # Their alternative constructors are the extension's own class methods, whose text signatures
    # cannot carry types: each gets a thin class method that carries them and calls it. Its first
    # parameter is the class, bound away when the method is read from it.
    constructors = {
        (MediaBuffer, "from_bytes"): (parameters(plain, cls=untyped, data=_Buffer), MediaBuffer),
        (TensorValue, "from_numpy"): (parameters(plain, cls=untyped, array=_typing.Any), TensorValue),
        (ImageValue, "from_bytes"): (parameters(plain, cls=untyped, data=bytes)
                                     + parameters(keyword, encoding=str, width=int, height=int), ImageValue),
        (ImageValue, "from_numpy"): (parameters(plain, cls=untyped, array=_typing.Any)
                                     + parameters(keyword, encoding=str), ImageValue),
    }
    for (cls, name), (constructor_parameters, returns) in constructors.items():
        native = vars(cls)[name]

        def constructor(owner: type, /, *args: object, _native: _typing.Any = native, **kwargs: object) -> object:
            return _native.__get__(None, owner)(*args, **kwargs)

        constructor.__name__ = name
        constructor.__qualname__ = f"{cls.__name__}.{name}"
        constructor.__doc__ = native.__doc__
        constructor.__module__ = cls.__module__
        setattr(constructor, "__signature__", inspect.Signature(constructor_parameters, return_annotation=returns))
        setattr(cls, name, classmethod(constructor))


_typed_signatures()
del _typed_signatures


def _record_pickling() -> None:
    # In Python rather than in the extension: a pickle round trip costs the same either way
    # (bench/message_bench.py "pickle round trip", "Message" against "Python protocol on native").
    import operator

    def reducer(cls: type, names: tuple[str, ...]) -> _typing.Callable[[object], object]:
        fields = operator.attrgetter(*names)

        def __reduce__(self: object) -> object:
            try:
                return type(self), fields(self)
            except AttributeError:  # a record the collector cleared
                return type(self), tuple(getattr(self, name, None) for name in names)

        __reduce__.__qualname__ = f"{cls.__name__}.__reduce__"
        return __reduce__

    for cls in (TensorValue, ImageValue, AudioValue, Message, ReceivedMessage):
        setattr(cls, "__reduce__", reducer(cls, cls.__match_args__))


_record_pickling()
del _record_pickling
