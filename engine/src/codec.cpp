#include "vorn/codec.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "v1/port_message.pb.h"
#include "vorn/log.hpp"

namespace vorn::codec {
namespace {

// The protobuf runtime writes its complaints (a text field that is not UTF-8, ...) to stderr. Each
// comes with a failure that the kit reports itself, so they go to the log at debug level; a fatal one
// as critical, since the runtime gives up after it.
void route_protobuf_log(google::protobuf::LogLevel level, const char* filename, int line,
                        const std::string& message) {
  static const Logger* log = new Logger("vorn_node.codec");  // outlives every static user
  const LogLevel to = level >= google::protobuf::LOGLEVEL_FATAL ? LogLevel::kCritical : LogLevel::kDebug;
  log->log(to, "protobuf runtime (%s:%d): %s", {std::string(filename ? filename : "?"), std::int64_t{line}, message});
}

// Installed once, while the engine loads: the runtime's handler may only change before it is in use.
[[maybe_unused]] const bool protobuf_log_routed = [] {
  google::protobuf::SetLogHandler(&route_protobuf_log);
  return true;
}();

namespace wire = ::vorn::node::v1;
using WireMap = google::protobuf::Map<std::string, wire::PortValue>;
using WireBuffers = google::protobuf::RepeatedPtrField<wire::SharedMemoryBuffer>;
__extension__ typedef unsigned __int128 Wide;  // sums of 64-bit sizes, which must not wrap

std::string decimal(Wide value) {
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return {digits.rbegin(), digits.rend()};
}

// ---- wire field ranges: the host's protobuf runtime refuses these when the field is written ----

std::uint32_t u32_field(std::int64_t value) {
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max())
    throw WireRangeError(std::to_string(value));
  return static_cast<std::uint32_t>(value);
}


// ---- engine records that must be present ----

const MediaBuffer& media_of(const MediaBufferPtr& media, const char* kind) {
  if (!media) throw TypeError(std::string(kind) + " data must be a MediaBuffer");
  return *media;
}

template <class T>
const T& record_of(const std::shared_ptr<const T>& record, const char* kind) {
  if (!record) throw TypeError(std::string("missing ") + kind + " value");
  return *record;
}

std::string_view bytes_of(const ByteView& view) {
  if (view.data == nullptr && view.size != 0) throw TypeError("tensor data is missing");
  return view.chars();
}

// ---- metadata rules, the same both ways and for the host ----

template <class I>
bool positive(const I& value) { return value > 0; }
bool positive(const HostInteger& value) { return value && *value > 0; }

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

// ---- value records to wire records ----

void encode_tensor(const TensorValue& tensor, wire::Tensor* out) {
  out->set_dtype(tensor.dtype);
  out->mutable_shape()->Reserve(static_cast<int>(std::min<std::size_t>(tensor.shape.size(), INT_MAX)));
  for (std::uint64_t dim : tensor.shape) out->add_shape(dim);
}

void encode_image_metadata(const ImageValue& image, wire::ImageMetadata* out) {
  const MediaBuffer& media = media_of(image.data, "image");
  check_image_metadata(image.encoding, image.width, image.height, media.byte_size());
  out->set_encoding(image.encoding);
  out->set_width(u32_field(image.width));
  out->set_height(u32_field(image.height));
  out->set_byte_size(media.byte_size());
}

void encode_audio_metadata(const AudioValue& audio, wire::AudioMetadata* out) {
  const MediaBuffer& media = media_of(audio.data, "audio");
  check_audio_metadata(audio.encoding, audio.sample_rate, audio.channels);
  out->set_encoding(audio.encoding);
  out->set_sample_rate(u32_field(audio.sample_rate));
  out->set_channels(u32_field(audio.channels));
  out->set_frame_count(audio.frame_count);
  out->set_byte_size(media.byte_size());
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Fills `out` with one value, a tensor, image or audio value with its description only, and returns
// the bytes of such a binary value (nullptr for the others). Both forms start here: the packed form
// places the bytes in its buffer, the plain form inline.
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
            if (v.is_integer) throw WireRangeError(v);
            throw UnsupportedWireValueError(v);
          },
      },
      value);
}

// ---- wire records to value records ----

