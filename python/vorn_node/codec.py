"""Protobuf and shared-memory codecs for Node Graph streams and requests."""

import dataclasses as _dataclasses
import typing as _typing

from vorn_node._vorn import codec as _native
from vorn_node._vorn.codec import (
    MessageCodecError as MessageCodecError,
    UnsupportedWireValueError as UnsupportedWireValueError,
    encode_message as encode_message,
    encode_shared_memory_message as encode_shared_memory_message,
    encode_shared_memory_payload as encode_shared_memory_payload,
    decode_message as decode_message,
    decode_shared_memory_message as decode_shared_memory_message,
    decode_shared_memory_payload as decode_shared_memory_payload,
    encode_payload as encode_payload,
    decode_payload as decode_payload,
)
from vorn_node.gen.v1 import port_message_pb2 as _wire
from vorn_node.message import AudioValue as _AudioValue
from vorn_node.message import ImageValue as _ImageValue
from vorn_node.message import MediaBuffer as _MediaBuffer
from vorn_node.message import TensorValue as _TensorValue


# The extension makes its envelopes and refusals with the three below, which it looks up here by name
# when first needed: they build on its classes, so they cannot load before it.
@_dataclasses.dataclass(frozen=True)
class EncodedSharedMemoryEnvelope:
    """Logical message metadata and one packed, type-independent data buffer."""

    metadata: bytes
    buffer: _MediaBuffer


@_dataclasses.dataclass(frozen=True)
class _BufferWindow:
    destination: _typing.Any
    offset: int
    size: int

    def __setitem__(self, key: object, value: object, /) -> None:
        whole = isinstance(key, slice) and key.start is None and key.stop is None and key.step is None
        if not whole or not isinstance(value, (bytes, bytearray)) or len(value) != self.size:
            raise MessageCodecError("invalid packed buffer write")
        self.destination[self.offset:self.offset + self.size] = value


def _header_refusal(timestamp_ns: object, sequence: object) -> None:
    _wire.PortMessage(timestamp_ns=timestamp_ns, sequence=sequence)


def _refusal(value: object) -> Exception:
    try:
        if isinstance(value, _TensorValue):
            wire = _wire.Tensor()
            wire.dtype = value.dtype
            wire.shape.extend(value.shape)
            wire.data = bytes(value.data)
        elif isinstance(value, _ImageValue):
            size = value.data.byte_size
            _native.validate_image_metadata(value.encoding, value.width, value.height, size)
            _wire.ImageMetadata(encoding=value.encoding, width=value.width, height=value.height,
                                byte_size=size)
        elif isinstance(value, _AudioValue):
            _native.validate_audio_metadata(value.encoding, value.sample_rate, value.channels, value.frame_count)
            _wire.AudioMetadata(encoding=value.encoding, sample_rate=value.sample_rate,
                                channels=value.channels, frame_count=value.frame_count,
                                byte_size=value.data.byte_size)
        elif isinstance(value, int) and not isinstance(value, bool):
            _wire.PortValue(int_value=value)
        elif isinstance(value, str):
            _wire.PortValue(string_value=value)
    except Exception as error:
        return error
    return UnsupportedWireValueError("unsupported wire value: " + type(value).__name__)


