// The wire forms of data messages: encoding for a transport mode, and decoding what arrives.

#include "vorn/zenoh.hpp"

#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "zenoh_internal.hpp"

namespace vorn {

using namespace detail;

namespace {

// What a sample and a query share: encoding (absent for a query without payload), payload and
// attachment (null when absent).
struct WireItem {
  std::optional<Encoding> encoding;
  ZBytesPtr payload;
  ZBytesPtr attachment;
};

WireItem wire_item(const zenoh::Sample& sample) {
  return {sample.encoding(), sample.payload(), sample.attachment()};
}

WireItem wire_item(const zenoh::Query& query) {
  return {query.encoding(), query.payload(), query.attachment()};
}

// A buffer over received bytes that copies them only when read, and holds `owner` (the bytes, or the
// whole sample) so that the storage (shared memory included) stays valid while the buffer lives.
MediaBufferPtr transport_buffer(const ZBytesPtr& payload, Owner owner) {
  const std::size_t size = payload->size();
  return MediaBuffer::from_storage(
      size,
      [payload, size](std::span<std::byte> destination) {
        ByteView bytes = payload->to_bytes();
        if (bytes.size != size || destination.size() != size)
          throw ValueError("received payload changed size from " + std::to_string(size) + " to " +
                           std::to_string(bytes.size) + " bytes");
        if (size) std::memcpy(destination.data(), bytes.data, size);
      },
      std::move(owner));
}

codec::EncodedSharedMemoryEnvelope open_packed(const WireItem& item) {
  if (!item.payload || !item.attachment || !is(item.encoding, Encoding::application_octet_stream()))
    throw ZenohShmProtocolError("Packed data requires a payload and protobuf metadata attachment");
  // The packed form is valid in both modes wherever its bytes lie: Zenoh moves large payloads into
  // shared memory by itself (its transport optimisation), and back into ordinary bytes on a link that
  // has no shared memory, so the storage says nothing about the sender's mode.
  if (item.attachment->is_shm()) throw ZenohShmProtocolError("Packed metadata must use ordinary bytes");
  return {std::string(item.attachment->to_bytes().chars()), transport_buffer(item.payload, item.payload)};
}

// The plain form is network mode's whatever storage it arrives in: a peer whose session has Zenoh's
// shared-memory transport optimisation on moves large payloads into shared memory by itself.
Payload decode_payload_item(const WireItem& item, TransportMode mode) {
  if (is(item.encoding, Encoding::application_protobuf())) {
    if (mode != TransportMode::zenoh_network || !item.payload || item.attachment)
      throw ZenohShmProtocolError("Unexpected protobuf payload for the fixed transfer mode");
    ByteView bytes = item.payload->to_bytes();
    Payload payload = codec::decode_payload(bytes.span());
    if (has_images(payload)) throw ZenohShmProtocolError("Image bytes must be outside the protobuf body");
    return payload;
  }
  return codec::decode_shared_memory_payload(open_packed(item));
}

}  // namespace

TransportMode resolved_transport(TransportMode mode) {
  if (mode == TransportMode::auto_) throw ValueError("Data bindings require a concrete transport mode");
  return mode;
}

bool has_images(const Payload& payload) {
  for (const auto& entry : payload)
    if (std::holds_alternative<ImagePtr>(entry.second)) return true;
  return false;
}

DataCodec::DataCodec(TransportMode mode, std::optional<std::int64_t> pool_size_bytes,
                     std::shared_ptr<zenoh::Library> library)
    : mode_(resolved_transport(mode)) {
  if (mode_ == TransportMode::zenoh_shared_memory) {
    if (!pool_size_bytes) throw ValueError("SHM output requires a pool size");
    pool_ = std::make_shared<ZenohShmPool>(*pool_size_bytes, std::move(library));
  }
}

QueryPayload DataCodec::encode_message(const Message& message) const {
  static const Payload empty;
  const Payload& payload = message.payload ? *message.payload : empty;
  if (mode_ == TransportMode::zenoh_network && !has_images(payload))
    return {IntoZBytes(codec::encode_message(message)), Encoding::application_protobuf(), std::nullopt};
  return pack(codec::encode_shared_memory_message(message));
}

bool DataCodec::encode_plain(const Message& message, std::string& out) const {
  static const Payload empty;
  if (mode_ != TransportMode::zenoh_network || has_images(message.payload ? *message.payload : empty)) return false;
  codec::encode_message(message, out);
  return true;
}

QueryPayload DataCodec::encode(const Payload& payload) const {
  if (mode_ == TransportMode::zenoh_network && !has_images(payload))
    return {IntoZBytes(codec::encode_payload(payload)), Encoding::application_protobuf(), std::nullopt};
  return pack(codec::encode_shared_memory_payload(payload));
}

QueryPayload DataCodec::pack(const codec::EncodedSharedMemoryEnvelope& envelope) const {
  std::optional<IntoZBytes> payload;
  if (pool_) {
    payload.emplace(pool_->payload(envelope));  // a loan of the pool goes as it is
  } else {
    // Ordinary bytes: the buffer goes as it is, copied at most once, by the library implementation.
    if (!envelope.buffer) throw TypeError("expected a MediaBuffer");
    payload.emplace(envelope.buffer);
  }
  return {std::move(*payload), Encoding::application_octet_stream(), own_bytes(envelope.metadata)};
}

void DataCodec::close() {
  if (pool_) pool_->close();
}

Message decode_data_message(const zenoh::Sample& sample, TransportMode mode) {
  if (sample.kind() != zenoh::SampleKind::put) throw ZenohBindingError("Data stream received a non-PUT sample");
  // The usual case, told without a copy of the encoding's text.
  if (sample.has_encoding(Encoding::application_protobuf())) {
    if (mode != TransportMode::zenoh_network || sample.attachment())  // in shared memory too (see above)
      throw ZenohShmProtocolError("Unexpected protobuf message for the fixed transfer mode");
    const ZBytesPtr payload = sample.payload();
    ByteView bytes = payload ? payload->to_bytes() : ByteView{};
    Message message = codec::decode_message(bytes.span());
    if (message.payload && has_images(*message.payload))
      throw ZenohShmProtocolError("Image bytes must be outside the protobuf body");
    return message;
  }
  return codec::decode_shared_memory_message(open_packed(wire_item(sample)));
}

Payload decode_data_payload(const zenoh::Query& query, TransportMode mode) {
  return decode_payload_item(wire_item(query), mode);
}

Payload decode_data_payload(const zenoh::Sample& sample, TransportMode mode) {
  return decode_payload_item(wire_item(sample), mode);
}

codec::EncodedSharedMemoryEnvelope data_envelope(const zenoh::Sample& sample, TransportMode /*mode*/) {
  return open_packed(wire_item(sample));
}

codec::EncodedSharedMemoryEnvelope data_envelope(const zenoh::Query& query, TransportMode /*mode*/) {
  return open_packed(wire_item(query));
}

codec::EncodedSharedMemoryEnvelope shm_envelope(const SamplePtr& sample) {
  if (sample->kind() != zenoh::SampleKind::put)
    throw ZenohShmProtocolError("Zenoh SHM Stream received a non-PUT sample");
  const Encoding encoding = sample->encoding();
  if (encoding != Encoding::application_octet_stream())
    throw ZenohShmProtocolError("Zenoh SHM Stream expected application/octet-stream, received " +
                                encoding.to_string());
  ZBytesPtr attachment = sample->attachment();
  if (!attachment) throw ZenohShmProtocolError("Zenoh SHM Stream sample is missing protobuf metadata attachment");
  if (attachment->is_shm())
    throw ZenohShmProtocolError("Zenoh SHM Stream metadata attachment must not be shared memory");
  ZBytesPtr payload = sample->payload();
  if (!payload || !payload->is_shm())
    throw ZenohShmProtocolError("Zenoh SHM Stream requires a shared-memory payload; bytes fallback is disabled");
  return {std::string(attachment->to_bytes().chars()), transport_buffer(payload, sample)};
}

ByteView wire_payload(const zenoh::Sample& sample) {
  if (sample.kind() != zenoh::SampleKind::put) throw ZenohBindingError("Zenoh Stream received a non-PUT sample");
  const Encoding encoding = sample.encoding();
  if (encoding != Encoding::application_protobuf())
    throw ZenohBindingError("Zenoh Stream expected application/protobuf, received " + encoding.to_string());
  ZBytesPtr payload = sample.payload();
  return payload ? payload->to_bytes() : ByteView{};
}

}  // namespace vorn
