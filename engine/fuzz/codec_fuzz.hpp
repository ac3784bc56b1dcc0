// One fuzz case for every codec decoder, shared by the libFuzzer target and the deterministic test.
//
// Input layout: byte 0 bit 0 chooses a received buffer that is contiguous in memory or one that can
// only copy itself out; bytes 1 and 2 (little-endian) give the received buffer's size; the rest is
// the bytes handed to the plain decoders and the metadata of the packed envelope. Whatever the input,
// a decoder either returns values or raises MessageCodecError; decoded values are read in full and
// must survive a second trip through both forms unchanged.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "v1/port_message.pb.h"
#include "vorn/codec.hpp"
#include "vorn/message.hpp"

namespace vorn::codec::fuzz {

// A null buffer reads as no bytes, so it compares equal to an empty one.
inline std::string media_bytes(const MediaBufferPtr& media) { return media ? media->to_bytes() : std::string(); }

// Compares by content, following the shared pointers, since a decoded value is a different object
// from its source. Equal indexes are established first, so each std::get on b below cannot throw.
inline bool same_value(const Value& a, const Value& b) {
  if (a.index() != b.index()) return false;
  // Doubles are compared by bit pattern: a NaN that comes back unchanged counts as equal, while
  // 0.0 turning into -0.0 counts as a change. Plain == would get both cases the other way round.
  if (const auto* x = std::get_if<double>(&a))
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(std::get<double>(b));
  if (const auto* x = std::get_if<TensorPtr>(&a)) {
    const auto& y = std::get<TensorPtr>(b);
    return (*x)->dtype == y->dtype && (*x)->shape == y->shape && (*x)->data.chars() == y->data.chars();
  }
  if (const auto* x = std::get_if<ImagePtr>(&a)) {
    const auto& y = std::get<ImagePtr>(b);
    return (*x)->encoding == y->encoding && (*x)->width == y->width && (*x)->height == y->height &&
           media_bytes((*x)->data) == media_bytes(y->data);
  }
  if (const auto* x = std::get_if<AudioPtr>(&a)) {
    const auto& y = std::get<AudioPtr>(b);
    return (*x)->encoding == y->encoding && (*x)->sample_rate == y->sample_rate &&
           (*x)->channels == y->channels && (*x)->frame_count == y->frame_count &&
           media_bytes((*x)->data) == media_bytes(y->data);
  }
  if (const auto* x = std::get_if<bool>(&a)) return *x == std::get<bool>(b);
  if (const auto* x = std::get_if<std::int64_t>(&a)) return *x == std::get<std::int64_t>(b);
  if (const auto* x = std::get_if<std::string>(&a)) return *x == std::get<std::string>(b);
  return false;  // foreign values never come out of a decoder
}

// Equal fields regardless of order.
inline bool same_payload(const Payload& a, const Payload& b) {
  // With equal sizes and unique names, finding every field of a in b is enough; b cannot hold an
  // extra one.
  if (a.size() != b.size()) return false;
  for (const auto& [name, value] : a) {
    const Value* other = b.find(name);
    if (other == nullptr || !same_value(value, *other)) return false;
  }
  return true;
}

// A received buffer of `size` bytes of a fixed pattern.
inline MediaBufferPtr received_buffer(std::size_t size, bool contiguous) {
  std::string bytes(size, '\0');
  // The bytes run 7, 38, 69 and so on. As 31 is odd, all 256 values appear before the pattern
  // repeats, so nearby ranges hold different bytes.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + 7);
  ByteView view = own_bytes(std::move(bytes));
  if (contiguous) return MediaBuffer::over(view);
  // The view is captured by value, so the lambda does not depend on this function's locals. The
  // copy length is the destination's size, which must not exceed view.size.
  auto copy = [view](std::span<std::byte> destination) {
    // memcpy must not be given a null pointer even for zero bytes, and an empty span may hold one.
    if (!destination.empty()) std::memcpy(destination.data(), view.data, destination.size());
  };
  // Built from a copy function instead of a view, so a decoder that needs contiguous bytes has to
  // copy them out first. Passing the owner along keeps the bytes alive.
  return MediaBuffer::from_storage(view.size, copy, view.owner);
}

// Reads every byte a decoded payload refers to, so that a bad range shows as a sanitizer error.
inline std::uint64_t touch(const Payload& payload) {
  // Expects non-null tensor, image and audio pointers with non-null media buffers, as it follows
  // them unchecked.
  std::uint64_t sum = 0;
  for (const auto& [name, value] : payload) {
    if (const auto* t = std::get_if<TensorPtr>(&value))
      for (std::byte b : (*t)->data.span()) sum += static_cast<std::uint8_t>(b);
    if (const auto* i = std::get_if<ImagePtr>(&value)) {
      for (char c : (*i)->data->to_bytes()) sum += static_cast<std::uint8_t>(c);
      // copy_into can take another path than to_bytes, so a range is read through both.
      std::string copy((*i)->data->byte_size(), '\0');
      (*i)->data->copy_into(std::as_writable_bytes(std::span(copy)));
    }
    if (const auto* a = std::get_if<AudioPtr>(&value))
      for (char c : (*a)->data->to_bytes()) sum += static_cast<std::uint8_t>(c);
  }
  return sum;
}

using Fail = void (*)(const char* what);

// Whether `bytes` are exactly what the protobuf runtime's deterministic serialisation gives for them.
template <class Record>
bool canonical(const std::string& bytes) {
  Record record;
  // Bytes that do not parse as Record count as not canonical, so the caller reports them too.
  if (!record.ParseFromString(bytes)) return false;
  std::string again;
  {
    // The inner scope matters: the coded stream hands back its unused buffer space only when
    // destroyed, and until then the string may be longer than the data written.
    google::protobuf::io::StringOutputStream stream(&again);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Map entries may otherwise come out in any order, and equal records could give different
    // bytes.
    coded.SetSerializationDeterministic(true);
    record.SerializeToCodedStream(&coded);
  }
  return again == bytes;
}

// Takes an already decoded payload through the plain and the packed form and reports any
// difference through fail. It covers the payload only; fuzz_once checks timestamp and sequence
// itself.
inline void round_trip(const Payload& payload, Fail fail) {
  touch(payload);
  const std::string plain = encode_payload(payload);
  if (!canonical<vorn::node::v1::PortPayload>(plain)) fail("plain bytes are not the deterministic serialisation");
  if (!same_payload(decode_payload(plain), payload)) fail("plain round trip changed values");
  EncodedSharedMemoryEnvelope packed = encode_shared_memory_payload(payload);
  std::string copy(packed.buffer->byte_size(), '\0');
  packed.buffer->copy_into(std::as_writable_bytes(std::span(copy)));
  // Both ways of reading the packed buffer must agree, as a transport may use copy_into where
  // other code uses to_bytes.
  if (copy != packed.buffer->to_bytes()) fail("packed copy_into and to_bytes differ");
  if (!same_payload(decode_shared_memory_payload(packed), payload)) fail("packed round trip changed values");
}

// Gives the same input to four decoders. Each has its own try block, so a refusal by one does not
// keep the others from running. Only MessageCodecError counts as a refusal; any other exception
// leaves this function.
inline void fuzz_once(std::span<const std::uint8_t> input, Fail fail) {
  // Shorter input lacks the three header bytes. Exactly three bytes are accepted and give the
  // decoders an empty body.
  if (input.size() < 3) return;
  const bool contiguous = (input[0] & 1) != 0;
  // Bytes 0x34 and 0x12 give 0x1234, or 4660; the largest size is 65535.
  const std::size_t buffer_size = input[1] | (static_cast<std::size_t>(input[2]) << 8);
  const std::string_view body(reinterpret_cast<const char*>(input.data()) + 3, input.size() - 3);

  try {
    Message message = decode_message(body);
    round_trip(*message.payload, fail);
    const std::string plain = encode_message(message);
    if (!canonical<vorn::node::v1::PortMessage>(plain)) fail("plain bytes are not the deterministic serialisation");
    Message again = decode_message(plain);
    if (again.timestamp_ns != message.timestamp_ns || again.sequence != message.sequence)
      fail("plain message header changed");
  } catch (const MessageCodecError&) {
  }
  try {
    round_trip(decode_payload(body), fail);
  } catch (const MessageCodecError&) {
  }

  // The input controls only the metadata and the buffer's size; the buffer's content is the fixed
  // pattern, so mutations go into the layout.
  const EncodedSharedMemoryEnvelope envelope{std::string(body), received_buffer(buffer_size, contiguous)};
  try {
    Message message = decode_shared_memory_message(envelope);
    round_trip(*message.payload, fail);
    EncodedSharedMemoryEnvelope packed = encode_shared_memory_message(message);
    if (!canonical<vorn::node::v1::SharedMemoryMetadata>(packed.metadata)) fail("packed metadata is not canonical");
    Message again = decode_shared_memory_message(packed);
    if (again.timestamp_ns != message.timestamp_ns || again.sequence != message.sequence)
      fail("packed message header changed");
  } catch (const MessageCodecError&) {
  }
  try {
    round_trip(decode_shared_memory_payload(envelope), fail);
  } catch (const MessageCodecError&) {
  }
}

// Valid inputs of every form, for mutation.
inline std::vector<std::string> seeds() {
  // Copies the literal into storage the value owns.
  auto bytes = [](std::string_view s) { return own_bytes(std::string(s)); };
  Payload payload;
  payload.set("flag", true);
  payload.set("count", std::int64_t{-3});
  payload.set("gain", 0.5);
  payload.set("label", std::string("x"));
  // Sizes agree with the metadata so that the decoders accept the seeds: two 4-byte floats here, 2
  // x 2 one-byte pixels for the image, and one 16-bit mono frame for the audio.
  payload.set("pose", std::make_shared<const TensorValue>(TensorValue{"float32", {2}, bytes("abcdefgh")}));
  payload.set("frame", std::make_shared<const ImageValue>(
                           ImageValue{"mono8", 2, 2, MediaBuffer::over(bytes("wxyz"))}));
  payload.set("sound", std::make_shared<const AudioValue>(
                           AudioValue{"pcm_s16le", 8000, 1, 1, MediaBuffer::over(bytes("01"))}));
  // With a single binary field the packed buffer is that field's own buffer, and the decoded image
  // fills all of it; the full payload instead packs three parts into 14 bytes.
  Payload image_only;
  image_only.set("frame", std::get<ImagePtr>(*payload.find("frame")));

  // The inverse of the header parsing in fuzz_once, so change both together. A size of 14 becomes
  // the bytes 14 and 0; sizes above 65535 do not fit.
  auto header = [](bool contiguous, std::size_t size) {
    return std::string{static_cast<char>(contiguous), static_cast<char>(size & 0xff),
                       static_cast<char>(size >> 8)};
  };
  std::vector<std::string> out;
  for (const Payload* p : {&payload, &image_only}) {
    Message message{-5, 9, std::make_shared<const Payload>(*p)};
    // Plain forms ignore the received buffer, so its size is 0.
    out.push_back(header(true, 0) + encode_message(message));
    out.push_back(header(false, 0) + encode_payload(*p));
    for (bool contiguous : {true, false}) {
      EncodedSharedMemoryEnvelope m = encode_shared_memory_message(message);
      // Only the metadata goes into the seed. The stated size makes fuzz_once build a buffer of
      // matching length, so the layout still fits though the bytes differ.
      out.push_back(header(contiguous, m.buffer->byte_size()) + m.metadata);
      EncodedSharedMemoryEnvelope q = encode_shared_memory_payload(*p);
      out.push_back(header(contiguous, q.buffer->byte_size()) + q.metadata);
    }
  }
  // Twelve seeds: for each of the two payloads, two plain forms and two packed forms with both
  // kinds of buffer.
  return out;
}

}  // namespace vorn::codec::fuzz
