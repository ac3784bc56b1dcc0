/*
 * Finds out whether two peers can really exchange shared memory, by sending a random nonce in a
 * shared-memory buffer and having it echoed back. One object plays both roles: check() asks a peer
 * as a client, and reply() answers queries that arrive on the binding set up by start(). Each side
 * tests the storage of what it received, so a positive result covers both directions. Both roles
 * draw their pools from pools_, guarded by pool_mutex_ and emptied by close().
 */
#include "vorn/zenoh_probe.hpp"

#include <chrono>
#include <random>

#include "vorn/error.hpp"
#include "vorn/error_info.hpp"

namespace vorn {

namespace wire = control::wire;

namespace {

std::string random_nonce() {
  std::random_device source;  // the system's cryptographic source on the supported platforms
  std::string nonce(ZenohSharedMemoryProbe::kNonceSize, '\0');
  for (std::size_t i = 0; i < nonce.size(); i += 4) {
    const unsigned int word = source();
    // Each random word fills four bytes, lowest byte first; the bound on i + j cuts the last word
    // short if the size is not a multiple of 4.
    for (std::size_t j = 0; j < 4 && i + j < nonce.size(); ++j) nonce[i + j] = static_cast<char>((word >> (8 * j)) & 0xFF);
  }
  return nonce;
}

// The metadata stays empty because ZenohShmPool::allocate reads only the buffer.
codec::EncodedSharedMemoryEnvelope envelope_of(const std::string& bytes) {
  return {std::string(), MediaBuffer::over(own_bytes(bytes))};
}

// Negative once the deadline has passed, so callers must clamp or test the result.
double seconds_until(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
}

}  // namespace

ZenohSharedMemoryProbe::ZenohSharedMemoryProbe(zenoh::SessionPtr session, const std::string& node_key_prefix)
    : session_(session),
      dispatcher_(ZenohQueryableDispatcher::make(std::move(session), node_key_prefix + "/transport", 8)),
      binding_(dispatcher_->binding("probe")) {}

ZenohSharedMemoryProbe::~ZenohSharedMemoryProbe() {
  try {
    close();  // the endpoint refers to this probe
  } catch (...) {
  }
}

void ZenohSharedMemoryProbe::start() {
  // The endpoint holds the probe weakly: the control server owns the probe.
  ZenohSharedMemoryProbe* self = this;
  binding_->start_query([self](const zenoh::QueryPtr& query) { return self->reply(query); });
}

void ZenohSharedMemoryProbe::close() {
  binding_->close();
  std::vector<std::pair<std::int64_t, std::shared_ptr<ZenohShmPool>>> pools;
  {
    // The list is emptied under the lock but the pools are closed after it is released, so
    // pool_mutex_ is not held during provider teardown.
    std::lock_guard lock(pool_mutex_);
    pools.swap(pools_);
  }
  for (auto& [size, pool] : pools) pool->close();
}

std::shared_ptr<ZenohShmPool> ZenohSharedMemoryProbe::pool(std::int64_t size) {
  // Sizes above the cap share one pool. A size of zero or less makes the ZenohShmPool constructor
  // throw, which leaves pools_ unchanged.
  const std::int64_t key = std::min(size, kPoolSizeCap);
  std::lock_guard lock(pool_mutex_);
  for (auto& [k, pool] : pools_)
    if (k == key) return pool;
  // Created with the lock still held, so two threads asking for the same size cannot each build a
  // pool.
  auto created = std::make_shared<ZenohShmPool>(key, session_->library());
  pools_.emplace_back(key, created);
  return created;
}

control::SharedMemoryAvailability ZenohSharedMemoryProbe::check(const std::string& peer_key_prefix,
                                                                std::int64_t pool_size_bytes, double timeout_s) {
  // Written as a negated comparison so that NaN is refused too.
  if (peer_key_prefix.empty() || peer_key_prefix.back() == '/' || !(timeout_s > 0))
    throw ValueError("SHM probe requires a peer prefix and positive timeout");
  ZenohQueryClient client(session_, peer_key_prefix + "/transport/probe", kControlPriority, true);
  // A budget beyond what the clock counts is as good as none.
  const double budget = timeout_s < 1e9 ? timeout_s : 1e9;
  // The cap keeps the conversion in range: 1e9 seconds is 1e18 nanoseconds, below the 64-bit limit
  // of about 9.2e18.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(budget));
  control::SharedMemoryAvailability result;
  try {
    const auto shm_pool = pool(pool_size_bytes);
    const std::string nonce = random_nonce();
    wire::SharedMemoryProbe probe;
    probe.set_nonce(nonce);
    probe.set_pool_size_bytes(pool_size_bytes < 0 ? 0 : static_cast<std::uint64_t>(pool_size_bytes));
    // Allocating before the wait lets a local pool failure be reported without first waiting for
    // the peer.
    zenoh::ShmMutPtr request = shm_pool->allocate(envelope_of(nonce));
    // The wait gets at least 1 ms: with 0.2 s overrun, the -0.2 becomes 0.001, and the check below
    // then reports the timeout.
    client.wait_for_matching(std::max(0.001, seconds_until(deadline)));
    const double remaining = seconds_until(deadline);
    if (!(remaining > 0)) {
      result = {false, "SHM probe timed out before sending"};
    } else {
      QueryPayload payload{zenoh::IntoZBytes(request), zenoh::Encoding::application_octet_stream(),
                           own_bytes(control::serialize(probe))};
      const zenoh::SamplePtr sample = client.request_sample(payload, remaining);
      const zenoh::ZBytesPtr attachment = sample->attachment();
      const zenoh::ZBytesPtr reply = sample->payload();
      if (!attachment || !reply || reply->to_bytes().chars() != nonce) {
        result = {false, "Invalid SHM probe reply"};
      } else {
        wire::SharedMemoryProbeResult verdict;
        control::parse_message(verdict, attachment->to_bytes().chars(), "SharedMemoryProbeResult");
        // The request direction is judged first. If the peer got shared memory but could not
        // allocate its echo, the flag is true, the reply is ordinary bytes, and the peer's reason
        // is passed on.
        if (!verdict.request_shared_memory()) {
          result = {false, verdict.reason().empty() ? "Peer received ordinary bytes" : verdict.reason()};
        } else if (!reply->is_shm()) {
          result = {false, verdict.reason().empty() ? "SHM reply arrived as ordinary bytes" : verdict.reason()};
        } else {
          result = {true, "Both peers verified actual SHM buffers"};
        }
      }
    }
  } catch (...) {
    const ErrorInfo info = describe_current_error();
    // Errors not marked ordinary must reach the caller instead of becoming a negative result. A
    // failure of close() is swallowed so that the rethrow carries the original error.
    if (!info.ordinary) {
      try {
        client.close();
      } catch (...) {
      }
      throw;
    }
    result = {false, "SHM probe failed: " + info.type_name + ": " + info.text};
  }
  client.close();
  return result;
}

QueryPayload ZenohSharedMemoryProbe::reply(const zenoh::QueryPtr& query) {
  const zenoh::ZBytesPtr payload = query->payload();
  const zenoh::ZBytesPtr attachment = query->attachment();
  if (!payload || !attachment) throw ValueError("SHM probe is missing its payload or metadata");
  wire::SharedMemoryProbe probe;
  control::parse_message(probe, attachment->to_bytes().chars(), "SharedMemoryProbe");
  // The nonce travels in both payload and attachment, so comparing them shows that the payload
  // arrived intact.
  if (probe.nonce().size() != kNonceSize || payload->to_bytes().chars() != probe.nonce())
    throw ValueError("Invalid SHM probe nonce");
  wire::SharedMemoryProbeResult verdict;
  verdict.set_request_shared_memory(payload->is_shm());
  if (!payload->is_shm()) {
    verdict.set_reason("Peer received ordinary bytes; shared memory is inaccessible on this route");
    return {zenoh::IntoZBytes(probe.nonce()), zenoh::Encoding::application_octet_stream(),
            own_bytes(control::serialize(verdict))};
  }
  try {
    // A size beyond 64 signed bits is capped like any other large size.
    const std::uint64_t asked = probe.pool_size_bytes();
    // Compared while still unsigned: 2^63 cast to a signed type first would turn negative and slip
    // under the cap.
    const auto shm_pool = pool(asked > static_cast<std::uint64_t>(kPoolSizeCap) ? kPoolSizeCap
                                                                               : static_cast<std::int64_t>(asked));
    zenoh::ShmMutPtr echo = shm_pool->allocate(envelope_of(probe.nonce()));
    return {zenoh::IntoZBytes(echo), zenoh::Encoding::application_octet_stream(),
            own_bytes(control::serialize(verdict))};
  } catch (...) {
    const ErrorInfo info = describe_current_error();
    if (!info.ordinary) throw;
    // The request flag stays true here, since only the echo failed; the nonce still goes back, in
    // ordinary bytes, because the asker checks it before reading the verdict.
    verdict.set_reason("Peer cannot allocate a SHM pool: " + info.text);
    return {zenoh::IntoZBytes(probe.nonce()), zenoh::Encoding::application_octet_stream(),
            own_bytes(control::serialize(verdict))};
  }
}

}  // namespace vorn
