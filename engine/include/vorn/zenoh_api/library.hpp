// What the library makes without a session: shared-memory providers and cancellation tokens.
//
// The host installs its library once, before any Zenoh class of the kit is used (the Python face
// does so when vorn_node.zenoh loads); tests install fakes. Reading and replacing it is thread-safe.
#pragma once

#include <cstddef>
#include <memory>

#include "vorn/zenoh_api/cancellation.hpp"
#include "vorn/zenoh_api/shm_provider.hpp"

namespace vorn::zenoh {

class Library {
 public:
  virtual ~Library() = default;
  // A provider backed by the platform's default shared memory, of `size` bytes; ZError when it cannot
  // be made.
  virtual ShmProviderPtr default_shm_provider(std::size_t size) = 0;
  virtual CancellationTokenPtr cancellation_token() = 0;
};

// The installed library; vorn::RuntimeError "no Zenoh library is installed" before one is.
std::shared_ptr<Library> library();
// Installs `library`; null removes it.
void set_library(std::shared_ptr<Library> library);

}  // namespace vorn::zenoh
