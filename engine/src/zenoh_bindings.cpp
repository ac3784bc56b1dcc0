// Port bindings over Zenoh: stream outputs and inputs, request clients and servers.

#include "vorn/zenoh.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "zenoh_internal.hpp"

namespace vorn {

using namespace detail;

// ---- stream port bindings ----

struct SequenceGapCounter::State {
  // Guards last and count together, since observe() and count() may run on different threads.
  mutable std::mutex mutex;
  // Highest sequence number seen so far. It stays empty until the first message, so joining a
  // stream at number 500 does not count 500 losses.
  std::optional<std::uint64_t> last;
  std::uint64_t count = 0;
};

// The counter is a handle on shared state: the copies that the callback bindings capture add to
// the same count that the binding's own member reports.
SequenceGapCounter::SequenceGapCounter() : state_(std::make_shared<State>()) {}

// The first number only sets the baseline, and a higher one adds the numbers it skipped. After 5,
// a 9 adds 9 - 5 - 1 = 3, for 6, 7 and 8. An equal or lower number changes nothing, so a late
// arrival does not take back a gap already counted.
void SequenceGapCounter::observe(std::uint64_t sequence) {
  std::lock_guard lock(state_->mutex);
  if (!state_->last) {
    state_->last = sequence;
  } else if (sequence > *state_->last) {
    // The branch condition keeps this unsigned subtraction from wrapping; consecutive numbers add
    // 0.
    state_->count += sequence - *state_->last - 1;
    state_->last = sequence;
  }
}

std::uint64_t SequenceGapCounter::count() const {
  std::lock_guard lock(state_->mutex);
  return state_->count;
}

// The mutex guards publisher and closed, which close() changes together. The key expression and
// the session are set in the constructor and only read afterwards.
struct ZenohStreamOutputBinding::State {
  std::mutex mutex;
  zenoh::PublisherPtr publisher;
  bool closed = false;
  std::string key_expr;
  std::weak_ptr<zenoh::Session> session;  // not kept alive: only asked whether it was closed
};

ZenohStreamOutputBinding::ZenohStreamOutputBinding(zenoh::SessionPtr session, const std::string& key_expr,
                                                   TransportMode mode,
                                                   std::optional<std::int64_t> shared_memory_pool_size_bytes)
    : codec_(mode, shared_memory_pool_size_bytes, session->library()), state_(std::make_shared<State>()) {
  state_->key_expr = key_expr;
  state_->session = session;
  try {
    // The plain form's encoding is the publisher's, so that its puts name none.
    state_->publisher =
        session->declare_publisher(key_expr, {Encoding::application_protobuf(), zenoh::CongestionControl::drop});
  } catch (...) {
    // No destructor of this class runs when its constructor throws, so the codec is closed by hand
    // before the error goes on.
    codec_.close();
    throw;
  }
}

// Encodes outside the lock, takes the publisher under it and puts outside it again. Encoding comes
// first, so a message that cannot be encoded reports that error even on a closed binding.
void ZenohStreamOutputBinding::publish(const Message& message) {
  // The plain form is written into one buffer per thread, which a put copies from (bytes lent without
  // an owner are copied at the call); a large one is handed over instead, so that it is copied once.
  constexpr std::size_t kLent = std::size_t{64} << 10;
  thread_local std::string plain;
  std::optional<QueryPayload> packed;
  // A false return means the message has no plain form. It then travels packed, with an encoding
  // and attachment that override the publisher's defaults.
  if (!codec_.encode_plain(message, plain)) packed.emplace(codec_.encode_message(message));
  zenoh::PublisherPtr publisher;
  {
    // Copying the pointer under the lock keeps the publisher alive through the put, while close()
    // need not wait for a slow put to release the mutex.
    std::lock_guard lock(state_->mutex);
    if (state_->closed) throw ZenohBindingError("Zenoh Stream output binding is closed");
    publisher = state_->publisher;
  }
  try {
    if (packed) return publisher->put(packed->payload, {packed->encoding, into(packed->attachment)});
    // The limit is exclusive: 65536 bytes are still lent and copied, 65537 are moved out of the
    // thread's buffer.
    if (plain.size() > kLent) return publisher->put(IntoZBytes(std::move(plain)));
    publisher->put(ByteView{reinterpret_cast<const std::byte*>(plain.data()), plain.size(), nullptr});
  } catch (const zenoh::ZError& e) {
    // Closed under the put, the binding or its session (the Node's close): the binding's own words.
    bool closed = false;
    {
      // Read again because close() may have run since the check above; the error is then worded by
      // what is true now.
      std::lock_guard lock(state_->mutex);
      closed = state_->closed;
    }
    refuse_put(e, closed, state_->session, "Zenoh Stream output binding is closed");
  }
}

// Lends from the codec's pool when it has one, and otherwise falls back on the base class's
// buffer.
LoanedBuffer ZenohStreamOutputBinding::loan_buffer(std::size_t size) {
  if (const auto& pool = codec_.pool()) return pool->loan(size);
  return StreamOutputBinding::loan_buffer(size);
}

// The first call takes the publisher out under the lock and later calls return at once. Since
// closed is set in the same step, publish() never picks up the emptied pointer.
void ZenohStreamOutputBinding::close() {
  zenoh::PublisherPtr publisher;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    publisher = std::move(state_->publisher);
  }
  // Undeclared outside the lock, so that a publish() running meanwhile can still take the mutex
  // and see the closed flag.
  if (publisher) let_go("the publisher on " + quoted(state_->key_expr), [&] { publisher->undeclare(); });
  publisher.reset();
  codec_.close();
}

