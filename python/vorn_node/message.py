"""Logical message values, independent from their wire representation."""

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
    Value = _typing.TypeAliasType("Value", bool | int | float | str | TensorValue | ImageValue | AudioValue)
    Payload = _typing.TypeAliasType("Payload", dict[str, Value])
else:
    Value: _typing.TypeAlias = _typing.Union[bool, int, float, str, TensorValue, ImageValue, AudioValue]
    Payload: _typing.TypeAlias = dict[str, Value]

del sys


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
