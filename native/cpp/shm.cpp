// The native library: shared-memory providers with writable buffers, and cancellation tokens.
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "native.hpp"

namespace vorn::zenoh::native {
namespace detail {

// Takes ownership of the handle and reads its length once, so write can compare sizes with len_
// without calling the library again.
NativeShmMut::NativeShmMut(vz_shm_mut* handle) noexcept : handle_(handle), len_(vz_shm_mut_len(handle)) {}

// A handle that take has passed on leaves null here, which the drop function accepts, so a sent
// buffer is not released twice.
NativeShmMut::~NativeShmMut() { vz_shm_mut_drop(handle_); }

void NativeShmMut::write(const MediaBufferPtr& source) {
  if (!source) throw ZError("a shared-memory buffer cannot be written from a null media buffer");
  std::lock_guard lock(mutex_);  // a send waits for the write to finish
  if (handle_ == nullptr) throw ZError("the shared-memory buffer has already been sent");
  const std::size_t size = source->byte_size();
  // With len_ 16, a 10-byte source fills the first 10 bytes and leaves the other 6 as they were; a
  // 17-byte one throws before anything is copied.
  if (size > len_) {
    throw ZError("cannot write " + std::to_string(size) + " bytes into a shared-memory buffer of " +
                 std::to_string(len_) + " bytes");
  }
  source->copy_into(std::span<std::byte>(reinterpret_cast<std::byte*>(vz_shm_mut_data(handle_)), size));
}

// The lock covers reading the pointer, not its later use: the address stays valid until the buffer
// is sent or dropped.
std::uint8_t* NativeShmMut::data() noexcept {
  std::lock_guard lock(mutex_);
  return handle_ == nullptr ? nullptr : vz_shm_mut_data(handle_);
}

ZBytesPtr NativeShmMut::share() {
  // The handle is taken out first because the conversion consumes it even when it fails. After a
  // failed share the buffer counts as sent.
  vz_shm_mut* handle = take();
  if (handle == nullptr) throw ZError("the shared-memory buffer has already been sent");
  vz_bytes* bytes = nullptr;
  check(vz_shm_mut_into_bytes(handle, &bytes));
  return NativeBytes::wrap(bytes);
}

// Swapping under the lock gives the handle to one caller; a second or concurrent one gets null.
vz_shm_mut* NativeShmMut::take() noexcept {
  std::lock_guard lock(mutex_);
  return std::exchange(handle_, nullptr);
}

NativeCancellationToken::NativeCancellationToken() : handle_(vz_cancellation_token_new()) {
  if (handle_ == nullptr) throw ZError(last_error());
}

namespace {

class NativeShmProvider final : public ShmProvider {
 public:
  explicit NativeShmProvider(vz_shm_provider* handle) noexcept : handle_(handle) {}
  ~NativeShmProvider() override {
    vz_shm_provider_drop(handle_);
    unlink_claimed_segment(segment_);
  }
  void claim(std::string segment) { segment_ = std::move(segment); }

  ShmMutPtr alloc(std::size_t size, AllocPolicy policy) override {
    vz_shm_mut* buffer = nullptr;
    check(vz_shm_alloc(handle_, size,
                       policy == AllocPolicy::garbage_collect ? VZ_ALLOC_GARBAGE_COLLECT : VZ_ALLOC_JUST, &buffer));
    // Guards the buffer while make_shared may throw; release follows once the new object owns it,
    // or both would drop it.
    Owned<vz_shm_mut, vz_shm_mut_drop> owned(buffer);
    auto made = std::make_shared<NativeShmMut>(buffer);
    owned.release();
    return made;
  }
  void garbage_collect() override { vz_shm_garbage_collect(handle_); }
  void defragment() override { vz_shm_defragment(handle_); }

 private:
  vz_shm_provider* handle_;
  std::string segment_;
};

class NativeLibrary final : public Library {
 public:
  ShmProviderPtr default_shm_provider(std::size_t size) override {
    auto [made, segment] = make_claimed_provider([size]() -> ShmProviderPtr {
      vz_shm_provider* provider = nullptr;
      check(vz_shm_provider_new(size, &provider));
      Owned<vz_shm_provider, vz_shm_provider_drop> owned(provider);
      auto created = std::make_shared<NativeShmProvider>(provider);
      owned.release();
      return created;
    });
    // The cast relies on getting back the object the lambda made. The segment name is known only
    // now, so it is set after construction.
    static_cast<NativeShmProvider&>(*made).claim(std::move(segment));
    return made;
  }
  CancellationTokenPtr cancellation_token() override { return std::make_shared<NativeCancellationToken>(); }
};

}  // namespace
}  // namespace detail

std::shared_ptr<Library> library() {
  // Built on the first call, with thread-safe initialisation by the language; later calls share
  // the same instance.
  static const std::shared_ptr<Library> native = std::make_shared<detail::NativeLibrary>();
  return native;
}

}  // namespace vorn::zenoh::native
