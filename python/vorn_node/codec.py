"""Protobuf and shared-memory codecs for Node Graph streams and requests."""

from vorn_node._vorn.codec import (
    MessageCodecError as MessageCodecError,
    UnsupportedWireValueError as UnsupportedWireValueError,
    EncodedSharedMemoryEnvelope as EncodedSharedMemoryEnvelope,
    _BufferWindow as _BufferWindow,
    _validate_positive_integer as _validate_positive_integer,
    _validate_image_metadata as _validate_image_metadata,
    _validate_audio_metadata as _validate_audio_metadata,
    _refusal as _refusal,
    encode_message as encode_message,
    encode_shared_memory_message as encode_shared_memory_message,
    encode_shared_memory_payload as encode_shared_memory_payload,
    decode_message as decode_message,
    decode_shared_memory_message as decode_shared_memory_message,
    decode_shared_memory_payload as decode_shared_memory_payload,
    encode_payload as encode_payload,
    decode_payload as decode_payload,
)
