// The engine's Zenoh interface (vorn/zenoh_api.hpp) over the kit's own build of the Zenoh library
// (the Rust `zenoh` crate behind the C ABI in vorn_zenoh.h): no interpreter on any path.
//
// Received payloads are read in place (a view on Zenoh's buffer or shared-memory segment, kept
// alive by whoever holds it); payloads to send are lent to Zenoh without a copy where their storage
// allows it; shared-memory buffers expose their memory (ShmMut::data) so that packed payloads are
// encoded straight into them. Channels (ring, FIFO, replies) are the kit's own queues filled by
// Zenoh's callbacks: a FIFO never blocks a Zenoh thread, a full one refuses what does not fit
// (a query then gets an error reply at once). Every failure of the library is a ZError with its
// text.
#pragma once

#include <memory>
#include <string>

#include "vorn/zenoh_api.hpp"

namespace vorn::zenoh::native {

// A session of the kit's own Zenoh. Thread-safe. Owned by whoever opened it: close ends every
// entity declared on it; dropping the last handle closes it too.
class NativeSession : public Session {
 public:
  // The session's Zenoh id, as Zenoh writes it.
  virtual std::string zid() const = 0;
  // Closes the session; a second call does nothing. Entities declared on it stop delivering and
  // their later calls fail with ZError.
  virtual void close() = 0;
  virtual bool is_closed() const = 0;
};
using NativeSessionPtr = std::shared_ptr<NativeSession>;

// Opens a session from a Zenoh JSON5 configuration text (empty: Zenoh's default configuration);
// ZError with Zenoh's text when the configuration does not parse or the session cannot open.
NativeSessionPtr open_session(const std::string& config_json5);

// Opens a session from `config`: its base, then each default where the base sets nothing, then each
// override set over it, then the session. A failure is a ZError whose text starts with what failed,
// then ": " and Zenoh's text: the base's origin (reading it, or opening a session from it), or the
// key of a default or override.
NativeSessionPtr open_session(const SessionConfig& config);

// The whole configuration open_session(config) would open a session from, as Zenoh writes it in
// JSON (private values left out); the same ZError as open_session where it cannot be built.
std::string resolved_config_json(const SessionConfig& config);

// The library of native sessions: shared-memory providers and cancellation tokens that native
// sessions can send and use.
std::shared_ptr<Library> library();

// Whether `session` is a native one.
bool is_native(const Session& session) noexcept;

}  // namespace vorn::zenoh::native