std::vector<std::uint64_t> decode_shape(const wire::Tensor& tensor) {
  return {tensor.shape().begin(), tensor.shape().end()};
}

Value decode_image_value(const wire::ImageMetadata& metadata, MediaBufferPtr media) {
  check_image_metadata(metadata.encoding(), metadata.width(), metadata.height(), metadata.byte_size());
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

// One inline value. Bytes fields are moved out of the parsed record, not copied again.
Value decode_value(wire::PortValue& value) {
  switch (value.value_case()) {
    case wire::PortValue::kBoolValue:
      return value.bool_value();
    case wire::PortValue::kIntValue:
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
      if (image.data().empty())
        throw UnsupportedWireValueError("ImageMetadata without inline data requires a shared-memory envelope");
      return decode_image_value(image, MediaBuffer::over(own_bytes(std::move(*image.mutable_data()))));
    }
    case wire::PortValue::kAudioValue: {
      wire::AudioMetadata& audio = *value.mutable_audio_value();
      return decode_audio_value(audio, MediaBuffer::over(own_bytes(std::move(*audio.mutable_data()))));
    }
    case wire::PortValue::VALUE_NOT_SET:
      break;
  }
  throw MessageCodecError("PortValue does not contain a value");
}

// Map entries in ascending order of field name, so that decoded payloads do not depend on the
// protobuf map's hash order.
std::vector<WireMap::value_type*> sorted_entries(WireMap& map) {
  std::vector<WireMap::value_type*> entries;
  entries.reserve(map.size());
  for (auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return entries;
}

Payload decode_payload_values(WireMap& map) {
  std::vector<Payload::Entry> entries;
  entries.reserve(map.size());
  for (auto* entry : sorted_entries(map)) entries.emplace_back(entry->first, decode_value(entry->second));
  return Payload(std::move(entries));
}

// ---- plain form: the common case read directly ----

// A reader of the plain form for what most messages are: a header and a map of numbers, booleans and
// texts, each written once as the protobuf runtime writes it. Anything else (a binary value, a field
// or wire type it does not know, a repeated key, text that is not UTF-8, a map entry in another
// shape) makes it give up, and the protobuf runtime decodes the bytes instead, so the result and
// every refusal stay the runtime's.
class ScalarReader {
 public:
  explicit ScalarReader(std::span<const std::byte> data)
      : at_(reinterpret_cast<const std::uint8_t*>(data.data())), end_(at_ + data.size()) {}

  // Fills the header (when `header` is given) and `entries`; false when the bytes need the runtime.
  bool read(int map_field, std::int64_t* timestamp, std::uint64_t* sequence, std::vector<Payload::Entry>* entries) {
    entries->reserve(count(map_field));  // growing would allocate and move the entries several times
    while (at_ != end_) {
      std::uint64_t tag = 0;
      if (!varint(&tag)) return false;
      if (timestamp && tag == (1 << 3)) {  // timestamp_ns, varint
        std::uint64_t v = 0;
        if (!varint(&v)) return false;
        *timestamp = static_cast<std::int64_t>(v);
      } else if (timestamp && tag == (2 << 3)) {  // sequence, varint
        if (!varint(sequence)) return false;
      } else if (tag == static_cast<std::uint64_t>(map_field << 3 | 2)) {
        const std::uint8_t* entry_end = nullptr;
        if (!length(&entry_end) || !entry(entry_end, entries)) return false;
      } else {
        return false;
      }
    }
    // Kit senders write the keys in order already: sorting (which moves every entry) only when not.
    for (std::size_t i = 1; i < entries->size(); ++i) {
      const int order = (*entries)[i - 1].first.compare((*entries)[i].first);
      if (order == 0) return false;  // the runtime keeps the last one
      if (order > 0) return sorted_without_repeats(entries);
    }
    return true;
  }

 private:
  static bool sorted_without_repeats(std::vector<Payload::Entry>* entries) {
    std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < entries->size(); ++i)
      if ((*entries)[i - 1].first == (*entries)[i].first) return false;
    return true;
  }

  // How many map entries the bytes hold, by their tags; stops early at bytes that are not understood
  // (read gives up there anyway).
  std::size_t count(int map_field) const {
    ScalarReader scan(*this);
    std::size_t entries = 0;
    std::uint64_t tag = 0;
    const std::uint8_t* skipped = nullptr;
    while (scan.at_ != scan.end_ && scan.varint(&tag)) {
      if ((tag & 7) == 0) {
        if (!scan.varint(&tag)) break;
      } else if ((tag & 7) == 2 && scan.length(&skipped)) {
        if (tag == static_cast<std::uint64_t>(map_field << 3 | 2)) ++entries;
        scan.at_ = skipped;
      } else {
        break;
      }
    }
    return entries;
  }

  bool varint(std::uint64_t* value) {
    std::uint64_t result = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ == end_) return false;
      const std::uint8_t byte = *at_++;
      if (shift == 63 && byte > 1) return false;
      result |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) {
        *value = result;
        return true;
      }
    }
    return false;
  }

  bool length(const std::uint8_t** field_end) {
    std::uint64_t size = 0;
    if (!varint(&size) || size > static_cast<std::uint64_t>(end_ - at_)) return false;
    *field_end = at_ + size;
    return true;
  }

  bool text(const std::uint8_t* field_end, std::string* out) {
    const char* begin = reinterpret_cast<const char*>(at_);
    const auto size = static_cast<int>(field_end - at_);
    if (!google::protobuf::internal::IsStructurallyValidUTF8(begin, size)) return false;
    out->assign(begin, static_cast<std::size_t>(size));
    at_ = field_end;
    return true;
  }

  // One map entry: its key, then its value, each once.
  bool entry(const std::uint8_t* entry_end, std::vector<Payload::Entry>* entries) {
    const std::uint8_t* outer_end = end_;
    end_ = entry_end;
    std::uint64_t tag = 0;
    const std::uint8_t* field_end = nullptr;
    std::string key;
    if (!varint(&tag) || tag != (1 << 3 | 2) || !length(&field_end) || !text(field_end, &key)) return false;
    if (!varint(&tag) || tag != (2 << 3 | 2) || !length(&field_end) || field_end != end_) return false;
    std::optional<Value> value = scalar();
    if (!value || at_ != end_) return false;
    entries->emplace_back(std::move(key), std::move(*value));
    end_ = outer_end;
    return true;
  }

  // A PortValue holding one number, boolean or text.
  std::optional<Value> scalar() {
    std::uint64_t tag = 0;
    if (!varint(&tag)) return std::nullopt;
    std::uint64_t v = 0;
    switch (tag) {
      case wire::PortValue::kBoolValueFieldNumber << 3:
        if (!varint(&v)) return std::nullopt;
        return Value(v != 0);
      case wire::PortValue::kIntValueFieldNumber << 3:
        if (!varint(&v)) return std::nullopt;
        return Value(google::protobuf::internal::WireFormatLite::ZigZagDecode64(v));
      case wire::PortValue::kFloatValueFieldNumber << 3 | 1: {
        if (end_ - at_ < 8) return std::nullopt;
        std::memcpy(&v, at_, 8);
        at_ += 8;
        if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
        return Value(std::bit_cast<double>(v));
      }
      case wire::PortValue::kStringValueFieldNumber << 3 | 2: {
        const std::uint8_t* field_end = nullptr;
        std::string out;
        if (!length(&field_end) || !text(field_end, &out)) return std::nullopt;
        return Value(std::move(out));
      }
      default:
        return std::nullopt;
    }
  }

  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

}  // namespace

