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
