/*
 * Turns messages and payloads into protobuf bytes and back, in a plain form with all values inline
 * and a packed form whose binary bytes travel in a separate buffer. Plain encoding writes the
 * header by hand and leaves the map to write_plain; plain decoding tries read_scalars first and
 * falls back to a parsed record. Packed encoding fills a metadata record, then serialises it
 * beside the buffer; packed decoding parses the metadata before matching it against the buffer.
 */
#include "vorn/codec.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codec_internal.hpp"
#include "vorn/log.hpp"

namespace vorn::codec {

using namespace detail;

namespace {

// The protobuf runtime writes its complaints (a text field that is not UTF-8, ...) to stderr. Each
// comes with a failure that the kit reports itself, so they go to the log at debug level; a fatal one
// as critical, since the runtime gives up after it.
void route_protobuf_log(google::protobuf::LogLevel level, const char* filename, int line,
                        const std::string& message) {
  static const Logger* log = new Logger("vorn_node.codec");  // outlives every static user
  const LogLevel to = level >= google::protobuf::LOGLEVEL_FATAL ? LogLevel::kCritical : LogLevel::kDebug;
  // A null filename is replaced first, since std::string must not be built from a null pointer.
  log->log(to, "protobuf runtime (%s:%d): %s", {std::string(filename ? filename : "?"), std::int64_t{line}, message});
}

// Installed once, while the engine loads: the runtime's handler may only change before it is in use.
[[maybe_unused]] const bool protobuf_log_routed = [] {
  // The constant exists so that its initialiser makes this call during static initialisation.
  google::protobuf::SetLogHandler(&route_protobuf_log);
  return true;
}();

}  // namespace

// ---- serialisation ----

std::string serialize(const google::protobuf::MessageLite& record) {
  // ByteSizeLong also caches the sizes of nested records, which SerializeWithCachedSizes relies on
  // below, so the record must not change in between.
  const std::size_t size = record.ByteSizeLong();
  // The array stream takes an int size: 2147483648 bytes would no longer fit the cast below.
  if (size > static_cast<std::size_t>(INT_MAX))
    throw ValueError("Message too large to serialize: " + std::to_string(size) + " bytes");
  std::string out(size, '\0');
  google::protobuf::io::ArrayOutputStream array(out.data(), static_cast<int>(size));
  google::protobuf::io::CodedOutputStream coded(&array);
  // Writes map entries in key order; otherwise the map's hash order would show in the bytes.
  coded.SetSerializationDeterministic(true);
  record.SerializeWithCachedSizes(&coded);
  return out;
}

namespace {

template <class Record>
void parse(Record& record, std::span<const std::byte> data, const char* type) {
  // The size test must come first: it keeps a span above INT_MAX from reaching the int cast, and
  // such a span fails with the same error as malformed bytes.
  const bool parsed = data.size() <= static_cast<std::size_t>(INT_MAX) &&
                      record.ParseFromArray(data.data(), static_cast<int>(data.size()));
  if (!parsed) {
    throw MessageCodecError(std::string("invalid ") + type + " protobuf",
                            std::string("Error parsing message with type 'vorn.node.v1.") + type + "'");
  }
}

// Copies nothing, so the span is valid only while the text's storage lives.
std::span<const std::byte> span_of(std::string_view data) {
  return {reinterpret_cast<const std::byte*>(data.data()), data.size()};
}

// A message without a payload encodes like one with an empty payload; the static keeps the
// returned reference valid.
const Payload& payload_of(const Message& message) {
  static const Payload empty;
  return message.payload ? *message.payload : empty;
}

}  // namespace

// ---- plain form ----

void encode_message(const Message& message, std::string& out) {
  // The two header fields as the runtime writes them: each a varint, left out when zero.
  std::uint8_t bytes[22];
  // Room for the worst case: two fields, each a one-byte tag and a varint of up to 10 bytes, 2 *
  // (1 + 10) = 22.
  std::uint8_t* end = bytes;
  if (message.timestamp_ns != 0) {
    *end++ = wire::PortMessage::kTimestampNsFieldNumber << 3;
    // A negative timestamp takes all ten bytes: -1 becomes nine bytes 0xFF and a final 0x01, while
    // 300 needs only 0xAC 0x02.
    end = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(
        static_cast<std::uint64_t>(message.timestamp_ns), end);
  }
  if (message.sequence != 0) {
    *end++ = wire::PortMessage::kSequenceFieldNumber << 3;
    end = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(message.sequence, end);
  }
  // The header view points into the local array. Timestamp 5 with sequence 0 gives the two bytes
  // 0x08 0x05; two zeros give an empty header.
  write_plain(payload_of(message),
              std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(end - bytes)),
              wire::PortMessage::kPayloadFieldNumber, out);
}