// ---- serialisation ----

std::string serialize(const google::protobuf::MessageLite& record) {
  const std::size_t size = record.ByteSizeLong();
  if (size > static_cast<std::size_t>(INT_MAX))
    throw ValueError("Message too large to serialize: " + std::to_string(size) + " bytes");
  std::string out(size, '\0');
  google::protobuf::io::ArrayOutputStream array(out.data(), static_cast<int>(size));
  google::protobuf::io::CodedOutputStream coded(&array);
  coded.SetSerializationDeterministic(true);
  record.SerializeWithCachedSizes(&coded);
  return out;
}

namespace {

template <class Record>
void parse(Record& record, std::span<const std::byte> data, const char* type) {
  const bool parsed = data.size() <= static_cast<std::size_t>(INT_MAX) &&
                      record.ParseFromArray(data.data(), static_cast<int>(data.size()));
  if (!parsed) {
    throw MessageCodecError(std::string("invalid ") + type + " protobuf",
                            std::string("Error parsing message with type 'vorn.node.v1.") + type + "'");
  }
}

std::span<const std::byte> span_of(std::string_view data) {
  return {reinterpret_cast<const std::byte*>(data.data()), data.size()};
}

// ---- plain form: encoding ----

Wide varint_size(Wide value) {
  return google::protobuf::io::CodedOutputStream::VarintSize64(static_cast<std::uint64_t>(value));
}

// The most bytes a scalar's PortValue takes: a tag and a ten-byte varint.
constexpr std::size_t kScalarMost = 11;

// A number or boolean as its PortValue, the bytes the protobuf runtime writes for it (a oneof member
// is written even when it holds its default), without building a record for it: most payloads are
// a handful of these, and the record costs more than the value. Their count, or 0 for another kind.
std::size_t scalar_head(const Value& value, std::uint8_t (&bytes)[kScalarMost]) {
  using google::protobuf::io::CodedOutputStream;
  std::uint8_t* end = bytes;
  if (const bool* b = std::get_if<bool>(&value)) {
    *end++ = wire::PortValue::kBoolValueFieldNumber << 3;
    *end++ = *b ? 1 : 0;
  } else if (const std::int64_t* i = std::get_if<std::int64_t>(&value)) {
    *end++ = wire::PortValue::kIntValueFieldNumber << 3;
    end = CodedOutputStream::WriteVarint64ToArray(google::protobuf::internal::WireFormatLite::ZigZagEncode64(*i), end);
  } else if (const double* d = std::get_if<double>(&value)) {
    *end++ = wire::PortValue::kFloatValueFieldNumber << 3 | 1;
    end = CodedOutputStream::WriteLittleEndian64ToArray(std::bit_cast<std::uint64_t>(*d), end);
  } else {
    return 0;
  }
  return static_cast<std::size_t>(end - bytes);
}

// Writes exactly the bytes of the protobuf runtime's deterministic serialisation of a PortMessage or
// PortPayload, but copies each media value's bytes once, straight into the output: the generated
// classes serialise everything except those bytes, which are framed here. Media bytes are always the
// last field of their record, so a record's description and its bytes field simply follow each other.
class PlainWriter {
 public:
  // Encodes the values in payload order, so that the first bad one in that order decides.
  explicit PlainWriter(const Payload& payload) {
    entries_.reserve(payload.size());
    for (const auto& [name, value] : payload) {
      Entry entry;
      entry.name = &name;
      std::uint8_t head[kScalarMost];
      if (const std::size_t size = scalar_head(value, head)) {
        entry.head.assign(reinterpret_cast<const char*>(head), size);
        entries_.push_back(std::move(entry));
        continue;
      }
      wire::PortValue record;
      entry.media = encode_described(value, &record);
      if (!entry.media) {
        entry.head = serialize(record);
      } else {
        entry.member = record.value_case();
        switch (entry.member) {
          case wire::PortValue::kTensorValue:
            entry.head = serialize(record.tensor_value());
            entry.data_field = wire::Tensor::kDataFieldNumber;
            break;
          case wire::PortValue::kImageValue:
            entry.head = serialize(record.image_value());
            entry.data_field = wire::ImageMetadata::kDataFieldNumber;
            break;
          default:
            entry.head = serialize(record.audio_value());
            entry.data_field = wire::AudioMetadata::kDataFieldNumber;
            break;
        }
      }
      entries_.push_back(std::move(entry));
    }
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return *a.name < *b.name; });
  }

  // Appends the record to `out` (empty so far): `header` holds the record's fields before its map,
  // whose field number is `map_field`.
  void write(std::string_view header, int map_field, std::string& out) {
    Wide total = header.size();
    for (Entry& entry : entries_) {
      const Wide data = entry.media ? entry.media->byte_size() : 0;
      const Wide inner = entry.head.size() + (data != 0 ? 1 + varint_size(data) + data : 0);
      entry.inner = inner;
      entry.value = entry.media ? 1 + varint_size(inner) + inner : Wide(entry.head.size());
      entry.whole = 1 + varint_size(entry.name->size()) + entry.name->size() + 1 + varint_size(entry.value) + entry.value;
      total += 1 + varint_size(entry.whole) + entry.whole;
    }
    if (total > static_cast<Wide>(INT_MAX))
      throw ValueError("Message too large to serialize: " + decimal(total) + " bytes");

    out.reserve(static_cast<std::size_t>(total));
    out += header;
    for (const Entry& entry : entries_) {
      length_field(out, map_field, entry.whole);
      length_field(out, kMapKey, entry.name->size());
      out += *entry.name;
      length_field(out, kMapValue, entry.value);
      if (!entry.media) {
        out += entry.head;
        continue;
      }
      length_field(out, entry.member, entry.inner);
      out += entry.head;
      const std::size_t size = entry.media->byte_size();
      if (size == 0) continue;  // an empty bytes field is not written
      length_field(out, entry.data_field, size);
      if (const std::byte* data = entry.media->contiguous()) {
        out.append(reinterpret_cast<const char*>(data), size);
      } else {
        const std::size_t at = out.size();
        out.resize(at + size);
        entry.media->copy_into(std::as_writable_bytes(std::span(out)).subspan(at, size));
      }
    }
  }

 private:
  static constexpr int kMapKey = 1;
  static constexpr int kMapValue = 2;

  struct Entry {
    const std::string* name = nullptr;
    std::string head;      // a scalar's serialised PortValue, or a binary value's description
    MediaBufferPtr media;  // the bytes of a binary value
    int member = 0;        // the PortValue field of a binary value
    int data_field = 0;    // the bytes field of its description
    Wide inner = 0, value = 0, whole = 0;  // sizes of the description with bytes, the PortValue, the entry
  };

  static void varint(std::string& out, std::uint64_t value) {
    std::uint8_t bytes[10];
    std::uint8_t* end = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(value, bytes);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(end - bytes));
  }

  // Tag and length of a length-delimited field; every field number here is below 16.
  static void length_field(std::string& out, int number, Wide length) {
    out.push_back(static_cast<char>(number << 3 | 2));
    varint(out, static_cast<std::uint64_t>(length));
  }

  std::vector<Entry> entries_;
};

