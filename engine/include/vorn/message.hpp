// Message values: the immutable records that Nodes exchange, independent of their wire form.
//
// Structured values (tensor, image, audio) and media buffers are shared, immutable objects held by
// shared_ptr, so a payload is cheap to copy and a value decoded from a received buffer can keep that
// buffer alive for as long as it lives. Nothing here locks: every record is immutable once built and
// may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/error.hpp"

namespace vorn {

// Keeps storage alive. Type-erased so that engine code can hold host objects (a Python byte string,
// a received Zenoh payload) without knowing them; dropping the last copy releases the storage.
using Owner = std::shared_ptr<const void>;

// A read-only range of bytes and the owner that keeps it valid.
struct ByteView {
  const std::byte* data = nullptr;
  std::size_t size = 0;
  Owner owner;

  std::span<const std::byte> span() const noexcept { return {data, size}; }
  std::string_view chars() const noexcept { return {reinterpret_cast<const char*>(data), size}; }
};

// A view over bytes that the engine owns from now on (moved in, not copied).
ByteView own_bytes(std::string bytes);
// A view over a fresh copy of `bytes`.
ByteView copy_bytes(std::span<const std::byte> bytes);

// ValueError "media buffer destination size <n> does not match byte_size <m>" unless the two agree;
// every copy into a destination checks this before it writes anything.
void check_media_destination(std::size_t destination_size, std::size_t byte_size);

// ValueError "media buffer byte_size must be a non-negative integer" for a size that is no integer
// (nullopt: a boolean, a float, text) or is below zero; `byte_size` is saturated to 64 bits.
void check_media_byte_size(std::optional<std::int64_t> byte_size);
// ValueError "media buffer requires read-only storage" for storage its owner may still write.
void check_media_storage(bool read_only);
// The host's refusal of media buffer storage that is no memoryview (a TypeError).
inline constexpr const char* kMediaStorageTypeText = "media buffer storage must be a memoryview";

class MediaBuffer;
using MediaBufferPtr = std::shared_ptr<const MediaBuffer>;

// The one copy boundary for media bytes (images, audio, packed shared-memory buffers). A buffer never
// hands out its storage to the host: users ask for its size, an owned copy, or a copy into writable
// storage. Buffers compare by identity. Immutable and safe to read from any thread.
class MediaBuffer {
 public:
  // Writes the whole content into a destination of exactly byte_size() bytes.
  using CopyInto = std::function<void(std::span<std::byte> destination)>;

  // A buffer over contiguous read-only storage; nothing is copied.
  static MediaBufferPtr over(ByteView view);
  // A buffer over storage that can only copy itself out (several packed parts, host storage).
  // `contiguous`, when given, is the same content as one range (it must stay valid while `owner`
  // lives) so that readers can skip the copy.
  static MediaBufferPtr from_storage(std::size_t byte_size, CopyInto copy_into, Owner owner,
                                     const std::byte* contiguous = nullptr);

  std::size_t byte_size() const noexcept { return byte_size_; }
  // An owned copy of the whole content.
  std::string to_bytes() const;
  // Writes the whole content into `destination`; ValueError when its size is not byte_size().
  void copy_into(std::span<std::byte> destination) const;
  // The content as one range when it lies contiguously in memory, else nullptr.
  const std::byte* contiguous() const noexcept { return contiguous_; }
  const Owner& owner() const noexcept { return owner_; }

  MediaBuffer(std::size_t byte_size, CopyInto copy_into, Owner owner, const std::byte* contiguous);

 private:
  std::size_t byte_size_;
  CopyInto copy_into_;
  Owner owner_;
  const std::byte* contiguous_;
};

// A buffer lent to a publisher, to fill before it publishes it as the data of a media value: the
// media buffer to publish, and its memory, which the holder may write until then (what it holds
// before is unspecified). Once published, receivers may read the memory at any time, so it must not
// be written again. The memory lives as long as the buffer.
struct LoanedBuffer {
  MediaBufferPtr buffer;
  std::span<std::byte> memory;
};

// A loan in ordinary memory, zeroed.
LoanedBuffer loan_in_memory(std::size_t size);

// Element bytes of an n-dimensional array, little-endian, row-major. Built without checks.
// `data` is read-only storage for the engine: the host boundary copies storage that its owner may
// still write, so encoders can share the view instead of copying it.
struct TensorValue {
  std::string dtype;               // element type name without byte order: float32, int64, bool, ...
  std::vector<std::uint64_t> shape; // outermost first; empty for a single element
  ByteView data;
};

// Element type kinds a tensor may have, by their one-letter codes: boolean, signed integer, unsigned
// integer, floating point, complex ("biufc").
bool is_tensor_kind(char kind) noexcept;
// TypeError "tensor arrays must have a boolean or numeric dtype" unless is_tensor_kind(kind).
void check_tensor_kind(char kind);
// ValueError "tensor dimensions must be non-negative" when a dimension is below 0.
void check_tensor_shape(std::span<const std::int64_t> shape);

// An image: a raw encoding ("mono8", "rgb24", "bgr24", "yuyv", "uyvy") or any encoded format.
struct ImageValue {
  std::string encoding;
  std::int64_t width = 0;
  std::int64_t height = 0;
  MediaBufferPtr data;
};

struct AudioValue {
  std::string encoding;
  std::int64_t sample_rate = 0;
  std::int64_t channels = 0;
  std::uint64_t frame_count = 0;
  MediaBufferPtr data;
};

// The array shape that holds one raw image of `width` by `height` pixels, one byte per element:
// (height, width) for "mono8", (height, width, 3) for "rgb24" and "bgr24", (height, width, 2) for
// "yuyv" and "uyvy" (whose width must be even). Encodings compare as exact, case-sensitive texts.
// ValueError "raw image dimensions must be positive" when either dimension is below 1 (checked
// first, for every encoding); ValueError "<encoding> requires an even image width" for an odd width
// of a 4:2:2 encoding; RawImageEncodingError for any other encoding.
std::vector<std::int64_t> raw_image_shape(std::string_view encoding, std::int64_t width,
                                          std::int64_t height);

// An integer as a host holds it, which may lie beyond 64 bits: its value saturated to signed 64
// bits (so its sign), whether it fits them, and its lowest bit, which saturation loses.
struct HostIntegerView {
  std::int64_t saturated = 0;
  bool fits = true;
  bool odd = false;