std::string encode_message(const Message& message) {
  std::string out;
  encode_message(message, out);
  return out;
}

std::string encode_payload(const Payload& payload) {
  std::string out;
  write_plain(payload, {}, wire::PortPayload::kValuesFieldNumber, out);
  return out;
}

Message decode_message(std::span<const std::byte> data) {
  {
    // A read that gives up may leave these partly filled, so they stay in their own scope and the
    // fallback starts again from the untouched bytes.
    std::int64_t timestamp = 0;
    std::uint64_t sequence = 0;
    std::vector<Payload::Entry> entries;
    if (read_scalars(data, wire::PortMessage::kPayloadFieldNumber, &timestamp, &sequence, &entries))
      return Message{timestamp, sequence, std::make_shared<const Payload>(std::move(entries))};
  }
  wire::PortMessage record;
  parse(record, data, "PortMessage");
  // This moves bytes fields out of the record, whose map is spent afterwards; the header fields
  // read next are unaffected.
  Payload payload = decode_payload_values(*record.mutable_payload());
  return Message{record.timestamp_ns(), record.sequence(), std::make_shared<const Payload>(std::move(payload))};
}

Message decode_message(std::string_view data) { return decode_message(span_of(data)); }

Payload decode_payload(std::span<const std::byte> data) {
  {
    std::vector<Payload::Entry> entries;
    // With null header pointers, a header tag counts as unknown and sends the bytes to the
    // runtime.
    if (read_scalars(data, wire::PortPayload::kValuesFieldNumber, nullptr, nullptr, &entries))
      return Payload(std::move(entries));
  }
  wire::PortPayload record;
  parse(record, data, "PortPayload");
  return decode_payload_values(*record.mutable_values());
}

Payload decode_payload(std::string_view data) { return decode_payload(span_of(data)); }

// ---- packed form ----

EncodedSharedMemoryEnvelope encode_shared_memory_message(const Message& message) {
  wire::SharedMemoryMetadata record;
  wire::PortMessage* port_message = record.mutable_message();
  port_message->set_timestamp_ns(message.timestamp_ns);
  port_message->set_sequence(message.sequence);
  // Must run before serialize, as it fills both the map and the descriptors inside the record.
  // Binary fields of 10 and 6 bytes, in name order, get offsets 0 and 10.
  MediaBufferPtr buffer =
      encode_packed_values(payload_of(message), port_message->mutable_payload(), record.mutable_buffers());
  return {serialize(record), std::move(buffer)};
}

EncodedSharedMemoryEnvelope encode_shared_memory_payload(const Payload& payload) {
  wire::SharedMemoryPayloadMetadata record;
  MediaBufferPtr buffer =
      encode_packed_values(payload, record.mutable_payload()->mutable_values(), record.mutable_buffers());
  // Without any binary bytes the buffer is still one zero byte long, which decoding expects.
  return {serialize(record), std::move(buffer)};
}

Message decode_shared_memory_message(const EncodedSharedMemoryEnvelope& envelope) {
  wire::SharedMemoryMetadata record;
  parse(record, span_of(envelope.metadata), "SharedMemoryMetadata");
  // Empty metadata parses successfully, so a missing message has to be caught here.
  if (!record.has_message()) throw MessageCodecError("shared-memory envelope is missing its message");
  wire::PortMessage& port_message = *record.mutable_message();
  // A null buffer is refused in this call with a TypeError.
  Payload payload = decode_packed_values(*port_message.mutable_payload(), record.buffers(), envelope.buffer);
  return Message{port_message.timestamp_ns(), port_message.sequence(),
                 std::make_shared<const Payload>(std::move(payload))};
}

Payload decode_shared_memory_payload(const EncodedSharedMemoryEnvelope& envelope) {
  wire::SharedMemoryPayloadMetadata record;
  parse(record, span_of(envelope.metadata), "SharedMemoryPayloadMetadata");
  if (!record.has_payload()) throw MessageCodecError("shared-memory envelope is missing its payload");
  return decode_packed_values(*record.mutable_payload()->mutable_values(), record.buffers(), envelope.buffer);
}

void validate_image_metadata(std::string_view encoding, HostInteger width, HostInteger height,
                             HostInteger byte_size) {
  // A HostInteger that holds no value fails like zero or a negative one; the first failing check
  // decides the error text.
  check_image_metadata(encoding, width, height, byte_size);
}

void validate_audio_metadata(std::string_view encoding, HostInteger sample_rate, HostInteger channels,
                             HostInteger frame_count) {
  check_audio_metadata(encoding, sample_rate, channels);
  // Zero frames are accepted, whereas sample_rate and channels must be above zero.
  if (!frame_count || *frame_count < 0) throw MessageCodecError("audio frame_count must be a non-negative integer");
}

}  // namespace vorn::codec
