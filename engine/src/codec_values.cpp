// Value records to wire records and back, and the metadata rules they follow both ways.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "codec_internal.hpp"

namespace vorn::codec::detail {
namespace {

// ---- wire field ranges: the host's protobuf runtime refuses these when the field is written ----

std::uint32_t u32_field(std::int64_t value) {
  // The bounds are compared in 64 bits, before the narrowing cast: 4294967295 passes, while
  // 4294967296 and -1 throw with the number as the error's text.
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max())
    throw WireRangeError(std::to_string(value));
  return static_cast<std::uint32_t>(value);
}

// ---- engine records that must be present ----

template <class T>
const T& record_of(const std::shared_ptr<const T>& record, const char* kind) {
  // A Value can hold a null record pointer, which would be dereferenced by the encoders below. The
  // result refers into the caller's record and is valid only while that pointer keeps it alive.
  if (!record) throw TypeError(std::string("missing ") + kind + " value");
  return *record;
}

// A null pointer with size 0 is accepted as an empty tensor; a null pointer that claims bytes is
// refused.
std::string_view bytes_of(const ByteView& view) {
  if (view.data == nullptr && view.size != 0) throw TypeError("tensor data is missing");
  return view.chars();
}

// ---- value records to wire records ----

void encode_tensor(const TensorValue& tensor, wire::Tensor* out) {
  out->set_dtype(tensor.dtype);
  // Reserve takes an int, so the count is clamped to INT_MAX before the cast. It only saves
  // reallocations; the loop below decides what is written.
  out->mutable_shape()->Reserve(static_cast<int>(std::min<std::size_t>(tensor.shape.size(), INT_MAX)));
  for (std::uint64_t dim : tensor.shape) out->add_shape(dim);
}

// Writes the description only. The byte size comes from the buffer itself, so it agrees with the
// bytes that encode_described hands back, and decode_image_value can compare the two.
void encode_image_metadata(const ImageValue& image, wire::ImageMetadata* out) {
  const MediaBuffer& media = media_of(image.data, "image");
  // The rules are checked on the record's own values before u32_field narrows them, so a bad size
  // is reported by the metadata rule first and by the wire range second.
  check_image_metadata(image.encoding, image.width, image.height, media.byte_size());
  out->set_encoding(image.encoding);
  out->set_width(u32_field(image.width));
  out->set_height(u32_field(image.height));
  out->set_byte_size(media.byte_size());
}

// Follows the same order as the image: buffer present, metadata rules, then the 32-bit ranges. The
// audio check takes no byte size.
void encode_audio_metadata(const AudioValue& audio, wire::AudioMetadata* out) {
  const MediaBuffer& media = media_of(audio.data, "audio");
  check_audio_metadata(audio.encoding, audio.sample_rate, audio.channels);
  out->set_encoding(audio.encoding);
  out->set_sample_rate(u32_field(audio.sample_rate));
  out->set_channels(u32_field(audio.channels));
  out->set_frame_count(audio.frame_count);
  out->set_byte_size(media.byte_size());
}

// Inherits the call operator of each lambda it is built from, so std::visit picks the handler by
// overload resolution on the alternative's type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets `Overloaded{...}` deduce its bases from the lambdas, whose types cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// The returned reference is valid only while the caller's pointer holds the buffer.
const MediaBuffer& media_of(const MediaBufferPtr& media, const char* kind) {
  if (!media) throw TypeError(std::string(kind) + " data must be a MediaBuffer");
  return *media;
}

// Fills `out` and returns null when the record is then complete. For a tensor, image or audio it
// returns the buffer instead and leaves the bytes field of `out` unset, so the caller has to write
// those bytes; PlainWriter tells the cases apart by testing the pointer.
MediaBufferPtr encode_described(const Value& value, wire::PortValue* out) {
  return std::visit(
      Overloaded{
          [&](bool v) -> MediaBufferPtr {
            out->set_bool_value(v);
            return nullptr;
          },
          [&](std::int64_t v) -> MediaBufferPtr {
            out->set_int_value(v);
            return nullptr;
          },
          [&](double v) -> MediaBufferPtr {
            out->set_float_value(v);
            return nullptr;
          },
          [&](const std::string& v) -> MediaBufferPtr {
            out->set_string_value(v);
            return nullptr;
          },
          [&](const TensorPtr& v) -> MediaBufferPtr {
            const TensorValue& tensor = record_of(v, "tensor");
            encode_tensor(tensor, out->mutable_tensor_value());
            // Called for its check alone; the view is dropped. Without it a tensor that claims
            // bytes but has no pointer would reach MediaBuffer::over.
            bytes_of(tensor.data);
            return MediaBuffer::over(tensor.data);
          },
          [&](const ImagePtr& v) -> MediaBufferPtr {
            const ImageValue& image = record_of(v, "image");
            encode_image_metadata(image, out->mutable_image_value());
            return image.data;
          },
          [&](const AudioPtr& v) -> MediaBufferPtr {
            const AudioValue& audio = record_of(v, "audio");
            encode_audio_metadata(audio, out->mutable_audio_value());
            return audio.data;
          },
          [&](const ForeignValue& v) -> MediaBufferPtr {
            // The flag picks the error type: a host integer that ended up as a ForeignValue is a
            // range error, another foreign value an unsupported one.
            if (v.is_integer) throw WireRangeError(v);
            throw UnsupportedWireValueError(v);
          },
      },
      value);
}

// ---- wire records to value records ----

std::vector<std::uint64_t> decode_shape(const wire::Tensor& tensor) {
  // The iterators do not convert to std::uint64_t, so the braces choose the range constructor and
  // not a list of two elements.
  return {tensor.shape().begin(), tensor.shape().end()};
}

// `media` must not be null, since it is dereferenced unchecked.
Value decode_image_value(const wire::ImageMetadata& metadata, MediaBufferPtr media) {
  check_image_metadata(metadata.encoding(), metadata.width(), metadata.height(), metadata.byte_size());
  // The rules above saw only the size the metadata declares, so it must also equal the real one: a
  // declared 12 with 10 bytes of media throws.
  if (metadata.byte_size() != media->byte_size()) {
    throw MessageCodecError("image byte_size mismatch: metadata=" + std::to_string(metadata.byte_size()) +
                            ", media=" + std::to_string(media->byte_size()));
  }
  return std::make_shared<const ImageValue>(
      ImageValue{metadata.encoding(), metadata.width(), metadata.height(), std::move(media)});
}

Value decode_audio_value(const wire::AudioMetadata& metadata, MediaBufferPtr media) {
  check_audio_metadata(metadata.encoding(), metadata.sample_rate(), metadata.channels());
  if (metadata.byte_size() != media->byte_size()) throw MessageCodecError("audio byte_size mismatch");
  return std::make_shared<const AudioValue>(
      AudioValue{metadata.encoding(), metadata.sample_rate(), metadata.channels(),
                 metadata.frame_count(), std::move(media)});
}

// Takes the record as mutable because strings and bytes are moved out of it; a record can be
// decoded once and is spent afterwards.
Value decode_value(wire::PortValue& value) {
  switch (value.value_case()) {
    case wire::PortValue::kBoolValue:
      return value.bool_value();
    case wire::PortValue::kIntValue:
      // The cast fixes the variant's std::int64_t alternative, whatever 64-bit typedef the runtime
      // returns.
      return static_cast<std::int64_t>(value.int_value());
    case wire::PortValue::kFloatValue:
      return value.float_value();
    case wire::PortValue::kStringValue:
      return std::move(*value.mutable_string_value());
    case wire::PortValue::kTensorValue: {
      wire::Tensor& tensor = *value.mutable_tensor_value();
      std::vector<std::uint64_t> shape = decode_shape(tensor);
      return std::make_shared<const TensorValue>(TensorValue{
          tensor.dtype(), std::move(shape), own_bytes(std::move(*tensor.mutable_data()))});
    }
    case wire::PortValue::kImageValue: {
      wire::ImageMetadata& image = *value.mutable_image_value();
      // An image with no inline bytes gets this error before its metadata is looked at. Audio has
      // no such step: empty bytes go on and are compared with the declared byte size.
      if (image.data().empty())
        throw UnsupportedWireValueError("ImageMetadata without inline data requires a shared-memory envelope");
      // The bytes are moved out while `image` is still passed as the metadata. This works because
      // decode_image_value reads the declared byte_size field and the media, not image.data().
      return decode_image_value(image, MediaBuffer::over(own_bytes(std::move(*image.mutable_data()))));
    }
    case wire::PortValue::kAudioValue: {
      wire::AudioMetadata& audio = *value.mutable_audio_value();
      return decode_audio_value(audio, MediaBuffer::over(own_bytes(std::move(*audio.mutable_data()))));
    }
    // Also reached when the sender set only a member this schema does not know, which the protobuf
    // runtime keeps as an unknown field.
    case wire::PortValue::VALUE_NOT_SET:
      break;
  }
  throw MessageCodecError("PortValue does not contain a value");
}

// Protobuf maps iterate in no fixed order, so the entries are sorted by key. The pointers lead
// into `map` and stay mutable, which lets decode_value move the contents out; they hold until the
// map changes.
std::vector<WireMap::value_type*> sorted_entries(WireMap& map) {
  std::vector<WireMap::value_type*> entries;
  entries.reserve(map.size());
  for (auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return entries;
}

// Decodes in name order, so the first bad value by name decides the error, whatever the map's own
// order. The values of `map` are spent afterwards.
Payload decode_payload_values(WireMap& map) {
  std::vector<Payload::Entry> entries;
  entries.reserve(map.size());
  for (auto* entry : sorted_entries(map)) entries.emplace_back(entry->first, decode_value(entry->second));
  return Payload(std::move(entries));
}

}  // namespace vorn::codec::detail