// A payload of numbers and booleans only, written straight into `out` (empty so far) without the
// writer's records: the common stream message, which is sent far more often than it is anything else.
// False, with nothing written, when a value is of another kind, when there are more values than this
// keeps on the stack, or when the record would be too large (the writer reports that).
bool write_scalars(const Payload& payload, std::string_view header, int map_field, std::string& out) {
  constexpr std::size_t kMost = 32;
  struct Scalar {
    const std::string* name;
    std::size_t whole;  // the size of its map entry
    std::size_t size;
    std::uint8_t head[kScalarMost];
  };
  const std::size_t count = payload.size();
  if (count > kMost) return false;
  Scalar scalars[kMost];
  const Scalar* order[kMost];
  bool sorted = true;
  Wide total = header.size();
  for (std::size_t i = 0; i < count; ++i) {
    const auto& [name, value] = payload.entries()[i];
    Scalar& scalar = scalars[i];
    scalar.size = scalar_head(value, scalar.head);
    if (scalar.size == 0) return false;
    scalar.name = &name;
    const Wide whole = 1 + varint_size(name.size()) + name.size() + 2 + scalar.size;  // a value below 128 bytes
    total += 1 + varint_size(whole) + whole;
    scalar.whole = static_cast<std::size_t>(whole);
    order[i] = &scalar;
    if (i != 0 && !(*order[i - 1]->name < name)) sorted = false;
  }
  if (total > static_cast<Wide>(INT_MAX)) return false;
  if (!sorted) std::sort(order, order + count, [](const Scalar* a, const Scalar* b) { return *a->name < *b->name; });

  using google::protobuf::io::CodedOutputStream;
  // Room for a whole head after the last byte, so that every head is copied at its full width.
  out.resize(static_cast<std::size_t>(total) + kScalarMost);
  auto* at = reinterpret_cast<std::uint8_t*>(out.data());
  if (!header.empty()) std::memcpy(at, header.data(), header.size());
  at += header.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Scalar& scalar = *order[i];
    const std::string& name = *scalar.name;
    *at++ = static_cast<std::uint8_t>(map_field << 3 | 2);
    at = CodedOutputStream::WriteVarint64ToArray(scalar.whole, at);
    *at++ = 1 << 3 | 2;  // the key
    at = CodedOutputStream::WriteVarint64ToArray(name.size(), at);
    if (!name.empty()) std::memcpy(at, name.data(), name.size());
    at += name.size();
    *at++ = 2 << 3 | 2;  // the value
    *at++ = static_cast<std::uint8_t>(scalar.size);
    std::memcpy(at, scalar.head, kScalarMost);
    at += scalar.size;
  }
  out.resize(static_cast<std::size_t>(total));
  return true;
}

