// What the codec's files share (codec*.cpp); private to the engine.
#pragma once

#include <google/protobuf/map.h>
#include <google/protobuf/repeated_ptr_field.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "v1/port_message.pb.h"
#include "vorn/codec.hpp"

namespace vorn::codec::detail {

namespace wire = ::vorn::node::v1;
using WireMap = google::protobuf::Map<std::string, wire::PortValue>;
using WireBuffers = google::protobuf::RepeatedPtrField<wire::SharedMemoryBuffer>;
__extension__ typedef unsigned __int128 Wide;  // sums of 64-bit sizes, which must not wrap

inline std::string decimal(Wide value) {
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return {digits.rbegin(), digits.rend()};
}

// The media of a binary value, which must be there: TypeError "<kind> data must be a MediaBuffer".
const MediaBuffer& media_of(const MediaBufferPtr& media, const char* kind);

// ---- metadata rules, the same both ways and for the host ----

template <class I>
bool positive(const I& value) { return value > 0; }
inline bool positive(const HostInteger& value) { return value && *value > 0; }

template <class I>
void validate_positive_integer(std::string_view name, const I& value) {
  if (!positive(value)) throw MessageCodecError(std::string(name) + " must be a positive integer");
}

template <class I, class B>
void check_image_metadata(std::string_view encoding, const I& width, const I& height, const B& byte_size) {
  if (encoding.empty()) throw MessageCodecError("image encoding must not be empty");
  validate_positive_integer("image width", width);
  validate_positive_integer("image height", height);
  validate_positive_integer("image byte_size", byte_size);
}

// frame_count is unsigned in the engine's records and on the wire, so its non-negative rule holds
// by its type there; only a host's value is checked (validate_audio_metadata).
template <class I>
void check_audio_metadata(std::string_view encoding, const I& sample_rate, const I& channels) {
  if (encoding.empty()) throw MessageCodecError("audio encoding must not be empty");
  validate_positive_integer("audio sample_rate", sample_rate);
  validate_positive_integer("audio channels", channels);
}

// ---- value records to and from wire records (codec_values.cpp) ----

// Fills `out` with one value, a tensor, image or audio value with its description only, and returns
// the bytes of such a binary value (nullptr for the others). Both forms start here: the packed form
// places the bytes in its buffer, the plain form inline.
MediaBufferPtr encode_described(const Value& value, wire::PortValue* out);

std::vector<std::uint64_t> decode_shape(const wire::Tensor& tensor);
Value decode_image_value(const wire::ImageMetadata& metadata, MediaBufferPtr media);
Value decode_audio_value(const wire::AudioMetadata& metadata, MediaBufferPtr media);
// One inline value. Bytes fields are moved out of the parsed record, not copied again.
Value decode_value(wire::PortValue& value);

// Map entries in ascending order of field name, so that decoded payloads do not depend on the
// protobuf map's hash order.
std::vector<WireMap::value_type*> sorted_entries(WireMap& map);
Payload decode_payload_values(WireMap& map);

// ---- plain form (codec_plain_read.cpp, codec_plain_write.cpp) ----

// Reads the plain record straight from its bytes when it holds only a header and numbers, booleans
// and texts: fills the header (when `timestamp` is given) and `entries`; false when the bytes need
// the protobuf runtime, which then decodes them, so the result and every refusal stay the runtime's.
bool read_scalars(std::span<const std::byte> data, int map_field, std::int64_t* timestamp,
                  std::uint64_t* sequence, std::vector<Payload::Entry>* entries);

// The plain record of `payload` into `out` (emptied first): `header` holds the record's fields
// before its map, whose field number is `map_field`.
void write_plain(const Payload& payload, std::string_view header, int map_field, std::string& out);

// ---- packed form (codec_packed.cpp) ----

// Fills `values` with every field in ascending name order (the binary ones reduced to their
// description) and `descriptors` with where each binary field lies; returns the packed buffer.
MediaBufferPtr encode_packed_values(const Payload& payload, WireMap* values, WireBuffers* descriptors);

// The layout is checked as a whole, from the metadata and the buffer's size only, before any value
// refers to the buffer.
Payload decode_packed_values(WireMap& values, const WireBuffers& descriptors, const MediaBufferPtr& received);

}  // namespace vorn::codec::detail
