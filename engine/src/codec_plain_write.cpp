// The plain form written: the bytes of the protobuf runtime's deterministic serialisation, with each
// media value's bytes copied once, straight into the output.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "codec_internal.hpp"

namespace vorn::codec::detail {
namespace {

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

}  // namespace

void write_plain(const Payload& payload, std::string_view header, int map_field, std::string& out) {
  out.clear();
  if (!write_scalars(payload, header, map_field, out)) PlainWriter(payload).write(header, map_field, out);
}

}  // namespace vorn::codec::detail
