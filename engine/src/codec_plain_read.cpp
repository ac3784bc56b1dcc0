// The plain form's common case read straight from its bytes, without the protobuf runtime.
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec_internal.hpp"

namespace vorn::codec::detail {
namespace {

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

bool read_scalars(std::span<const std::byte> data, int map_field, std::int64_t* timestamp,
                  std::uint64_t* sequence, std::vector<Payload::Entry>* entries) {
  return ScalarReader(data).read(map_field, timestamp, sequence, entries);
}

}  // namespace vorn::codec::detail
