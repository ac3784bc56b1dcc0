// Shared memory: a provider of fixed capacity and the writable buffers it allocates.
//
// A provider and its buffers are safe to use from any thread. A buffer belongs to whoever holds it
// until it is sent: wrapped as the payload of a put, query or reply, it travels without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vorn/message.hpp"

namespace vorn::zenoh {

// How an allocation that does not fit at once is handled.
enum class AllocPolicy {
  just_alloc,       // fail at once
  garbage_collect,  // reclaim buffers no longer in use, then try again
};

// A writable shared-memory buffer (ZShmMut).
class ShmMut {
 public:
  virtual ~ShmMut() = default;
  // Its length in bytes, at least the size asked for.
  virtual std::size_t len() const = 0;
  // Writes the whole content of `source` at the start of the buffer, the one copy into shared memory;
  // `source` must not be longer than len(). Errors of the source pass through unchanged.
  virtual void write(const MediaBufferPtr& source) = 0;
  // The writable content, for encoding straight into shared memory; null where the implementation
  // does not lend it (then write is the way in). Valid until the buffer is sent.
  virtual std::uint8_t* data() noexcept { return nullptr; }
};
using ShmMutPtr = std::shared_ptr<ShmMut>;

class ShmProvider {
 public:
  virtual ~ShmProvider() = default;
  // A new buffer of `size` bytes; ZError when the provider has no room by `policy`.
  virtual ShmMutPtr alloc(std::size_t size, AllocPolicy policy) = 0;
  // Reclaims the buffers that nobody uses any more.
  virtual void garbage_collect() = 0;
  // Joins free space into larger blocks.
  virtual void defragment() = 0;
};
using ShmProviderPtr = std::shared_ptr<ShmProvider>;

}  // namespace vorn::zenoh
