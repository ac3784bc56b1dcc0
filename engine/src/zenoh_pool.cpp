// The bounded shared-memory pool that shared-memory publishers allocate from.

#include "vorn/zenoh.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "zenoh_internal.hpp"

namespace vorn {

using namespace detail;

void validate_shm_pool_size(std::int64_t pool_size_bytes) {
  if (pool_size_bytes <= 0) throw ValueError("Zenoh SHM pool_size_bytes must be a positive integer");
}

ZenohShmStreamProfile::ZenohShmStreamProfile(std::int64_t pool_size_bytes) : pool_size_bytes_(pool_size_bytes) {
  validate_shm_pool_size(pool_size_bytes);
}

struct ZenohShmPool::State {
  std::mutex mutex;
  zenoh::ShmProviderPtr provider;
  std::size_t bound = 0;  // the size asked for; the provider may be larger
};

namespace {
// Zenoh's default backend refuses pools below about 2 KB; smaller pools are backed by this much
// and bounded by the pool itself.
constexpr std::size_t kMinimumProviderBytes = 4096;
// From this size on, chunks that receivers let go of are reclaimed before each allocation, so that a
// large buffer reuses memory that was just written and is still in the cache instead of marching
// through the whole pool (the copy into it takes about twice as long then). The reclaiming walks the
// chunks in use, which costs nothing next to a copy of this size.
constexpr std::size_t kReclaimFirstBytes = 1 << 20;
}  // namespace

ZenohShmPool::ZenohShmPool(std::int64_t pool_size_bytes, std::shared_ptr<zenoh::Library> library)
    : state_(std::make_shared<State>()) {
  validate_shm_pool_size(pool_size_bytes);
  if (!library) library = zenoh::library();
  state_->bound = static_cast<std::size_t>(pool_size_bytes);
  try {
    state_->provider = library->default_shm_provider(std::max(state_->bound, kMinimumProviderBytes));
  } catch (const zenoh::ZError& e) {
    throw ZenohShmProviderError(
        "failed to create " + std::to_string(pool_size_bytes) + "-byte Zenoh SHM pool: " + e.message(),
        std::current_exception());
  }
}

zenoh::ShmMutPtr ZenohShmPool::allocate(const codec::EncodedSharedMemoryEnvelope& envelope) {
  zenoh::ShmProviderPtr provider;
  {
    std::lock_guard lock(state_->mutex);
    provider = state_->provider;
  }
  if (!provider) throw ZenohShmProviderError("Zenoh SHM provider is closed");
  if (!envelope.buffer) throw TypeError("expected a MediaBuffer");
  const std::size_t size = envelope.buffer->byte_size();
  if (size > state_->bound)
    throw ZenohShmAllocationError("failed to allocate " + std::to_string(size) +
                                  " bytes from the bounded Zenoh SHM pool: out of memory");
  zenoh::ShmMutPtr allocation;
  if (size >= kReclaimFirstBytes) {
    try {
      provider->garbage_collect();
    } catch (const zenoh::ZError&) {
      // Only a head start: the allocation below reclaims again when it fails, and reports then.
    }
  }
  try {
    allocation = provider->alloc(size, zenoh::AllocPolicy::garbage_collect);
  } catch (const zenoh::ZError&) {
    // The pool is bounded: reclaim what receivers let go of and try once more.
    try {
      provider->garbage_collect();
      provider->defragment();
      allocation = provider->alloc(size, zenoh::AllocPolicy::garbage_collect);
    } catch (const zenoh::ZError& e) {
      throw ZenohShmAllocationError("failed to allocate " + std::to_string(size) +
                                        " bytes from the bounded Zenoh SHM pool: " + e.message(),
                                    std::current_exception());
    }
  }
  allocation->write(envelope.buffer);
  return allocation;
}

void ZenohShmPool::close() {
  zenoh::ShmProviderPtr provider;
  std::lock_guard lock(state_->mutex);
  provider = std::move(state_->provider);
}

}  // namespace vorn