  static constexpr HostIntegerView of(std::int64_t value) noexcept { return {value, true, (value & 1) != 0}; }
};

// raw_image_shape for host integers of any size: a dimension beyond 64 bits keeps its sign and, for
// the even-width rule, its parity; the shape holds the saturated values.
std::vector<std::int64_t> raw_image_shape(std::string_view encoding, HostIntegerView width,
                                          HostIntegerView height);
// The first rule of raw_image_shape on its own, for a host that decides whether a dimension is
// positive before it reads it as an integer: ValueError "raw image dimensions must be positive".
void check_raw_image_dimensions(bool width_positive, bool height_positive);

// The rules of a raw image built from an array with one byte per element, in this order: TypeError
// "raw image arrays must have dtype uint8", ValueError "raw image arrays must have two or three
// dimensions".
void check_raw_image_array(bool is_uint8, std::size_t ndim);
// ValueError "<encoding> requires image shape <expected>, received <shape>" (shapes written as
// tuples, "(480, 640, 3)") unless the array's shape is the one raw_image_shape gives.
void check_raw_image_array_shape(std::string_view encoding, std::span<const std::int64_t> expected,
                                 std::span<const std::int64_t> received);
// ValueError "image encoding and positive dimensions are required" unless the encoding is given
// (the host's own truth of it) and both dimensions are positive; images from encoded bytes.
void check_image_from_bytes(bool has_encoding, bool width_positive, bool height_positive);

// Texts of the host's own type checks on image and tensor conversions (TypeError), and of its
// missing array library (ImportError).
inline constexpr const char* kImageBytesTypeText = "image data must be bytes";
inline constexpr const char* kNdarrayTypeText = "from_numpy expects a NumPy ndarray";
inline constexpr const char* kNumpyMissingText = "NumPy support requires 'vorn-node[numpy]'";

// An encoding that is not raw: such images are carried as bytes and never read as arrays.
class RawImageEncodingError : public ValueError {
 public:
  explicit RawImageEncodingError(std::string encoding);
  const std::string& encoding() const noexcept { return encoding_; }
  // The error text for an encoding already written in quotes.
  static std::string text(std::string_view quoted_encoding);

 private:
  std::string encoding_;
};

using TensorPtr = std::shared_ptr<const TensorValue>;
using ImagePtr = std::shared_ptr<const ImageValue>;
using AudioPtr = std::shared_ptr<const AudioValue>;

// The dtype and shape of a host tensor whose dimensions the engine's records cannot hold (one below
// zero), kept so that payload checks still see it as a tensor of that shape.
struct SignedTensorShape {
  std::string dtype;
  std::vector<std::int64_t> shape;
};

// A host value that the engine does not model: an integer beyond 64 bits, a tensor with a negative
// dimension, audio with a negative frame count, or an object of a type that is no value at all. It
// travels unchanged (in-memory), matches no field kind except that an integer is still an integer and
// such a tensor or audio value is still a tensor or audio, and is refused by the codec.
struct ForeignValue {
  Owner object;
  bool is_integer = false;
  bool is_audio = false;
  std::shared_ptr<const SignedTensorShape> tensor = nullptr;  // set for a tensor only
};

// The values a payload may hold, in this order: bool, integer, float, text, tensor, image, audio;
// then the foreign values that only the host understands.
using Value =
    std::variant<bool, std::int64_t, double, std::string, TensorPtr, ImagePtr, AudioPtr, ForeignValue>;

// Field name to value, in insertion order (field names are unique).
class Payload {
 public:
  using Entry = std::pair<std::string, Value>;

  Payload() = default;
  explicit Payload(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  // The value of `name`, or nullptr.
  const Value* find(std::string_view name) const noexcept;
  // Sets `name` (replacing an existing value, keeping its position).
  void set(std::string name, Value value);

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }
  void reserve(std::size_t n) { entries_.reserve(n); }

 private:
  std::vector<Entry> entries_;
};

using PayloadPtr = std::shared_ptr<const Payload>;

// One stream message as an output port builds it.
struct Message {
  std::int64_t timestamp_ns = 0;
  std::uint64_t sequence = 0;
  PayloadPtr payload;
};

// One message as an input port delivers it; not a kind of Message.
struct ReceivedMessage {
  std::int64_t timestamp_ns = 0;
  std::uint64_t sequence = 0;
  PayloadPtr payload;
  std::int64_t received_at_ns = 0;
};

}  // namespace vorn
