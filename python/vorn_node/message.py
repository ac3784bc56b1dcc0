"""Logical message values, independent from their wire representation."""

from vorn_node._vorn.message import (
    MediaBuffer as MediaBuffer,
    TensorValue as TensorValue,
    ImageValue as ImageValue,
    AudioValue as AudioValue,
    Message as Message,
    ReceivedMessage as ReceivedMessage,
    Value as Value,
    Payload as Payload,
    _numpy as _numpy,
    _raw_image_shape as _raw_image_shape,
    _roundtrip_payload as _roundtrip_payload,
    _roundtrip_message as _roundtrip_message,
    _rebuilt_payload as _rebuilt_payload,
    _engine_copy as _engine_copy,
)