// The plain record of `payload` into `out` (emptied first).
void write_plain(const Payload& payload, std::string_view header, int map_field, std::string& out) {
  out.clear();
  if (!write_scalars(payload, header, map_field, out)) PlainWriter(payload).write(header, map_field, out);
}

// ---- packed form: encoding ----

// Fills `values` with every field in ascending name order (the binary ones reduced to their
// description) and `descriptors` with where each binary field lies; returns the packed buffer.
MediaBufferPtr encode_packed_values(const Payload& payload, WireMap* values, WireBuffers* descriptors) {
  std::vector<const Payload::Entry*> order;
  order.reserve(payload.size());
  for (const auto& entry : payload) order.push_back(&entry);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });

  std::vector<MediaBufferPtr> parts;
  Wide offset = 0;
  for (const auto* entry : order) {
    MediaBufferPtr media = encode_described(entry->second, &(*values)[entry->first]);
    if (!media) continue;
    if (offset > std::numeric_limits<std::uint64_t>::max()) throw WireRangeError(decimal(offset));
    wire::SharedMemoryBuffer* descriptor = descriptors->Add();
    descriptor->set_field_name(entry->first);
    descriptor->set_offset(static_cast<std::uint64_t>(offset));
    descriptor->set_byte_size(media->byte_size());
    offset += media->byte_size();
    parts.push_back(std::move(media));
  }
  return pack_buffers(std::move(parts));
}

