"""Protobuf and shared-memory codecs for Node Graph streams and requests."""
from vorn_node.codec import EncodedSharedMemoryEnvelope
from collections.abc import Mapping

from vorn_node.message import Message, Payload, Value

class MessageCodecError(ValueError):
    """Bytes or values that the port message codecs cannot encode or decode."""
class UnsupportedWireValueError(MessageCodecError):
    """A payload value of a type that the wire format has no place for."""

def encode_message(message: Message) -> bytes:
    """The message as the bytes of one serialised PortMessage. Raises MessageCodecError
    (UnsupportedWireValueError for a value of another type) when it cannot.
    """
def encode_shared_memory_message(message: Message) -> EncodedSharedMemoryEnvelope:
    """Separate every binary field without joining or protobuf-copying its bytes."""
def encode_shared_memory_payload(payload: Mapping[str, Value]) -> EncodedSharedMemoryEnvelope:
    """Pack Request/Reply values without introducing Stream sequence metadata."""
def decode_message(data: bytes | bytearray | memoryview) -> Message:
    """The message that one serialised PortMessage holds. Raises MessageCodecError for input that is not one."""
def decode_shared_memory_message(envelope: EncodedSharedMemoryEnvelope) -> Message:
    """Validate the packed layout before exposing any transport-backed values."""
def decode_shared_memory_payload(envelope: EncodedSharedMemoryEnvelope) -> Payload:
    """A new payload map from envelope of shared-memory payload metadata and its packed buffer. Raises
    MessageCodecError for input that is not one.
    """
def encode_payload(payload: Mapping[str, Value]) -> bytes:
    """The payload as the bytes of one serialised PortPayload. Raises MessageCodecError
    (UnsupportedWireValueError for a value of another type) when it cannot.
    """
def decode_payload(data: bytes | bytearray | memoryview) -> Payload:
    """A new payload map from one serialised PortPayload. Raises MessageCodecError for input that is not one."""
def validate_image_metadata(encoding: object, width: object, height: object, byte_size: object) -> None: ...
def validate_audio_metadata(encoding: object, sample_rate: object, channels: object, frame_count: object) -> None: ...
