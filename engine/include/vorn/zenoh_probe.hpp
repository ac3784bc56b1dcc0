// The shared-memory probe of a Node: answers other Nodes' probes on "<prefix>/transport/probe" and
// checks, end to end, whether shared memory reaches a peer Node.
//
// Shared memory counts as available only when both directions carried real shared-memory buffers
// and the 32-byte nonce came back intact. Pools are cached per size, capped at 4096 bytes, shared by
// both roles and closed with the probe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorn/control.hpp"
#include "vorn/zenoh.hpp"

namespace vorn {

class ZenohSharedMemoryProbe {
 public:
  static constexpr std::int64_t kPoolSizeCap = 4096;
  static constexpr std::size_t kNonceSize = 32;

  // Declares nothing.
  ZenohSharedMemoryProbe(zenoh::SessionPtr session, const std::string& node_key_prefix);
  ~ZenohSharedMemoryProbe();
  ZenohSharedMemoryProbe(const ZenohSharedMemoryProbe&) = delete;
  ZenohSharedMemoryProbe& operator=(const ZenohSharedMemoryProbe&) = delete;

  // Serves the probe endpoint on its own queryable (FIFO of 8) and daemon thread.
  void start();
  // Closes the endpoint (joining its thread), then every cached pool; a second call does nothing.
  void close();

  // ValueError "SHM probe requires a peer prefix and positive timeout"; every other failure is a
  // result with available false. Blocks for up to about `timeout_s`.
  control::SharedMemoryAvailability check(const std::string& peer_key_prefix, std::int64_t pool_size_bytes,
                                          double timeout_s);

  // The responder: the reply to one probe query. ValueError "SHM probe is missing its payload or
  // metadata", "Invalid SHM probe nonce"; ControlPlaneProtocolError for an attachment that does not parse.
  QueryPayload reply(const zenoh::QueryPtr& query);

  // The cached pool for min(size, 4096); a failed creation is not cached.
  std::shared_ptr<ZenohShmPool> pool(std::int64_t size);

 private:
  zenoh::SessionPtr session_;
  std::mutex pool_mutex_;
  std::vector<std::pair<std::int64_t, std::shared_ptr<ZenohShmPool>>> pools_;  // creation order
  std::shared_ptr<ZenohQueryableDispatcher> dispatcher_;
  std::shared_ptr<ZenohQueryableBinding> binding_;
};

}  // namespace vorn