ZenohPolledInputBinding::ZenohPolledInputBinding(zenoh::SessionPtr session, std::string key_expr, TransportMode mode)
    : subscriber_(std::move(session), std::move(key_expr)), mode_(resolved_transport(mode)) {}

void ZenohPolledInputBinding::start(const ReceiveBufferPolicy& policy) { subscriber_.start(policy.capacity()); }

// Returns nothing when no sample is waiting. A sample that fails to decode throws before the
// counter sees it, so it shows up later as a gap: 4, an undecodable 5, then 6 counts one.
std::optional<Message> ZenohPolledInputBinding::try_receive() {
  SamplePtr sample = subscriber_.try_receive_sample();
  if (!sample) return std::nullopt;
  Message message = decode_data_message(*sample, mode_);
  gaps_.observe(message.sequence);
  return message;
}

ZenohCallbackInputBinding::ZenohCallbackInputBinding(zenoh::SessionPtr session, std::string key_expr,
                                                     DispatchFailureReporter failure_reporter, TransportMode mode)
    : subscriber_(std::move(session), std::move(key_expr)),
      mode_(resolved_transport(mode)),
      failure_reporter_(std::move(failure_reporter)) {}

namespace {

// An empty receiver is refused when a message is delivered, not at start(); the error leaves
// through the subscriber's callback.
void deliver(const MessageReceiver& receiver, const Message& message) {
  if (!receiver) throw ZenohBindingError("Zenoh SHM callback receiver is not configured");
  receiver(message);
}

}  // namespace

// The callback captures the mode, the receiver and a counter handle rather than this, so it does
// not touch the binding object. The message is observed before delivery, so a receiver that throws
// leaves no false gap.
void ZenohCallbackInputBinding::start(MessageReceiver receiver, const ReceiveBufferPolicy& policy) {
  subscriber_.start_samples(
      [gaps = gaps_, mode = mode_, receiver = std::move(receiver)](const SamplePtr& sample) mutable {
        Message message = decode_data_message(*sample, mode);
        gaps.observe(message.sequence);
        deliver(receiver, message);
      },
      policy.capacity(), failure_reporter_);
}

void ZenohStreamObserver::start(MessageReceiver receiver, const ReceiveBufferPolicy& policy) {
  subscriber_.start_samples(
      [gaps = gaps_, receiver = std::move(receiver)](const SamplePtr& sample) mutable {
        // Network mode reads both forms wherever Zenoh put their bytes, so it observes either mode.
        Message message = decode_data_message(*sample, TransportMode::zenoh_network);
        gaps.observe(message.sequence);
        deliver(receiver, message);
      },
      policy.capacity(), failure_reporter_);
}

ZenohShmStreamOutputBinding::ZenohShmStreamOutputBinding(zenoh::SessionPtr session, const std::string& key_expr,
                                                         const ZenohShmStreamProfile& profile)
    : publisher_(std::move(session), key_expr, profile) {}

// Encodes to the shared-memory envelope first, so an encoding error is raised before the publisher
// is involved.
void ZenohShmStreamOutputBinding::publish(const Message& message) {
  publisher_.publish(codec::encode_shared_memory_message(message));
}

ZenohShmPolledInputBinding::ZenohShmPolledInputBinding(zenoh::SessionPtr session, std::string key_expr)
    : subscriber_(std::move(session), std::move(key_expr)) {}

void ZenohShmPolledInputBinding::start(const ReceiveBufferPolicy& policy) { subscriber_.start(policy.capacity()); }

// Same order as the other polled input: decode, then observe, so only decoded messages move the
// counter.
std::optional<Message> ZenohShmPolledInputBinding::try_receive() {
  auto envelope = subscriber_.try_receive();
  if (!envelope) return std::nullopt;
  Message message = codec::decode_shared_memory_message(*envelope);
  gaps_.observe(message.sequence);
  return message;
}