// ---- packed form: decoding ----

// One copy of a received buffer whose bytes are not contiguous in memory, taken by the first read
// that needs it and shared by every value of the envelope.
class Snapshot {
 public:
  explicit Snapshot(MediaBufferPtr received) : received_(std::move(received)) {}

  std::shared_ptr<const std::string> bytes() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!bytes_) {
      auto copy = std::make_shared<const std::string>(received_->to_bytes());
      // Ranges were checked against byte_size(); a copy of another size would put them outside.
      if (copy->size() != received_->byte_size())
        throw MessageCodecError("shared-memory buffer byte_size mismatch");
      bytes_ = std::move(copy);
    }
    return bytes_;
  }

 private:
  MediaBufferPtr received_;
  std::mutex lock_;
  std::shared_ptr<const std::string> bytes_;
};

// The received buffer of one envelope, handing out the ranges its descriptors name. Ranges are
// checked by the caller to lie inside it.
class ReceivedBuffer {
 public:
  explicit ReceivedBuffer(MediaBufferPtr received)
      : received_(std::move(received)), contiguous_(received_->contiguous()) {}

  const MediaBufferPtr& whole() const noexcept { return received_; }

  // Tensor bytes: a view into the received storage, or into the envelope's one snapshot.
  ByteView view(std::size_t offset, std::size_t size) {
    if (size == 0) return {};
    if (contiguous_ != nullptr) return ByteView{contiguous_ + offset, size, Owner(received_)};
    std::shared_ptr<const std::string> bytes = snapshot()->bytes();
    const auto* data = reinterpret_cast<const std::byte*>(bytes->data()) + offset;
    return ByteView{data, size, Owner(std::move(bytes))};
  }

