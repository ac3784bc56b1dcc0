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

namespace {

// Why `size` bytes could not be had, and what to do: a message larger than the pool never fits; one
// that would fit finds the pool taken by what is still held.
std::string allocation_failure(std::size_t size, std::size_t bound) {
  const std::string head = "failed to allocate " + std::to_string(size) + " bytes from the bounded Zenoh SHM pool: ";
  if (size > bound)
    return head + "the pool holds only " + std::to_string(bound) +
           " bytes, so this message never fits; bind the port with a shared_memory_pool_size_bytes of at least " +
           std::to_string(size) + ", and room for the messages in flight";
  return head + "all " + std::to_string(bound) +
         " bytes of the pool are taken by earlier messages and loans that are still held (a receiver holds a "
         "message while any image or audio value decoded from it lives); let go of them sooner, or bind the "
         "port with a larger shared_memory_pool_size_bytes";
}

// A new buffer of `size` bytes from `provider`, bounded by the pool's own size.
zenoh::ShmMutPtr allocated(const zenoh::ShmProviderPtr& provider, std::size_t size, std::size_t bound) {
  if (size > bound) throw ZenohShmAllocationError(allocation_failure(size, bound));
  if (size >= kReclaimFirstBytes) {
    try {
      provider->garbage_collect();
    } catch (const zenoh::ZError&) {
      // Only a head start: the allocation below reclaims again when it fails, and reports then.
    }
  }
  try {
    return provider->alloc(size, zenoh::AllocPolicy::garbage_collect);
  } catch (const zenoh::ZError&) {
    // The pool is bounded: reclaim what receivers let go of and try once more.
    try {
      provider->garbage_collect();
      provider->defragment();
      return provider->alloc(size, zenoh::AllocPolicy::garbage_collect);
    } catch (const zenoh::ZError&) {
      // Zenoh's own text ("out of memory", "Alloc(OutOfMemory)") stays in the cause.
      throw ZenohShmAllocationError(allocation_failure(size, bound), std::current_exception());
    }
  }
}

// What keeps a loan's memory: the bytes it is sent as, and the pool that lent it.
struct ShmLoan {
  std::weak_ptr<const void> pool;
  zenoh::ZBytesPtr bytes;
};

struct ShmLoanRelease {
  void operator()(const ShmLoan* loan) const noexcept { delete loan; }
};

const ShmLoan* shm_loan_of(const MediaBufferPtr& buffer) noexcept {
  if (!buffer) return nullptr;
  const Owner& owner = buffer->owner();
  return std::get_deleter<ShmLoanRelease>(owner) != nullptr ? static_cast<const ShmLoan*>(owner.get()) : nullptr;
}

}  // namespace

zenoh::ShmProviderPtr ZenohShmPool::open_provider() const {
  zenoh::ShmProviderPtr provider;
  {
    std::lock_guard lock(state_->mutex);
    provider = state_->provider;
  }
  if (!provider) throw ZenohShmProviderError("Zenoh SHM provider is closed");
  return provider;
}

zenoh::ShmMutPtr ZenohShmPool::allocate(const codec::EncodedSharedMemoryEnvelope& envelope) {
  zenoh::ShmProviderPtr provider = open_provider();
  if (!envelope.buffer) throw TypeError("expected a MediaBuffer");
  zenoh::ShmMutPtr allocation = allocated(provider, envelope.buffer->byte_size(), state_->bound);
  allocation->write(envelope.buffer);
  return allocation;
}

LoanedBuffer ZenohShmPool::loan(std::size_t size) {
  zenoh::ShmProviderPtr provider = open_provider();
  if (size == 0) return loan_in_memory(0);  // nothing to send in place
  zenoh::ShmMutPtr allocation = allocated(provider, size, state_->bound);
  std::uint8_t* data = allocation->data();
  // Sent as it is only when it is exactly the loan: a longer buffer would carry bytes nobody wrote.
  if (data == nullptr || allocation->len() != size) return provider->ordinary_loan(size);
  zenoh::ZBytesPtr bytes;
  try {
    bytes = allocation->share();
  } catch (const zenoh::ZError& e) {
    throw ZenohShmAllocationError("failed to lend " + std::to_string(size) +
                                      " bytes of the Zenoh SHM pool: " + e.message(),
                                  std::current_exception());
  }
  if (!bytes) return provider->ordinary_loan(size);
  auto* memory = reinterpret_cast<std::byte*>(data);
  Owner owner(new ShmLoan{std::weak_ptr<const void>(state_), std::move(bytes)}, ShmLoanRelease{});
  return {MediaBuffer::over(ByteView{memory, size, std::move(owner)}), std::span<std::byte>(memory, size)};
}

zenoh::IntoZBytes ZenohShmPool::payload(const codec::EncodedSharedMemoryEnvelope& envelope) {
  if (const ShmLoan* loan = shm_loan_of(envelope.buffer); loan != nullptr && loan->pool.lock() == state_) {
    open_provider();  // a closed pool sends nothing, its loans included
    return zenoh::IntoZBytes(loan->bytes);
  }
  return zenoh::IntoZBytes(allocate(envelope));
}

void ZenohShmPool::close() {
  zenoh::ShmProviderPtr provider;
  std::lock_guard lock(state_->mutex);
  provider = std::move(state_->provider);
}

}  // namespace vorn