ZenohShmCallbackInputBinding::ZenohShmCallbackInputBinding(zenoh::SessionPtr session, std::string key_expr,
                                                           DispatchFailureReporter failure_reporter)
    : subscriber_(std::move(session), std::move(key_expr)), failure_reporter_(std::move(failure_reporter)) {}

void ZenohShmCallbackInputBinding::start(MessageReceiver receiver, const ReceiveBufferPolicy& policy) {
  subscriber_.start(
      [gaps = gaps_, receiver = std::move(receiver)](const codec::EncodedSharedMemoryEnvelope& envelope) mutable {
        Message message = codec::decode_shared_memory_message(envelope);
        gaps.observe(message.sequence);
        deliver(receiver, message);
      },
      policy.capacity(), failure_reporter_);
}

// ---- request port bindings ----

ZenohRequestClientBinding::ZenohRequestClientBinding(zenoh::SessionPtr session, std::string key_expr,
                                                     TransportMode request_transport,
                                                     TransportMode response_transport,
                                                     std::optional<std::int64_t> shared_memory_pool_size_bytes)
    : query_client_(session, std::move(key_expr)),
      response_transport_(resolved_transport(response_transport)),
      encoder_(request_transport, shared_memory_pool_size_bytes, session->library()) {}

// A null payload is sent as an empty one. Encoding, the query and decoding share one try block, so
// a query error from any of them is translated below.
PayloadPtr ZenohRequestClientBinding::request(const PayloadPtr& payload, std::optional<double> timeout_s) {
  try {
    static const Payload empty;
    QueryPayload wire = encoder_.encode(payload ? *payload : empty);
    SamplePtr reply = query_client_.request_sample(wire, timeout_s);
    return std::make_shared<const Payload>(decode_data_payload(*reply, response_transport_));
  } catch (const ZenohRemoteQueryError& e) {
    // Handlers are tried in order, so the remote failure is matched before the general one. The
    // caught exception is passed along as the cause.
    throw ZenohRemoteRequestError(e.message(), std::current_exception());
  } catch (const ZenohQueryError& e) {
    throw ZenohRequestError(e.message(), std::current_exception());
  }
}

// A failure to close the query client is held back until the encoder is closed too, and only then
// rethrown.
void ZenohRequestClientBinding::close() {
  std::exception_ptr failure = attempt([&] {
    query_client_.close();
  });
  encoder_.close();
  if (failure) std::rethrow_exception(failure);
}

ZenohRequestServerDispatcher::ZenohRequestServerDispatcher(zenoh::SessionPtr session, std::string key_prefix,
                                                           std::int64_t capacity)
    : queryable_(ZenohQueryableDispatcher::make(std::move(session), std::move(key_prefix), capacity)) {}

// Bindings made here share the one queryable dispatcher and its capacity, while each has its own
// transports and pool size.
std::shared_ptr<ZenohRequestServerBinding> ZenohRequestServerDispatcher::binding(
    const std::string& port_name, TransportMode request_transport, TransportMode response_transport,
    std::optional<std::int64_t> shared_memory_pool_size_bytes) {
  return std::make_shared<ZenohRequestServerBinding>(queryable_->binding(port_name), request_transport,
                                                     response_transport, shared_memory_pool_size_bytes);
}

// The encoder's initializer reads queryable_, so that member must stay declared before encoder_ in
// the class; members are initialized in declaration order.
ZenohRequestServerBinding::ZenohRequestServerBinding(std::shared_ptr<ZenohQueryableBinding> queryable,
                                                     TransportMode request_transport,
                                                     TransportMode response_transport,
                                                     std::optional<std::int64_t> shared_memory_pool_size_bytes)
    : queryable_(std::move(queryable)),
      request_transport_(resolved_transport(request_transport)),
      encoder_(response_transport, shared_memory_pool_size_bytes, queryable_->dispatcher()->library()) {}

// The handler captures the mode, encoder and receiver by value and not this. It decodes the
// request, calls the receiver and encodes the answer, with a null reply sent as an empty payload.
void ZenohRequestServerBinding::start(RequestReceiver receiver) {
  queryable_->start_query([mode = request_transport_, encoder = encoder_,
                           receiver = std::move(receiver)](const zenoh::QueryPtr& query) -> QueryPayload {
    auto request = std::make_shared<const Payload>(decode_data_payload(*query, mode));
    if (!receiver) throw ZenohBindingError("Zenoh Queryable receiver is not configured");
    PayloadPtr reply = receiver(request);
    static const Payload empty;
    return encoder.encode(reply ? *reply : empty);
  });
}

// The queryable closes before the encoder that its handler uses; as in the client, its failure is
// rethrown only after both steps.
void ZenohRequestServerBinding::close() {
  std::exception_ptr failure = attempt([&] {
    queryable_->close();
  });
  encoder_.close();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vorn
