// Codec between message values and their data-plane wire form.
//
// Two forms. The plain form is one serialised PortMessage (stream) or PortPayload (request, reply)
// with every value inline. The packed form is an envelope of serialised SharedMemoryMetadata or
// SharedMemoryPayloadMetadata plus one data buffer that holds the bytes of every tensor, image and
// audio value back to back, in ascending order of field name (one zero byte when there are none).
//
// Encoding the packed form copies no media bytes: the envelope's buffer writes its parts straight
// into the transport's destination when asked (MediaBuffer::copy_into). Decoding it copies none
// either: layout checks read only the metadata and the buffer's size, then tensors view and media
// values refer to the received buffer, which they keep alive. Every message is serialised
// deterministically (map entries sorted by key).
//
// Decoding is meant for outside input: every failure is a MessageCodecError, never a read outside
// the received bytes. All operations are stateless and may run on any number of threads at once.
// What the protobuf runtime would write to stderr (for a text that is not UTF-8, say) goes to the
// logger "vorn_node.codec" at debug level instead, for the whole process, from when the engine loads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/error.hpp"
#include "vorn/message.hpp"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace vorn::codec {

// Every failure the codec detects: bytes that do not parse, values or media metadata that break the
// wire rules, a packed layout that does not fit its payload.
class MessageCodecError : public ValueError {
 public:
  using ValueError::ValueError;
  // A failed parse; `decode_error` is the protobuf runtime's text, kept as the error's cause.
  MessageCodecError(std::string message, std::string decode_error)
      : ValueError(std::move(message)), decode_error_(std::move(decode_error)) {}

  // Empty unless the error comes from a failed parse.
  const std::string& decode_error() const noexcept { return decode_error_; }

 private:
  std::string decode_error_;
};

// A payload value that has no wire form, or a plain-form image without its bytes.
class UnsupportedWireValueError : public MessageCodecError {
 public:
  using MessageCodecError::MessageCodecError;
  // A host value the engine does not model; only the host can name its type.
  explicit UnsupportedWireValueError(ForeignValue value)
      : MessageCodecError("unsupported wire value: foreign value"), foreign_(std::move(value)) {}

  const ForeignValue* foreign() const noexcept { return foreign_ ? &*foreign_ : nullptr; }

 private:
  std::optional<ForeignValue> foreign_;
};

// A value outside the range of the wire field it is written to (an integer beyond 64 bits, a width
// beyond 32 bits, a negative dimension). It is the protobuf runtime's own refusal in the host, so it
// is a plain value error with that runtime's text ("Value out of range: <n>"), not a codec error.
class WireRangeError : public ValueError {
 public:
  // `number` is the refused value in decimal.
  explicit WireRangeError(std::string_view number)
      : ValueError("Value out of range: " + std::string(number)) {}
  // A host integer beyond 64 bits; only the host can write its digits.
  explicit WireRangeError(ForeignValue value)
      : ValueError("Value out of range: foreign integer"), foreign_(std::move(value)) {}

  const ForeignValue* foreign() const noexcept { return foreign_ ? &*foreign_ : nullptr; }

 private:
  std::optional<ForeignValue> foreign_;
};

// The packed form: metadata bytes and the one packed data buffer. Built unchecked; two envelopes are
// equal when their metadata bytes are equal and they hold the same buffer object.
struct EncodedSharedMemoryEnvelope {
  std::string metadata;
  MediaBufferPtr buffer;

  friend bool operator==(const EncodedSharedMemoryEnvelope& a,
                         const EncodedSharedMemoryEnvelope& b) noexcept {
    return a.metadata == b.metadata && a.buffer == b.buffer;
  }
};

// ---- metadata rules ----

// A metadata field as a host holds it: an integer, saturated to 64 bits, or nullopt for a value that
// is no integer (a boolean, a float, text).
using HostInteger = std::optional<std::int64_t>;

// The rules every image and audio value meets on its way to and from the wire, for a host whose
// records hold what the engine's cannot. MessageCodecError, the first broken field in this order:
// "image encoding must not be empty", "image width must be a positive integer", likewise "image
// height", "image byte_size"; "audio encoding must not be empty", "audio sample_rate must be a
// positive integer", likewise "audio channels", then "audio frame_count must be a non-negative
// integer".
void validate_image_metadata(std::string_view encoding, HostInteger width, HostInteger height,
                             HostInteger byte_size);
void validate_audio_metadata(std::string_view encoding, HostInteger sample_rate, HostInteger channels,
                             HostInteger frame_count);

// ---- plain form ----

// A serialised PortMessage. A value without a wire form, invalid image or audio metadata or a value
// outside its field's range ends the call; no bytes are produced then.
std::string encode_message(const Message& message);
// The same bytes into `out`, whose earlier content is replaced and whose storage is reused (a sender
// keeps one buffer for all its messages); after a failure its content is unspecified.
void encode_message(const Message& message, std::string& out);
// A serialised PortPayload (no timestamp, no sequence); fails as encode_message does.
std::string encode_payload(const Payload& payload);

// The message of a serialised PortMessage. Decoded values own copies of their bytes; nothing refers
// to `data` afterwards. Entries come in ascending order of field name.
Message decode_message(std::span<const std::byte> data);
Message decode_message(std::string_view data);
// The payload of a serialised PortPayload.
Payload decode_payload(std::span<const std::byte> data);
Payload decode_payload(std::string_view data);

// ---- packed form ----

// "Separate every binary field without joining or protobuf-copying its bytes." The buffer is that of
// pack_buffers over the binary fields' buffers (an image's or audio value's own buffer; a tensor's
// bytes, not copied).
EncodedSharedMemoryEnvelope encode_shared_memory_message(const Message& message);
// "Pack Request/Reply values without introducing Stream sequence metadata."
EncodedSharedMemoryEnvelope encode_shared_memory_payload(const Payload& payload);

// "Validate the packed layout before exposing any transport-backed values." An image or audio value
// that fills the whole buffer gets the envelope's buffer itself; other ranges and tensors refer into
// it and keep it alive. A buffer whose bytes are not contiguous in memory is copied at most once per
// envelope, on the first read that needs it, and shared by every value of the envelope.
Message decode_shared_memory_message(const EncodedSharedMemoryEnvelope& envelope);
Payload decode_shared_memory_payload(const EncodedSharedMemoryEnvelope& envelope);

// The packed buffer over `parts`, in order: a new one-byte zero buffer when they hold no bytes, the
// part itself when there is exactly one, otherwise a composite that keeps every part alive and whose
// copy_into writes each part straight into its own range of the destination.
MediaBufferPtr pack_buffers(std::vector<MediaBufferPtr> parts);

// Deterministic bytes of `record` (map entries sorted by key); ValueError "Message too large to
// serialize: <n> bytes" beyond what protobuf can write.
std::string serialize(const google::protobuf::MessageLite& record);

}  // namespace vorn::codec
