// Payloads and attachments: bytes the library holds (ZBytes) and what may be sent (IntoZBytes).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "vorn/message.hpp"
#include "vorn/zenoh_api/shm_provider.hpp"

namespace vorn::zenoh {

// Bytes that the library holds: a received payload or attachment (possibly lying in shared memory),
// or bytes that the host built. Immutable; holding one keeps its storage, shared memory included,
// alive. Safe to read from any thread.
class ZBytes {
 public:
  virtual ~ZBytes() = default;
  // The length in bytes (len).
  virtual std::size_t size() const = 0;
  // Whether the bytes lie in shared memory (as_shm gives a buffer).
  virtual bool is_shm() const = 0;
  // The content as one read-only range: a fresh copy (to_bytes), or the library's own storage when
  // it lends it; either way valid while the view's owner lives.
  virtual ByteView to_bytes() const = 0;
};
using ZBytesPtr = std::shared_ptr<const ZBytes>;

// What a put, query or reply carries: ordinary bytes, media bytes (whose storage the implementation
// hands to the library as it is when it can, and otherwise copies once), a shared-memory buffer (sent
// as it is, so it arrives in shared memory), or bytes the library already holds.
class IntoZBytes {
 public:
  using Value = std::variant<ByteView, MediaBufferPtr, ShmMutPtr, ZBytesPtr>;

  IntoZBytes(ByteView bytes) : value_(std::move(bytes)) {}  // NOLINT: implicit, as the library's own
  IntoZBytes(std::string bytes) : value_(own_bytes(std::move(bytes))) {}  // NOLINT
  IntoZBytes(MediaBufferPtr media) : value_(std::move(media)) {}  // NOLINT
  IntoZBytes(ShmMutPtr buffer) : value_(std::move(buffer)) {}  // NOLINT
  IntoZBytes(ZBytesPtr bytes) : value_(std::move(bytes)) {}  // NOLINT

  const Value& value() const noexcept { return value_; }
  // The ordinary bytes, or nullptr.
  const ByteView* bytes() const noexcept { return std::get_if<ByteView>(&value_); }
  const MediaBufferPtr* media() const noexcept { return std::get_if<MediaBufferPtr>(&value_); }
  const ShmMutPtr* shm() const noexcept { return std::get_if<ShmMutPtr>(&value_); }
  const ZBytesPtr* library_bytes() const noexcept { return std::get_if<ZBytesPtr>(&value_); }

 private:
  Value value_;
};

}  // namespace vorn::zenoh
