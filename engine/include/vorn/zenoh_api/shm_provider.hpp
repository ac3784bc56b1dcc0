// Shared memory: a provider of fixed capacity and the writable buffers it allocates.
//
// A provider and its buffers are safe to use from any thread. A buffer belongs to whoever holds it
// until it is sent: wrapped as the payload of a put, query or reply, it travels without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vorn/message.hpp"

namespace vorn::zenoh {

class ZBytes;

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
  // Turns the buffer into bytes that can be sent any number of times and keep its memory (what data()
  // gave) in place while they are held; the buffer is spent then. Null where the implementation
  // cannot (the buffer stays as it was).
  virtual std::shared_ptr<const ZBytes> share() { return nullptr; }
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
  // A loan in ordinary memory, for an implementation whose buffers lend no memory (ShmMut::data):
  // in the form that its buffers' write copies from most directly.
  virtual LoanedBuffer ordinary_loan(std::size_t size) { return loan_in_memory(size); }
};
using ShmProviderPtr = std::shared_ptr<ShmProvider>;

// The segments of the kit's own providers. Zenoh unlinks a provider's segment only when no other
// process maps it at that moment, and forgets it once it has tried: two peers that went through a
// shared-memory exchange and exit together each find the other still holding the other's segment,
// and both segments stay in /dev/shm. So implementations make each provider through
// make_claimed_provider, which names the segment it made, and unlink it once the provider is dropped
// (or at exit): mappings that peers already hold stay valid, no new buffer can come from it.
//
// Runs `make` (which creates one provider of the platform's default shared memory) so that no other
// provider is made meanwhile, and returns what it made with the name ("/<id>.zenoh") of the one
// segment it added, or an empty name when that is not known for certain.
std::pair<ShmProviderPtr, std::string> make_claimed_provider(const std::function<ShmProviderPtr()>& make);
// Unlinks a claimed segment (once; a segment gone already is no error).
void unlink_claimed_segment(const std::string& name) noexcept;
// The claimed segments whose providers are alive now.
std::vector<std::string> claimed_segments();
// Unlinks every claimed segment still alive, for a process about to exit.
void unlink_claimed_segments() noexcept;

}  // namespace vorn::zenoh