  // An image or audio buffer over part of the received buffer; it holds the received buffer's owner.
  MediaBufferPtr range(std::size_t offset, std::size_t size) {
    if (contiguous_ != nullptr) {
      const std::byte* data = contiguous_ + offset;
      auto copy = [received = received_, data](std::span<std::byte> destination) {
        if (!destination.empty()) std::memcpy(destination.data(), data, destination.size());
      };
      return MediaBuffer::from_storage(size, std::move(copy), received_->owner(), size ? data : nullptr);
    }
    auto copy = [snapshot = snapshot(), offset](std::span<std::byte> destination) {
      if (destination.empty()) return;
      std::shared_ptr<const std::string> bytes = snapshot->bytes();
      std::memcpy(destination.data(), bytes->data() + offset, destination.size());
    };
    return MediaBuffer::from_storage(size, std::move(copy), received_->owner(), nullptr);
  }

 private:
  const std::shared_ptr<Snapshot>& snapshot() {
    if (!snapshot_) snapshot_ = std::make_shared<Snapshot>(received_);
    return snapshot_;
  }

  MediaBufferPtr received_;
  const std::byte* contiguous_;
  std::shared_ptr<Snapshot> snapshot_;
};

bool is_binary(const wire::PortValue& value) {
  const auto kind = value.value_case();
  return kind == wire::PortValue::kTensorValue || kind == wire::PortValue::kImageValue ||
         kind == wire::PortValue::kAudioValue;
}

// The layout is checked as a whole, from the metadata and the buffer's size only, before any value
// refers to the buffer.
Payload decode_packed_values(WireMap& values, const WireBuffers& descriptors, const MediaBufferPtr& received) {
  if (!received) throw TypeError("shared-memory envelope buffer must be a MediaBuffer");

  std::unordered_map<std::string_view, const wire::SharedMemoryBuffer*> by_name;
  by_name.reserve(static_cast<std::size_t>(descriptors.size()));
  for (const auto& descriptor : descriptors) by_name.emplace(descriptor.field_name(), &descriptor);
  if (by_name.size() < static_cast<std::size_t>(descriptors.size()))
    throw MessageCodecError("duplicate shared-memory buffer field");

  std::size_t binary_fields = 0;
  bool described = true;
  for (const auto& [name, value] : values) {
    if (!is_binary(value)) continue;
    ++binary_fields;
    if (by_name.find(name) == by_name.end()) {
      described = false;
      break;
    }
  }
  if (!described || binary_fields != by_name.size())
    throw MessageCodecError("shared-memory buffers must match the binary payload fields");

  Wide running = 0;
  for (const auto& descriptor : descriptors) {
    if (descriptor.offset() != running)
      throw MessageCodecError("shared-memory buffers must be contiguous and non-overlapping");
    running += descriptor.byte_size();
  }
  if (received->byte_size() != std::max<Wide>(running, 1))
    throw MessageCodecError("shared-memory buffer byte_size mismatch");

  // Every descriptor now lies inside the received buffer, so its offset and size fit size_t.
  ReceivedBuffer source(received);
  std::vector<Payload::Entry> entries;
  entries.reserve(values.size());
  for (auto* entry : sorted_entries(values)) {
    auto found = by_name.find(entry->first);
    if (found == by_name.end()) {
      entries.emplace_back(entry->first, decode_value(entry->second));
      continue;
    }
    const auto offset = static_cast<std::size_t>(found->second->offset());
    const auto size = static_cast<std::size_t>(found->second->byte_size());
    wire::PortValue& value = entry->second;
    if (value.value_case() == wire::PortValue::kTensorValue) {
      const wire::Tensor& tensor = value.tensor_value();
      if (!tensor.data().empty()) throw MessageCodecError("shared-memory tensor must not contain inline data");
      std::vector<std::uint64_t> shape = decode_shape(tensor);
      entries.emplace_back(entry->first, std::make_shared<const TensorValue>(TensorValue{
                                             tensor.dtype(), std::move(shape), source.view(offset, size)}));
      continue;
    }
    MediaBufferPtr media =
        offset == 0 && size == received->byte_size() ? source.whole() : source.range(offset, size);
    if (value.value_case() == wire::PortValue::kImageValue) {
      if (!value.image_value().data().empty())
        throw MessageCodecError("shared-memory image must not contain inline data");
      entries.emplace_back(entry->first, decode_image_value(value.image_value(), std::move(media)));
    } else {
      if (!value.audio_value().data().empty())
        throw MessageCodecError("shared-memory audio must not contain inline data");
      entries.emplace_back(entry->first, decode_audio_value(value.audio_value(), std::move(media)));
    }
  }
  return Payload(std::move(entries));
}

