/*
 * Builds the byte buffers that carry media, checks the sizes, shapes and encodings of tensors and
 * images, and stores payload fields by name. A MediaBuffer pairs a byte count with a copy
 * function, an owner that keeps the memory alive and, when the bytes lie in one block, a pointer
 * to them. The check functions throw ValueError or TypeError and return nothing on success, so
 * they belong before the data is used. Payload keeps its fields in a plain list, in the order they
 * were first set.
 */
#include "vorn/message.hpp"
#include "vorn/text.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "vorn/error.hpp"

namespace vorn {
namespace {


}  // namespace

ByteView own_bytes(std::string bytes) {
  // The string moves into its heap holder before its address is taken. A short string can keep its
  // characters inside the object, so a later move would leave the view pointing at the old place.
  auto holder = std::make_shared<const std::string>(std::move(bytes));
  return ByteView{reinterpret_cast<const std::byte*>(holder->data()), holder->size(), holder};
}

ByteView copy_bytes(std::span<const std::byte> bytes) {
  return own_bytes(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

MediaBuffer::MediaBuffer(std::size_t byte_size, CopyInto copy_into, Owner owner,
                         const std::byte* contiguous)
    : byte_size_(byte_size), copy_into_(std::move(copy_into)), owner_(std::move(owner)),
      contiguous_(contiguous) {}

MediaBufferPtr MediaBuffer::over(ByteView view) {
  const std::byte* data = view.data;
  const std::size_t size = view.size;
  // The closure holds a bare pointer; the owner stored in the same buffer keeps that memory alive.
  auto copy = [data, size](std::span<std::byte> destination) {
    // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
    if (size != 0) std::memcpy(destination.data(), data, size);
  };
  return std::make_shared<const MediaBuffer>(size, std::move(copy), std::move(view.owner), data);
}

// Returns a buffer and a writable span over the same zero-filled vector, so bytes written through
// the span show up in the buffer. The span owns nothing and is valid only while something still
// holds the storage.
LoanedBuffer loan_in_memory(std::size_t size) {
  auto storage = std::make_shared<std::vector<std::byte>>(size);
  std::span<std::byte> memory(storage->data(), size);
  return {MediaBuffer::over(ByteView{memory.data(), size, std::move(storage)}), memory};
}

MediaBufferPtr MediaBuffer::from_storage(std::size_t byte_size, CopyInto copy_into, Owner owner,
                                         const std::byte* contiguous) {
  return std::make_shared<const MediaBuffer>(byte_size, std::move(copy_into), std::move(owner),
                                             contiguous);
}

std::string MediaBuffer::to_bytes() const {
  if (contiguous_ != nullptr) return std::string(reinterpret_cast<const char*>(contiguous_), byte_size_);
  // Without one block to read from, the copy function fills a string that already has its full
  // size.
  std::string out(byte_size_, '\0');
  copy_into_(std::span<std::byte>(reinterpret_cast<std::byte*>(out.data()), out.size()));
  return out;
}

void check_media_destination(std::size_t destination_size, std::size_t byte_size) {
  if (destination_size != byte_size) {
    throw ValueError("media buffer destination size " + std::to_string(destination_size) +
                     " does not match byte_size " + std::to_string(byte_size));
  }
}

void MediaBuffer::copy_into(std::span<std::byte> destination) const {
  // The destination is checked before anything is written: a buffer never writes past it.
  check_media_destination(destination.size(), byte_size_);
  copy_into_(destination);
}

// A missing size and a negative one get the same error; zero passes.
void check_media_byte_size(std::optional<std::int64_t> byte_size) {
  if (!byte_size || *byte_size < 0) throw ValueError("media buffer byte_size must be a non-negative integer");
}

void check_media_storage(bool read_only) {
  if (!read_only) throw ValueError("media buffer requires read-only storage");
}

bool is_tensor_kind(char kind) noexcept {
  return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c';
}

void check_tensor_kind(char kind) {
  if (!is_tensor_kind(kind)) throw TypeError("tensor arrays must have a boolean or numeric dtype");
}

void check_tensor_shape(std::span<const std::int64_t> shape) {
  for (const std::int64_t dimension : shape)
    if (dimension < 0) throw ValueError("tensor dimensions must be non-negative");
}

// The base is initialised first, so the message is built from encoding before encoding is moved
// into the member.
RawImageEncodingError::RawImageEncodingError(std::string encoding)
    : ValueError(text(quoted(encoding))), encoding_(std::move(encoding)) {}

std::string RawImageEncodingError::text(std::string_view quoted_encoding) {
  return std::string(quoted_encoding) +
         " is not a supported raw image encoding; use to_bytes() for encoded images";
}

std::vector<std::int64_t> raw_image_shape(std::string_view encoding, std::int64_t width,
                                          std::int64_t height) {
  return raw_image_shape(encoding, HostIntegerView::of(width), HostIntegerView::of(height));
}

// Height comes first: a width of 640 and a height of 480 give {480, 640} for mono8, {480, 640, 3}
// for rgb24 and {480, 640, 2} for yuyv. A bad dimension is reported before an unsupported
// encoding.
std::vector<std::int64_t> raw_image_shape(std::string_view encoding, HostIntegerView width,
                                          HostIntegerView height) {
  check_raw_image_dimensions(width.saturated > 0, height.saturated > 0);
  const std::int64_t w = width.saturated, h = height.saturated;
  if (encoding == "mono8") return {h, w};
  if (encoding == "rgb24" || encoding == "bgr24") return {h, w, 3};
  if (encoding == "yuyv" || encoding == "uyvy") {
    // 4:2:2 packing: two neighbouring pixels share one group of four bytes.
    if (width.odd) throw ValueError(std::string(encoding) + " requires an even image width");
    return {h, w, 2};
  }
  throw RawImageEncodingError(std::string(encoding));
}

void check_raw_image_dimensions(bool width_positive, bool height_positive) {
  if (!width_positive || !height_positive) throw ValueError("raw image dimensions must be positive");
}

void check_raw_image_array(bool is_uint8, std::size_t ndim) {
  if (!is_uint8) throw TypeError("raw image arrays must have dtype uint8");
  if (ndim != 2 && ndim != 3) throw ValueError("raw image arrays must have two or three dimensions");
}

namespace {

// A shape as the host writes a tuple of integers.
std::string tuple_text(std::span<const std::int64_t> shape) {
  // One item is written (480,), two are written (480, 640), and an empty shape gives ().
  std::string out = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + (shape.size() == 1 ? ",)" : ")");
}

}  // namespace

void check_raw_image_array_shape(std::string_view encoding, std::span<const std::int64_t> expected,
                                 std::span<const std::int64_t> received) {
  // The four-iterator form also compares lengths, so {480, 640} against {480, 640, 3} is a
  // mismatch and nothing is read past the end.
  if (!std::equal(expected.begin(), expected.end(), received.begin(), received.end())) {
    throw ValueError(std::string(encoding) + " requires image shape " + tuple_text(expected) + ", received " +
                     tuple_text(received));
  }
}

void check_image_from_bytes(bool has_encoding, bool width_positive, bool height_positive) {
  if (!has_encoding || !width_positive || !height_positive)
    throw ValueError("image encoding and positive dimensions are required");
}

// The pointer goes into entries_, so a later set that adds a field can leave it dangling.
const Value* Payload::find(std::string_view name) const noexcept {
  for (const auto& [key, value] : entries_)
    if (key == name) return &value;
  return nullptr;
}

// Replacing a value keeps the field's place and keeps names unique, which
// validate_produced_payload relies on when it compares counts.
void Payload::set(std::string name, Value value) {
  for (auto& [key, existing] : entries_) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(name), std::move(value));
}

}  // namespace vorn
