// Stream publishers: plain bytes, and shared-memory envelopes.

#include "vorn/zenoh.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "zenoh_internal.hpp"

namespace vorn {

using namespace detail;

// Sends payloads on one key through a declared Zenoh publisher, either as plain bytes or as
// envelopes placed in a shared-memory pool. Constructors declare the publisher, and each publish
// copies the shared handles under the mutex, then puts with the mutex released, so a slow put
// never holds up close. Close changes the state under the same mutex before it undeclares, which
// leaves a single caller to do the teardown.
struct ZenohStreamPublisher::State {
  std::mutex mutex;
  zenoh::PublisherPtr publisher;
  bool closed = false;
  std::string key_expr;
};

ZenohStreamPublisher::ZenohStreamPublisher(zenoh::SessionPtr session, const std::string& key_expr,
                                           zenoh::CongestionControl congestion_control,
                                           std::optional<zenoh::Priority> priority, bool express)
    : state_(std::make_shared<State>()) {
  state_->key_expr = key_expr;
  state_->publisher =
      session->declare_publisher(key_expr, {Encoding::application_protobuf(), congestion_control, priority, express});
}

void ZenohStreamPublisher::publish(const ByteView& payload) {
  zenoh::PublisherPtr publisher;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) throw ZenohBindingError("Zenoh Stream publisher is closed");
    // This copy keeps the publisher object alive if close empties the member before the put. It
    // does not stop close from undeclaring it, and an error from such a put reaches the caller
    // unchanged.
    publisher = state_->publisher;
  }
  publisher->put(IntoZBytes(payload));
}

void ZenohStreamPublisher::close() {
  zenoh::PublisherPtr publisher;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    publisher = std::move(state_->publisher);
  }
  if (publisher) let_go("the publisher on " + quoted(state_->key_expr), [&] { publisher->undeclare(); });
}

struct ZenohShmStreamPublisher::State {
  // Pool and publisher stay set through open and closing; they are emptied in the same locked
  // block that sets closed.
  enum class Phase { open, closing, closed };
  std::mutex mutex;
  std::shared_ptr<ZenohShmPool> pool;
  zenoh::PublisherPtr publisher;
  Phase phase = Phase::open;
  std::string key_expr;
  std::weak_ptr<zenoh::Session> session;  // not kept alive: only asked whether it was closed
};

ZenohShmStreamPublisher::ZenohShmStreamPublisher(zenoh::SessionPtr session, const std::string& key_expr,
                                                 const ZenohShmStreamProfile& profile)
    : state_(std::make_shared<State>()) {
  state_->key_expr = key_expr;
  state_->session = session;
  state_->pool = std::make_shared<ZenohShmPool>(profile.pool_size_bytes(), session->library());
  try {
    state_->publisher = session->declare_publisher(
        key_expr, {Encoding::application_octet_stream(), zenoh::CongestionControl::drop});
  } catch (...) {
    // No caller can close an object whose constructor threw, so the pool is closed here.
    state_->pool->close();
    throw;
  }
}

void ZenohShmStreamPublisher::publish(const codec::EncodedSharedMemoryEnvelope& envelope) {
  std::shared_ptr<ZenohShmPool> pool;
  zenoh::PublisherPtr publisher;
  {
    std::lock_guard lock(state_->mutex);
    // Closing is let through because both handles are still set; a put that then fails is handled
    // below.
    if (state_->phase == State::Phase::closed) throw ZenohBindingError("Zenoh SHM Stream publisher is closed");
    pool = state_->pool;
    publisher = state_->publisher;
  }
  IntoZBytes payload = pool->payload(envelope);
  try {
    publisher->put(std::move(payload), {std::nullopt, IntoZBytes(own_bytes(envelope.metadata))});
  } catch (const zenoh::ZError& e) {
    // Closed under the put, the publisher or its session (the Node's close): the publisher's own words.
    bool closed = false;
    {
      std::lock_guard lock(state_->mutex);
      // Closing counts as closed here: a put that began while open can fail because close has
      // since undeclared the publisher.
      closed = state_->phase != State::Phase::open;
    }
    refuse_put(e, closed, state_->session, "Zenoh SHM Stream publisher is closed");
  }
}

void ZenohShmStreamPublisher::close() {
  zenoh::PublisherPtr publisher;
  {
    std::lock_guard lock(state_->mutex);
    // A second caller returns at once, possibly before the first has closed the pool.
    if (state_->phase != State::Phase::open) return;
    state_->phase = State::Phase::closing;
    // Copied, not moved, since a publish during closing still reads the member.
    publisher = state_->publisher;
  }
  // Released all the same when undeclaring fails: nothing could undeclare it later.
  let_go("the shared-memory publisher on " + quoted(state_->key_expr), [&] { publisher->undeclare(); });
  std::shared_ptr<ZenohShmPool> pool;
  {
    std::lock_guard lock(state_->mutex);
    state_->phase = State::Phase::closed;
    pool = std::move(state_->pool);
    state_->publisher.reset();
  }
  // Drops this call's reference before the pool closes; a publish in flight may still hold its
  // own.
  publisher.reset();
  pool->close();
}

}  // namespace vorn