const Payload& payload_of(const Message& message) {
  static const Payload empty;
  return message.payload ? *message.payload : empty;
}

}  // namespace

// ---- plain form ----

void encode_message(const Message& message, std::string& out) {
  // The two header fields as the runtime writes them: each a varint, left out when zero.
  std::uint8_t bytes[22];
  std::uint8_t* end = bytes;
  if (message.timestamp_ns != 0) {
    *end++ = wire::PortMessage::kTimestampNsFieldNumber << 3;
    end = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(
        static_cast<std::uint64_t>(message.timestamp_ns), end);
  }
  if (message.sequence != 0) {
    *end++ = wire::PortMessage::kSequenceFieldNumber << 3;
    end = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(message.sequence, end);
  }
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
    std::int64_t timestamp = 0;
    std::uint64_t sequence = 0;
    std::vector<Payload::Entry> entries;
    if (ScalarReader(data).read(wire::PortMessage::kPayloadFieldNumber, &timestamp, &sequence, &entries))
      return Message{timestamp, sequence, std::make_shared<const Payload>(std::move(entries))};
  }
  wire::PortMessage record;
  parse(record, data, "PortMessage");
  Payload payload = decode_payload_values(*record.mutable_payload());
  return Message{record.timestamp_ns(), record.sequence(), std::make_shared<const Payload>(std::move(payload))};
}

Message decode_message(std::string_view data) { return decode_message(span_of(data)); }

Payload decode_payload(std::span<const std::byte> data) {
  {
    std::vector<Payload::Entry> entries;
    if (ScalarReader(data).read(wire::PortPayload::kValuesFieldNumber, nullptr, nullptr, &entries))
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
  MediaBufferPtr buffer =
      encode_packed_values(payload_of(message), port_message->mutable_payload(), record.mutable_buffers());
  return {serialize(record), std::move(buffer)};
}

EncodedSharedMemoryEnvelope encode_shared_memory_payload(const Payload& payload) {
  wire::SharedMemoryPayloadMetadata record;
  MediaBufferPtr buffer =
      encode_packed_values(payload, record.mutable_payload()->mutable_values(), record.mutable_buffers());
  return {serialize(record), std::move(buffer)};
}

Message decode_shared_memory_message(const EncodedSharedMemoryEnvelope& envelope) {
  wire::SharedMemoryMetadata record;
  parse(record, span_of(envelope.metadata), "SharedMemoryMetadata");
  if (!record.has_message()) throw MessageCodecError("shared-memory envelope is missing its message");
  wire::PortMessage& port_message = *record.mutable_message();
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

MediaBufferPtr pack_buffers(std::vector<MediaBufferPtr> parts) {
  Wide total = 0;
  for (const auto& part : parts) total += media_of(part, "packed part").byte_size();
  if (total == 0) return MediaBuffer::over(own_bytes(std::string(1, '\0')));
  if (parts.size() == 1) return std::move(parts.front());
  if (total > std::numeric_limits<std::size_t>::max()) throw WireRangeError(decimal(total));

  auto shared = std::make_shared<const std::vector<MediaBufferPtr>>(std::move(parts));
  auto copy = [shared](std::span<std::byte> destination) {
    std::size_t offset = 0;
    for (const auto& part : *shared) {
      const std::size_t size = part->byte_size();
      // Each part writes only its own window of exactly its size.
      if (size != 0) part->copy_into(destination.subspan(offset, size));
      offset += size;
    }
  };
  return MediaBuffer::from_storage(static_cast<std::size_t>(total), std::move(copy), shared);
}

void validate_image_metadata(std::string_view encoding, HostInteger width, HostInteger height,
                             HostInteger byte_size) {
  check_image_metadata(encoding, width, height, byte_size);
}

void validate_audio_metadata(std::string_view encoding, HostInteger sample_rate, HostInteger channels,
                             HostInteger frame_count) {
  check_audio_metadata(encoding, sample_rate, channels);
  if (!frame_count || *frame_count < 0) throw MessageCodecError("audio frame_count must be a non-negative integer");
}

}  // namespace vorn::codec
