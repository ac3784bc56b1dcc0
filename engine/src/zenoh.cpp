#include "vorn/zenoh.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "vorn/error_info.hpp"
#include "vorn/log.hpp"
#include "vorn/thread.hpp"

namespace vorn {
namespace {

// Runs `step` and hands back what it threw, if anything; a thread the host ends still unwinds.
template <class Step>
std::exception_ptr attempt(Step&& step) {
  try {
    step();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

using zenoh::Encoding;
using zenoh::IntoZBytes;
using zenoh::SamplePtr;
using zenoh::ZBytesPtr;

const Logger& logger() {
  static const Logger* log = new Logger("vorn_node.zenoh");  // outlives every static user
  return *log;
}

std::optional<IntoZBytes> into(const std::optional<ByteView>& bytes) {
  if (!bytes) return std::nullopt;
  return IntoZBytes(*bytes);
}

// ---- received items ----

// What a sample and a query share: encoding (absent for a query without payload), payload and
// attachment (null when absent).
struct WireItem {
  std::optional<Encoding> encoding;
  ZBytesPtr payload;
  ZBytesPtr attachment;
};

WireItem wire_item(const zenoh::Sample& sample) {
  return {sample.encoding(), sample.payload(), sample.attachment()};
}

WireItem wire_item(const zenoh::Query& query) {
  return {query.encoding(), query.payload(), query.attachment()};
}

bool is(const std::optional<Encoding>& encoding, const Encoding& expected) {
  return encoding && *encoding == expected;
}

// A buffer over received bytes that copies them only when read, and holds `owner` (the bytes, or the
// whole sample) so that the storage (shared memory included) stays valid while the buffer lives.
MediaBufferPtr transport_buffer(const ZBytesPtr& payload, Owner owner) {
  const std::size_t size = payload->size();
  return MediaBuffer::from_storage(
      size,
      [payload, size](std::span<std::byte> destination) {
        ByteView bytes = payload->to_bytes();
        if (bytes.size != size || destination.size() != size)
          throw ValueError("received payload changed size from " + std::to_string(size) + " to " +
                           std::to_string(bytes.size) + " bytes");
        if (size) std::memcpy(destination.data(), bytes.data, size);
      },
      std::move(owner));
}

codec::EncodedSharedMemoryEnvelope open_packed(const WireItem& item, TransportMode mode) {
  if (!item.payload || !item.attachment || !is(item.encoding, Encoding::application_octet_stream()))
    throw ZenohShmProtocolError("Packed data requires a payload and protobuf metadata attachment");
  const bool in_shm = item.payload->is_shm();
  if (in_shm != (mode == TransportMode::zenoh_shared_memory)) {
    throw ZenohShmProtocolError("Expected " + std::string(to_string(mode)) + "; received shared_memory=" +
                                (in_shm ? "True" : "False") + "; transfer changes require rebinding");
  }
  if (item.attachment->is_shm()) throw ZenohShmProtocolError("Packed metadata must use ordinary bytes");
  return {std::string(item.attachment->to_bytes().chars()), transport_buffer(item.payload, item.payload)};
}

// The plain form is network mode's whatever storage it arrives in: a peer whose session has Zenoh's
// shared-memory transport optimisation on moves large payloads into shared memory by itself.
Payload decode_payload_item(const WireItem& item, TransportMode mode) {
  if (is(item.encoding, Encoding::application_protobuf())) {
    if (mode != TransportMode::zenoh_network || !item.payload || item.attachment)
      throw ZenohShmProtocolError("Unexpected protobuf payload for the fixed transfer mode");
    ByteView bytes = item.payload->to_bytes();
    Payload payload = codec::decode_payload(bytes.span());
    if (has_images(payload)) throw ZenohShmProtocolError("Image bytes must be outside the protobuf body");
    return payload;
  }
  return codec::decode_shared_memory_payload(open_packed(item, mode));
}

// ---- threads ----

// Runs an engine thread's body: no exception leaves it; one that ends it is logged.
template <class Body>
void run_thread(const std::string& name, Body&& body) {
  try {
    body();
  } catch (const HostShutdown&) {
    // the host is going away: end without a word
  } catch (abi::__forced_unwind&) {
    throw;  // a thread the host ends unwinds through here
  } catch (...) {
    logger().error("Zenoh thread %s stopped on an unexpected error: %s", name, std::current_exception());
  }
}

struct Event {
  std::mutex mutex;
  std::condition_variable cv;
  bool set = false;

  void notify() {
    {
      std::lock_guard lock(mutex);
      set = true;
    }
    cv.notify_all();
  }

  // `seconds` as check_timeout admits it; a deadline beyond the clock's range waits without one.
  bool wait_for(double seconds) {
    using clock = std::chrono::steady_clock;
    const auto limit = std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
    const auto now = clock::now();
    std::unique_lock lock(mutex);
    if (limit >= clock::time_point::max() - now) {
      cv.wait(lock, [this] { return set; });
      return true;
    }
    return cv.wait_until(lock, now + limit, [this] { return set; });
  }
};

// Threads that wait inside the library (for a sample or a query) must be out of it before the host
// goes away: a host that ends such a thread while it waits there can take the process down with it.
class ExitStop {
 public:
  virtual ~ExitStop() = default;
  // Undeclares what the thread waits on and waits up to `limit` for the thread to end.
  virtual void stop_at_exit(std::chrono::nanoseconds limit) noexcept = 0;
};

std::mutex& exit_stops_mutex() {
  static auto* m = new std::mutex();  // outlives every static user
  return *m;
}

std::vector<std::weak_ptr<ExitStop>>& exit_stops() {
  static auto* list = new std::vector<std::weak_ptr<ExitStop>>();
  return *list;
}

void register_exit_stop(std::weak_ptr<ExitStop> stop) {
  std::lock_guard lock(exit_stops_mutex());
  auto& list = exit_stops();
  std::erase_if(list, [](const std::weak_ptr<ExitStop>& w) { return w.expired(); });
  list.push_back(std::move(stop));
}

bool is_default_reporter(const DispatchFailureReporter& reporter) {
  using Fn = void (*)(const std::exception_ptr&);
  const Fn* target = reporter.target<Fn>();
  return target != nullptr && *target == &raise_dispatch_failure;
}

}  // namespace

// ---- callback shapes and records ----

void raise_dispatch_failure(const std::exception_ptr& error) { std::rethrow_exception(error); }

void stop_zenoh_threads(std::chrono::nanoseconds limit) noexcept {
  std::vector<std::shared_ptr<ExitStop>> live;
  {
    std::lock_guard lock(exit_stops_mutex());
    for (auto& weak : exit_stops())
      if (auto stop = weak.lock()) live.push_back(std::move(stop));
    exit_stops().clear();
  }
  for (auto& stop : live) stop->stop_at_exit(limit);
}

void validate_shm_pool_size(std::int64_t pool_size_bytes) {
  if (pool_size_bytes <= 0) throw ValueError("Zenoh SHM pool_size_bytes must be a positive integer");
}

ZenohShmStreamProfile::ZenohShmStreamProfile(std::int64_t pool_size_bytes) : pool_size_bytes_(pool_size_bytes) {
  validate_shm_pool_size(pool_size_bytes);
}

std::string utf8_with_replacement(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // One replacement for a bad lead byte, or for the longest valid start of a sequence (Python's rule).
    std::size_t valid = length == 0 ? 0 : 1;
    if (valid && i + 1 < n && s[i + 1] >= low && s[i + 1] <= high) {
      valid = 2;
      while (valid < length && i + valid < n && s[i + valid] >= 0x80 && s[i + valid] <= 0xBF) ++valid;
    }
    if (length != 0 && valid == length) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append(kReplacement);
      i += valid == 0 ? 1 : valid;
    }
  }
  return out;
}

// ---- shared-memory pool ----

struct ZenohShmPool::State {
  std::mutex mutex;
  zenoh::ShmProviderPtr provider;
  std::size_t bound = 0;  // the size asked for; the provider may be larger
};

namespace {
// Zenoh's default backend refuses pools below about 2 KB; smaller pools are backed by this much
// and bounded by the pool itself.
constexpr std::size_t kMinimumProviderBytes = 4096;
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

// ---- data codec ----

TransportMode resolved_transport(TransportMode mode) {
  if (mode == TransportMode::auto_) throw ValueError("Data bindings require a concrete transport mode");
  return mode;
}

bool has_images(const Payload& payload) {
  for (const auto& entry : payload)
    if (std::holds_alternative<ImagePtr>(entry.second)) return true;
  return false;
}

DataCodec::DataCodec(TransportMode mode, std::optional<std::int64_t> pool_size_bytes,
                     std::shared_ptr<zenoh::Library> library)
    : mode_(resolved_transport(mode)) {
  if (mode_ == TransportMode::zenoh_shared_memory) {
    if (!pool_size_bytes) throw ValueError("SHM output requires a pool size");
    pool_ = std::make_shared<ZenohShmPool>(*pool_size_bytes, std::move(library));
  }
}

QueryPayload DataCodec::encode_message(const Message& message) const {
  static const Payload empty;
  const Payload& payload = message.payload ? *message.payload : empty;
  if (mode_ == TransportMode::zenoh_network && !has_images(payload))
    return {IntoZBytes(codec::encode_message(message)), Encoding::application_protobuf(), std::nullopt};
  return pack(codec::encode_shared_memory_message(message));
}

QueryPayload DataCodec::encode(const Payload& payload) const {
  if (mode_ == TransportMode::zenoh_network && !has_images(payload))
    return {IntoZBytes(codec::encode_payload(payload)), Encoding::application_protobuf(), std::nullopt};
  return pack(codec::encode_shared_memory_payload(payload));
}

QueryPayload DataCodec::pack(const codec::EncodedSharedMemoryEnvelope& envelope) const {
  std::optional<IntoZBytes> payload;
  if (pool_) {
    payload.emplace(pool_->allocate(envelope));
  } else {
    // Ordinary bytes: the buffer goes as it is, copied at most once, by the library implementation.
    if (!envelope.buffer) throw TypeError("expected a MediaBuffer");
    payload.emplace(envelope.buffer);
  }
  return {std::move(*payload), Encoding::application_octet_stream(), own_bytes(envelope.metadata)};
}

void DataCodec::close() {
  if (pool_) pool_->close();
}

Message decode_data_message(const zenoh::Sample& sample, TransportMode mode) {
  if (sample.kind() != zenoh::SampleKind::put) throw ZenohBindingError("Data stream received a non-PUT sample");
  WireItem item = wire_item(sample);
  if (is(item.encoding, Encoding::application_protobuf())) {
    if (mode != TransportMode::zenoh_network || item.attachment)  // in shared memory too (see above)
      throw ZenohShmProtocolError("Unexpected protobuf message for the fixed transfer mode");
    ByteView bytes = item.payload ? item.payload->to_bytes() : ByteView{};
    Message message = codec::decode_message(bytes.span());
    if (message.payload && has_images(*message.payload))
      throw ZenohShmProtocolError("Image bytes must be outside the protobuf body");
    return message;
  }
  return codec::decode_shared_memory_message(open_packed(item, mode));
}

Payload decode_data_payload(const zenoh::Query& query, TransportMode mode) {
  return decode_payload_item(wire_item(query), mode);
}

Payload decode_data_payload(const zenoh::Sample& sample, TransportMode mode) {
  return decode_payload_item(wire_item(sample), mode);
}

codec::EncodedSharedMemoryEnvelope data_envelope(const zenoh::Sample& sample, TransportMode mode) {
  return open_packed(wire_item(sample), mode);
}

codec::EncodedSharedMemoryEnvelope data_envelope(const zenoh::Query& query, TransportMode mode) {
  return open_packed(wire_item(query), mode);
}

codec::EncodedSharedMemoryEnvelope shm_envelope(const SamplePtr& sample) {
  if (sample->kind() != zenoh::SampleKind::put)
    throw ZenohShmProtocolError("Zenoh SHM Stream received a non-PUT sample");
  const Encoding encoding = sample->encoding();
  if (encoding != Encoding::application_octet_stream())
    throw ZenohShmProtocolError("Zenoh SHM Stream expected application/octet-stream, received " +
                                encoding.to_string());
  ZBytesPtr attachment = sample->attachment();
  if (!attachment) throw ZenohShmProtocolError("Zenoh SHM Stream sample is missing protobuf metadata attachment");
  if (attachment->is_shm())
    throw ZenohShmProtocolError("Zenoh SHM Stream metadata attachment must not be shared memory");
  ZBytesPtr payload = sample->payload();
  if (!payload || !payload->is_shm())
    throw ZenohShmProtocolError("Zenoh SHM Stream requires a shared-memory payload; bytes fallback is disabled");
  return {std::string(attachment->to_bytes().chars()), transport_buffer(payload, sample)};
}

ByteView wire_payload(const zenoh::Sample& sample) {
  if (sample.kind() != zenoh::SampleKind::put) throw ZenohBindingError("Zenoh Stream received a non-PUT sample");
  const Encoding encoding = sample.encoding();
  if (encoding != Encoding::application_protobuf())
    throw ZenohBindingError("Zenoh Stream expected application/protobuf, received " + encoding.to_string());
  ZBytesPtr payload = sample.payload();
  return payload ? payload->to_bytes() : ByteView{};
}

// ---- stream publishers ----

struct ZenohStreamPublisher::State {
  std::mutex mutex;
  zenoh::PublisherPtr publisher;
  bool closed = false;
};

ZenohStreamPublisher::ZenohStreamPublisher(zenoh::SessionPtr session, const std::string& key_expr,
                                           zenoh::CongestionControl congestion_control)
    : state_(std::make_shared<State>()) {
  state_->publisher = session->declare_publisher(key_expr, {Encoding::application_protobuf(), congestion_control});
}

void ZenohStreamPublisher::publish(const ByteView& payload) {
  zenoh::PublisherPtr publisher;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) throw ZenohBindingError("Zenoh Stream publisher is closed");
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
  if (publisher) publisher->undeclare();
}

struct ZenohShmStreamPublisher::State {
  enum class Phase { open, closing, closed };
  std::mutex mutex;
  std::shared_ptr<ZenohShmPool> pool;
  zenoh::PublisherPtr publisher;
  Phase phase = Phase::open;
};

ZenohShmStreamPublisher::ZenohShmStreamPublisher(zenoh::SessionPtr session, const std::string& key_expr,
                                                 const ZenohShmStreamProfile& profile)
    : state_(std::make_shared<State>()) {
  state_->pool = std::make_shared<ZenohShmPool>(profile.pool_size_bytes(), session->library());
  try {
    state_->publisher = session->declare_publisher(
        key_expr, {Encoding::application_octet_stream(), zenoh::CongestionControl::drop});
  } catch (...) {
    state_->pool->close();
    throw;
  }
}

void ZenohShmStreamPublisher::publish(const codec::EncodedSharedMemoryEnvelope& envelope) {
  std::shared_ptr<ZenohShmPool> pool;
  zenoh::PublisherPtr publisher;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->phase == State::Phase::closed) throw ZenohBindingError("Zenoh SHM Stream publisher is closed");
    pool = state_->pool;
    publisher = state_->publisher;
  }
  zenoh::ShmMutPtr allocation = pool->allocate(envelope);
  publisher->put(IntoZBytes(std::move(allocation)), {std::nullopt, IntoZBytes(own_bytes(envelope.metadata))});
}

void ZenohShmStreamPublisher::close() {
  zenoh::PublisherPtr publisher;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->phase != State::Phase::open) return;
    state_->phase = State::Phase::closing;
    publisher = state_->publisher;
  }
  std::exception_ptr failure;
  try {
    publisher->undeclare();
  } catch (abi::__forced_unwind&) {
    throw;  // a thread the host ends unwinds through here
  } catch (...) {
    failure = std::current_exception();  // released all the same: nothing could undeclare it later
  }
  std::shared_ptr<ZenohShmPool> pool;
  {
    std::lock_guard lock(state_->mutex);
    state_->phase = State::Phase::closed;
    pool = std::move(state_->pool);
    state_->publisher.reset();
  }
  publisher.reset();
  pool->close();
  if (failure) std::rethrow_exception(failure);
}

// ---- polled subscribers ----

namespace {

// Zenoh reserves room for a whole ring channel when it is declared; asked for more than any process
// could hold, it would end the process. No input holds more samples than this.
constexpr std::size_t kMaxRingSamples = std::size_t{1} << 20;

std::size_t ring_capacity(std::int64_t capacity) {
  return std::min(static_cast<std::size_t>(capacity), kMaxRingSamples);
}

struct PolledTexts {
  const char* already_started;
  const char* capacity;
  const char* not_started;
};

constexpr PolledTexts kPolled{"Zenoh polled subscriber is already started",
                              "Zenoh polled subscriber capacity must be at least 1",
                              "Zenoh polled subscriber is not started"};
constexpr PolledTexts kShmPolled{"Zenoh SHM polled subscriber is already started",
                                 "Zenoh SHM polled subscriber capacity must be at least 1",
                                 "Zenoh SHM polled subscriber is not started"};

// The twin polled subscribers: a ring-channel subscriber taken from on the caller's thread.
struct PolledCore {
  PolledCore(zenoh::SessionPtr s, std::string k, const PolledTexts& t)
      : session(std::move(s)), key_expr(std::move(k)), texts(t) {}

  const zenoh::SessionPtr session;
  const std::string key_expr;
  const PolledTexts& texts;

  std::mutex mutex;  // guards the fields below; never held across a Zenoh call
  zenoh::SubscriberPtr subscriber;
  zenoh::HandlerPtr<const zenoh::Sample> handler;
  bool started = false;
  bool starting = false;

  void start(std::int64_t capacity) {
    {
      std::lock_guard lock(mutex);
      if (started || starting) throw ZenohBindingError(texts.already_started);
      if (capacity < 1) throw ValueError(texts.capacity);
      starting = true;
    }
    zenoh::SubscriberPtr declared;
    try {
      declared = session->declare_subscriber(key_expr, zenoh::RingChannel{ring_capacity(capacity)});
    } catch (...) {
      std::lock_guard lock(mutex);
      starting = false;
      throw;
    }
    auto ring = declared->handler();
    std::lock_guard lock(mutex);
    subscriber = std::move(declared);
    handler = std::move(ring);
    started = true;
    starting = false;
  }

  SamplePtr take() {
    zenoh::HandlerPtr<const zenoh::Sample> ring;
    {
      std::lock_guard lock(mutex);
      ring = handler;
    }
    if (!ring) throw ZenohBindingError(texts.not_started);
    return ring->try_recv();
  }

  void close() {
    zenoh::SubscriberPtr declared;
    zenoh::HandlerPtr<const zenoh::Sample> ring;
    {
      std::lock_guard lock(mutex);
      declared = std::move(subscriber);
      ring = std::move(handler);
    }
    if (declared) declared->undeclare();
  }
};

}  // namespace

struct ZenohPolledSubscriber::State : PolledCore {
  using PolledCore::PolledCore;
};

ZenohPolledSubscriber::ZenohPolledSubscriber(zenoh::SessionPtr session, std::string key_expr)
    : state_(std::make_shared<State>(std::move(session), std::move(key_expr), kPolled)) {}

void ZenohPolledSubscriber::start(std::int64_t capacity) { state_->start(capacity); }

std::optional<ByteView> ZenohPolledSubscriber::try_receive() {
  SamplePtr sample = state_->take();
  if (!sample) return std::nullopt;
  return wire_payload(*sample);
}

void ZenohPolledSubscriber::close() { state_->close(); }

struct ZenohShmPolledSubscriber::State : PolledCore {
  using PolledCore::PolledCore;
};

ZenohShmPolledSubscriber::ZenohShmPolledSubscriber(zenoh::SessionPtr session, std::string key_expr)
    : state_(std::make_shared<State>(std::move(session), std::move(key_expr), kShmPolled)) {}

void ZenohShmPolledSubscriber::start(std::int64_t capacity) { state_->start(capacity); }

SamplePtr ZenohShmPolledSubscriber::try_receive_sample() { return state_->take(); }

std::optional<codec::EncodedSharedMemoryEnvelope> ZenohShmPolledSubscriber::try_receive() {
  SamplePtr sample = state_->take();
  if (!sample) return std::nullopt;
  return shm_envelope(sample);
}

void ZenohShmPolledSubscriber::close() { state_->close(); }

// ---- callback subscribers ----

namespace {

struct CallbackTexts {
  const char* thread_prefix;
  const char* already_started;
  const char* capacity;
  const char* no_receiver;
  const char* self_close;
};

constexpr CallbackTexts kCallback{"zenoh-stream-callback:",
                                  "Zenoh callback subscriber is already started",
                                  "Zenoh callback subscriber capacity must be at least 1",
                                  "Zenoh callback receiver is not configured",
                                  "Zenoh callback subscriber cannot be closed from its own dispatch thread"};
constexpr CallbackTexts kShmCallback{"zenoh-shm-stream-callback:",
                                     "Zenoh SHM callback subscriber is already started",
                                     "Zenoh SHM callback subscriber capacity must be at least 1",
                                     "Zenoh SHM callback receiver is not configured",
                                     "Zenoh SHM callback subscriber cannot be closed from its own dispatch thread"};

// The first failed delivery ends a dispatch thread, whatever the reporter does. A reporter of the
// application has taken the failure, and the log stays quiet; the default one would raise it out of the
// thread, where the log says why the thread stopped, as it does when a reporter raises in turn.
void report_failure(const DispatchFailureReporter& reporter, const std::string& name,
                    const std::exception_ptr& failure) {
  if (!is_default_reporter(reporter)) {
    try {
      reporter(failure);
      return;
    } catch (const HostShutdown&) {
      return;
    } catch (abi::__forced_unwind&) {
      throw;  // a thread the host ends unwinds through here
    } catch (...) {
      logger().error("Zenoh dispatch thread %s: its failure reporter raised %s", name, std::current_exception());
    }
  }
  logger().error("Zenoh dispatch thread %s stopped after a failed delivery: %s", name, failure);
}

// Undeclares `subscriber` for a dispatch thread that has ended: what Zenoh would still hand over has
// nobody to go to. One that cannot be undeclared goes back to `slot` (unless close took it meanwhile),
// so that close tries again and reports it.
void undeclare_after_failure(std::mutex& control, zenoh::SubscriberPtr& slot) {
  zenoh::SubscriberPtr declared;
  {
    std::lock_guard lock(control);
    declared = std::move(slot);
  }
  if (!declared) return;
  if (attempt([&] { declared->undeclare(); })) {
    std::lock_guard lock(control);
    if (!slot) slot = std::move(declared);
  }
}

// The intake of the twin callback subscribers: Zenoh's callback admits each sample as an entry (the
// protobuf subscriber checks and copies it; a sample that fails never enters the queue) into a bounded
// queue that drops its oldest entry; one dispatch thread delivers the entries in order until the queue
// is closed and drained, or until the first failed delivery, after which the intake takes nothing more
// and lets go of what it queued. (Zenoh's own ring channel cannot serve as the queue: undeclaring the
// subscriber discards what it holds, and close must deliver it.)
template <class Entry>
struct QueueIntake : std::enable_shared_from_this<QueueIntake<Entry>> {
  using Receiver = std::function<void(const Entry&)>;
  // Turns a sample into an entry on Zenoh's thread; a throw discards the sample.
  using Admit = Entry (*)(const SamplePtr&);

  QueueIntake(zenoh::SessionPtr s, std::string k, const CallbackTexts& t, Admit a)
      : session(std::move(s)), key_expr(std::move(k)), texts(t), admit(a) {}

  const zenoh::SessionPtr session;
  const std::string key_expr;
  const CallbackTexts& texts;
  const Admit admit;

  // Start and close bookkeeping; never held across a Zenoh or thread call.
  std::mutex control;
  zenoh::SubscriberPtr subscriber;
  std::shared_ptr<Thread> thread;
  bool started = false;
  bool starting = false;

  // The queue. receiver, reporter and capacity are set before the subscriber is declared and never
  // again once a start succeeded, so the dispatch thread reads them without the lock.
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<Entry> buffer;
  std::size_t capacity = 0;
  bool closed = false;
  std::atomic<bool> ended{false};  // the dispatch thread ended on a failure; read before admitting too
  Receiver receiver;
  DispatchFailureReporter reporter;

  void start(Receiver r, std::int64_t cap, DispatchFailureReporter failure_reporter) {
    {
      std::lock_guard lock(control);
      if (started || starting) throw ZenohBindingError(texts.already_started);
      if (cap < 1) throw ValueError(texts.capacity);
      starting = true;
    }
    try {
      {
        // What a failed earlier start left is released after the lock: it may hold host objects.
        std::lock_guard lock(queue_mutex);
        std::swap(receiver, r);
        std::swap(reporter, failure_reporter);
        capacity = static_cast<std::size_t>(cap);
      }
      std::weak_ptr<QueueIntake> weak = this->shared_from_this();
      zenoh::SubscriberPtr declared =
          session->declare_subscriber(key_expr, [weak](const SamplePtr& sample) {
            if (auto self = weak.lock()) self->enqueue(sample);
          });
      std::shared_ptr<Thread> worker;
      try {
        auto self = this->shared_from_this();
        const std::string name = texts.thread_prefix + key_expr;
        worker = thread_factory()->start({name, Daemon::kYes},
                                         [self, name] { run_thread(name, [&] { self->dispatch(name); }); });
      } catch (abi::__forced_unwind&) {
        throw;  // a thread the host ends unwinds through here
      } catch (...) {
        // Nothing may stay declared behind a start that failed.
        try {
          declared->undeclare();
        } catch (...) {
        }
        throw;
      }
      std::lock_guard lock(control);
      subscriber = std::move(declared);
      thread = std::move(worker);
      started = true;
      starting = false;
    } catch (...) {
      std::lock_guard lock(control);
      starting = false;
      throw;
    }
  }

  // On Zenoh's thread: constant work under the lock; what is dropped is released after it.
  void enqueue(const SamplePtr& sample) {
    try {
      if (ended.load(std::memory_order_acquire)) return;  // not even copied
      Entry entry = admit(sample);
      std::optional<Entry> dropped;
      {
        std::lock_guard lock(queue_mutex);
        if (closed || ended.load(std::memory_order_relaxed)) {
          dropped.emplace(std::move(entry));
        } else if (capacity == 0) {
          return;  // not started: nothing can arrive before start, so nothing is kept
        } else {
          if (buffer.size() >= capacity) {
            dropped.emplace(std::move(buffer.front()));
            buffer.pop_front();
          }
          buffer.push_back(std::move(entry));
        }
      }
      queue_cv.notify_one();
    } catch (abi::__forced_unwind&) {
      throw;  // a thread the host ends unwinds through here
    } catch (...) {
      // A sample that fails the intake check is discarded here; Zenoh's thread goes on.
    }
  }

  void dispatch(const std::string& name) {
    // Entries that already wait go over in one batch: a host takes its lock once for all of them.
    std::optional<DeliveryBatch> batch;
    int budget = 0;
    for (;;) {
      Entry entry;
      bool waited = false;
      {
        std::unique_lock lock(queue_mutex);
        if (buffer.empty() || budget <= 0) {
          lock.unlock();
          batch.reset();  // nothing waits keeping the host's lock
          lock.lock();
          queue_cv.wait(lock, [this] { return !buffer.empty() || closed; });
          if (buffer.empty()) return;
          budget = kDeliveryBatchLimit;
          waited = true;
        }
        entry = std::move(buffer.front());
        buffer.pop_front();
        --budget;
      }
      if (waited) batch.emplace();
      try {
        if (!receiver) throw ZenohBindingError(texts.no_receiver);
        receiver(entry);
      } catch (const HostShutdown&) {
        return;
      } catch (abi::__forced_unwind&) {
        throw;  // a thread the host ends unwinds through here
      } catch (...) {
        std::exception_ptr failure = std::current_exception();
        entry = Entry{};
        stop_intake();
        report_failure(reporter, name, failure);
        return;
      }
    }
  }

  // After the first failed delivery nothing will be delivered again: take no more samples and let go
  // of the queued ones (they may hold shared memory) rather than keep them until close.
  void stop_intake() {
    {
      std::lock_guard lock(queue_mutex);
      ended.store(true, std::memory_order_release);
    }
    release_leftovers();
    undeclare_after_failure(control, subscriber);
  }

  void close() {
    zenoh::SubscriberPtr declared;
    {
      std::lock_guard lock(control);
      declared = std::move(subscriber);
    }
    std::exception_ptr failure;
    if (declared) {
      try {
        declared->undeclare();
      } catch (abi::__forced_unwind&) {
        throw;  // a thread the host ends unwinds through here
      } catch (...) {
        failure = std::current_exception();  // the queue is closed and the thread joined all the same
      }
      declared.reset();
    }
    {
      std::lock_guard lock(queue_mutex);
      closed = true;
    }
    queue_cv.notify_all();
    std::shared_ptr<Thread> worker;
    {
      std::lock_guard lock(control);
      worker = thread;
    }
    if (worker) {
      if (worker->is_current()) throw ZenohBindingError(texts.self_close);
      worker->join();
    }
    release_leftovers();
    if (failure) std::rethrow_exception(failure);
  }

  // What a thread that ended left queued is never delivered: let it go, after the lock.
  void release_leftovers() {
    std::deque<Entry> leftovers;
    std::lock_guard lock(queue_mutex);
    leftovers.swap(buffer);
  }

  // A subscriber dropped without close: stop deliveries, let the thread drain and end.
  void abandon() noexcept {
    zenoh::SubscriberPtr declared;
    {
      std::lock_guard lock(control);
      declared = std::move(subscriber);
    }
    if (declared) {
      try {
        declared->undeclare();
      } catch (...) {
      }
    }
    {
      std::lock_guard lock(queue_mutex);
      closed = true;
    }
    queue_cv.notify_all();
  }
};

// The sample subscriber's intake, which queues whole samples untested. The queue is Zenoh's own: a
// native ring channel of `capacity` samples that drops its oldest, from which the dispatch thread takes
// the samples directly (one thread hop less than a callback, and under a host one hand-over of its
// interpreter lock less per sample). Undeclaring discards what that channel holds, so close first
// moves it into a queue of the intake's own, which the thread delivers before it ends. After the first
// failed delivery the thread undeclares the subscriber before it ends, which lets go of what the
// channel holds and takes nothing more.
struct RingIntake : ExitStop, std::enable_shared_from_this<RingIntake> {
  using Receiver = std::function<void(const SamplePtr&)>;

  RingIntake(zenoh::SessionPtr s, std::string k, const CallbackTexts& t)
      : session(std::move(s)), key_expr(std::move(k)), texts(t) {}

  const zenoh::SessionPtr session;
  const std::string key_expr;
  const CallbackTexts& texts;

  // Start and close bookkeeping; never held across a Zenoh or thread call.
  std::mutex control;
  zenoh::SubscriberPtr subscriber;
  zenoh::HandlerPtr<const zenoh::Sample> ring;
  std::shared_ptr<Thread> thread;
  bool started = false;
  bool starting = false;

  // The queue; held for queue operations only.
  std::mutex queue_mutex;
  std::deque<SamplePtr> buffer;
  std::size_t capacity = 1;
  bool closed = false;

  // Set before the thread starts and never again once a start succeeded.
  Receiver receiver;
  DispatchFailureReporter reporter;

  void start(Receiver r, std::int64_t cap, DispatchFailureReporter failure_reporter) {
    bool closed_before = false;
    {
      std::lock_guard lock(control);
      if (started || starting) throw ZenohBindingError(texts.already_started);
      if (cap < 1) throw ValueError(texts.capacity);
      starting = true;
    }
    try {
      {
        std::lock_guard lock(queue_mutex);
        capacity = static_cast<std::size_t>(cap);
        closed_before = closed;
      }
      receiver = std::move(r);
      reporter = std::move(failure_reporter);
      zenoh::SubscriberPtr declared = session->declare_subscriber(key_expr, zenoh::RingChannel{ring_capacity(cap)});
      zenoh::HandlerPtr<const zenoh::Sample> channel = declared->handler();
      std::shared_ptr<Thread> worker;
      try {
        auto self = shared_from_this();
        const std::string name = texts.thread_prefix + key_expr;
        worker = thread_factory()->start({name, Daemon::kYes}, [self, channel, name, closed_before] {
          // Closed before it was started: every sample is discarded.
          if (!closed_before) run_thread(name, [&] { self->dispatch(channel, name); });
        });
      } catch (abi::__forced_unwind&) {
        throw;  // a thread the host ends unwinds through here
      } catch (...) {
        // Nothing may stay declared behind a start that failed.
        try {
          declared->undeclare();
        } catch (...) {
        }
        throw;
      }
      register_exit_stop(weak_from_this());
      std::lock_guard lock(control);
      subscriber = std::move(declared);
      ring = std::move(channel);
      thread = std::move(worker);
      started = true;
      starting = false;
    } catch (...) {
      std::lock_guard lock(control);
      starting = false;
      throw;
    }
  }

  // Moves what Zenoh's channel holds into the queue (which only close fills), keeping the newest
  // `capacity` samples; a sample the thread took meanwhile is older and is delivered first.
  void drain(const zenoh::HandlerPtr<const zenoh::Sample>& channel) {
    std::vector<SamplePtr> dropped;
    try {
      while (SamplePtr sample = channel->try_recv()) {
        std::lock_guard lock(queue_mutex);
        buffer.push_back(std::move(sample));
        if (buffer.size() > capacity) {
          dropped.push_back(std::move(buffer.front()));
          buffer.pop_front();
        }
      }
    } catch (const zenoh::ZError&) {
      // the channel is gone: what it held is gone with it
    }
  }  // dropped samples are released here, outside the lock

  SamplePtr next_queued() {
    std::lock_guard lock(queue_mutex);
    if (buffer.empty()) return nullptr;
    SamplePtr sample = std::move(buffer.front());
    buffer.pop_front();
    return sample;
  }

  void dispatch(const zenoh::HandlerPtr<const zenoh::Sample>& channel, const std::string& name) {
    // Samples that already wait go over in one batch: a host takes its lock once for all of them.
    std::optional<DeliveryBatch> batch;
    int budget = 0;
    for (;;) {
      SamplePtr sample = next_queued();
      if (!sample && batch && budget > 0) {
        try {
          sample = channel->try_recv();
        } catch (const zenoh::ZError&) {
          // closed: the waiting receive below finds out
        }
      }
      if (!sample || budget <= 0) {
        batch.reset();  // nothing waits keeping the host's lock
        budget = kDeliveryBatchLimit;
      }
      if (!sample) {
        // Waits in Zenoh's channel even while close runs: close undeclares only after it has moved
        // what the channel held into the queue, and that ends the wait.
        try {
          sample = channel->recv();
        } catch (const zenoh::ZError&) {
          sample = next_queued();
          if (!sample) return;
        }
        if (!sample) continue;
      }
      if (!batch) batch.emplace();
      --budget;
      try {
        if (!receiver) throw ZenohBindingError(texts.no_receiver);
        receiver(sample);
      } catch (const HostShutdown&) {
        return;
      } catch (abi::__forced_unwind&) {
        throw;  // a thread the host ends unwinds through here
      } catch (...) {
        std::exception_ptr failure = std::current_exception();
        sample.reset();
        undeclare_after_failure(control, subscriber);
        report_failure(reporter, name, failure);
        return;
      }
    }
  }

  void close() {
    zenoh::SubscriberPtr declared;
    zenoh::HandlerPtr<const zenoh::Sample> channel;
    std::shared_ptr<Thread> worker;
    {
      std::lock_guard lock(control);
      declared = std::move(subscriber);
      channel = ring;
      worker = thread;
    }
    {
      std::lock_guard lock(queue_mutex);
      closed = true;
    }
    if (declared) {
      drain(channel);
      // When undeclaring fails the channel stays open, so the thread is not waited for.
      declared->undeclare();
      declared.reset();
    }
    if (worker) {
      if (worker->is_current()) throw ZenohBindingError(texts.self_close);
      worker->join();
    }
    // What a thread that ended after a failure left queued is never delivered: let it go.
    std::deque<SamplePtr> leftovers;
    std::lock_guard lock(queue_mutex);
    leftovers.swap(buffer);
  }

  void stop_at_exit(std::chrono::nanoseconds limit) noexcept override {
    abandon();
    std::shared_ptr<Thread> worker;
    {
      std::lock_guard lock(control);
      worker = thread;
    }
    try {
      if (worker && !worker->is_current()) worker->join(limit);
    } catch (...) {
    }
  }

  // A subscriber dropped without close: stop deliveries; the thread ends by itself.
  void abandon() noexcept {
    zenoh::SubscriberPtr declared;
    {
      std::lock_guard lock(control);
      declared = std::move(subscriber);
    }
    {
      std::lock_guard lock(queue_mutex);
      closed = true;
    }
    if (declared) {
      try {
        declared->undeclare();
      } catch (...) {
      }
    }
  }
};

ByteView admit_wire(const SamplePtr& sample) { return wire_payload(*sample); }

}  // namespace

struct ZenohCallbackSubscriber::State : QueueIntake<ByteView> {
  using QueueIntake<ByteView>::QueueIntake;
};

ZenohCallbackSubscriber::ZenohCallbackSubscriber(zenoh::SessionPtr session, std::string key_expr)
    : state_(std::make_shared<State>(std::move(session), std::move(key_expr), kCallback, &admit_wire)) {}

ZenohCallbackSubscriber::~ZenohCallbackSubscriber() { state_->abandon(); }

void ZenohCallbackSubscriber::start(WireMessageReceiver receiver, std::int64_t capacity,
                                    DispatchFailureReporter failure_reporter) {
  state_->start(std::move(receiver), capacity, std::move(failure_reporter));
}

void ZenohCallbackSubscriber::close() { state_->close(); }

struct ZenohShmCallbackSubscriber::State : RingIntake {
  using RingIntake::RingIntake;
};

ZenohShmCallbackSubscriber::ZenohShmCallbackSubscriber(zenoh::SessionPtr session, std::string key_expr)
    : state_(std::make_shared<State>(std::move(session), std::move(key_expr), kShmCallback)) {}

ZenohShmCallbackSubscriber::~ZenohShmCallbackSubscriber() { state_->abandon(); }

void ZenohShmCallbackSubscriber::start_samples(SampleReceiver receiver, std::int64_t capacity,
                                               DispatchFailureReporter failure_reporter) {
  state_->start(std::move(receiver), capacity, std::move(failure_reporter));
}

void ZenohShmCallbackSubscriber::start(EnvelopeReceiver receiver, std::int64_t capacity,
                                       DispatchFailureReporter failure_reporter) {
  SampleReceiver samples;
  if (receiver)
    samples = [receiver = std::move(receiver)](const SamplePtr& sample) { receiver(shm_envelope(sample)); };
  start_samples(std::move(samples), capacity, std::move(failure_reporter));
}

void ZenohShmCallbackSubscriber::close() { state_->close(); }

// ---- stream port bindings ----

struct SequenceGapCounter::State {
  mutable std::mutex mutex;
  std::optional<std::uint64_t> last;
  std::uint64_t count = 0;
};

SequenceGapCounter::SequenceGapCounter() : state_(std::make_shared<State>()) {}

void SequenceGapCounter::observe(std::uint64_t sequence) {
  std::lock_guard lock(state_->mutex);
  if (!state_->last) {
    state_->last = sequence;
  } else if (sequence > *state_->last) {
    state_->count += sequence - *state_->last - 1;
    state_->last = sequence;
  }
}

std::uint64_t SequenceGapCounter::count() const {
  std::lock_guard lock(state_->mutex);
  return state_->count;
}

struct ZenohStreamOutputBinding::State {
  std::mutex mutex;
  zenoh::PublisherPtr publisher;
  bool closed = false;
};

ZenohStreamOutputBinding::ZenohStreamOutputBinding(zenoh::SessionPtr session, const std::string& key_expr,
                                                   TransportMode mode,
                                                   std::optional<std::int64_t> shared_memory_pool_size_bytes)
    : codec_(mode, shared_memory_pool_size_bytes, session->library()), state_(std::make_shared<State>()) {
  try {
    state_->publisher = session->declare_publisher(key_expr, {std::nullopt, zenoh::CongestionControl::drop});
  } catch (...) {
    codec_.close();
    throw;
  }
}

void ZenohStreamOutputBinding::publish(const Message& message) {
  QueryPayload wire = codec_.encode_message(message);
  zenoh::PublisherPtr publisher;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) throw ZenohBindingError("Zenoh Stream output binding is closed");
    publisher = state_->publisher;
  }
  publisher->put(wire.payload, {wire.encoding, into(wire.attachment)});
}

void ZenohStreamOutputBinding::close() {
  zenoh::PublisherPtr publisher;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    publisher = std::move(state_->publisher);
  }
  std::exception_ptr failure = attempt([&] {
    if (publisher) publisher->undeclare();
  });
  publisher.reset();
  codec_.close();
  if (failure) std::rethrow_exception(failure);
}

ZenohPolledInputBinding::ZenohPolledInputBinding(zenoh::SessionPtr session, std::string key_expr, TransportMode mode)
    : subscriber_(std::move(session), std::move(key_expr)), mode_(resolved_transport(mode)) {}

void ZenohPolledInputBinding::start(const ReceiveBufferPolicy& policy) { subscriber_.start(policy.capacity()); }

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

void deliver(const MessageReceiver& receiver, const Message& message) {
  if (!receiver) throw ZenohBindingError("Zenoh SHM callback receiver is not configured");
  receiver(message);
}

}  // namespace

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
        // The plain form is network mode's wherever Zenoh put its bytes; the packed form shows its mode.
        ZBytesPtr payload = sample->payload();
        const bool packed_in_shm =
            payload && payload->is_shm() && sample->encoding() != Encoding::application_protobuf();
        const TransportMode mode = packed_in_shm ? TransportMode::zenoh_shared_memory : TransportMode::zenoh_network;
        Message message = decode_data_message(*sample, mode);
        gaps.observe(message.sequence);
        deliver(receiver, message);
      },
      policy.capacity(), failure_reporter_);
}

ZenohShmStreamOutputBinding::ZenohShmStreamOutputBinding(zenoh::SessionPtr session, const std::string& key_expr,
                                                         const ZenohShmStreamProfile& profile)
    : publisher_(std::move(session), key_expr, profile) {}

void ZenohShmStreamOutputBinding::publish(const Message& message) {
  publisher_.publish(codec::encode_shared_memory_message(message));
}

ZenohShmPolledInputBinding::ZenohShmPolledInputBinding(zenoh::SessionPtr session, std::string key_expr)
    : subscriber_(std::move(session), std::move(key_expr)) {}

void ZenohShmPolledInputBinding::start(const ReceiveBufferPolicy& policy) { subscriber_.start(policy.capacity()); }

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

// ---- query client ----

void check_timeout(double timeout_s, const char* text) {
  // Also refused: what the clock cannot count in nanoseconds (and so no Zenoh duration either).
  constexpr double kMaxSeconds = 9.2e9;
  if (!(timeout_s > 0) || !std::isfinite(timeout_s) || timeout_s > kMaxSeconds) throw ValueError(text);
}

struct ZenohQueryClient::State {
  zenoh::SessionPtr session;
  std::string key_expr;
  zenoh::CancellationTokenPtr cancellation;

  std::mutex mutex;  // guards the fields below; never held across a Zenoh call
  bool closed = false;
  zenoh::QuerierPtr querier;

  void require_open() {
    std::lock_guard lock(mutex);
    if (closed) throw ZenohQueryError("Zenoh Query client is closed");
  }

  zenoh::QuerierPtr matching_querier() {
    {
      std::lock_guard lock(mutex);
      if (querier) return querier;
    }
    zenoh::QuerierPtr declared = session->declare_querier(key_expr, {zenoh::QueryTarget::best_matching});
    zenoh::QuerierPtr winner;
    bool late = false;
    {
      std::lock_guard lock(mutex);
      if (closed) {
        late = true;
      } else if (querier) {
        winner = querier;
      } else {
        querier = declared;
        return declared;
      }
    }
    // A concurrent check declared one first, or close ran meanwhile: this one must not linger.
    attempt([&] {
      declared->undeclare();
    });
    if (late) throw ZenohQueryError("Zenoh Query client is closed");
    return winner;
  }
};

ZenohQueryClient::ZenohQueryClient(zenoh::SessionPtr session, std::string key_expr)
    : state_(std::make_shared<State>()) {
  state_->session = std::move(session);
  state_->key_expr = std::move(key_expr);
  state_->cancellation = state_->session->library()->cancellation_token();
}

zenoh::SamplePtr ZenohQueryClient::request_sample(const QueryPayload& payload, std::optional<double> timeout_s) {
  state_->require_open();
  if (timeout_s) check_timeout(*timeout_s, "Zenoh Query timeout must be positive");
  zenoh::GetOptions options;
  options.target = zenoh::QueryTarget::best_matching;
  options.consolidation = zenoh::ConsolidationMode::none;
  options.timeout_s = timeout_s;
  options.payload = payload.payload;
  options.encoding = payload.encoding;
  options.attachment = into(payload.attachment);
  options.cancellation_token = state_->cancellation;
  zenoh::ReplyPtr reply;
  try {
    auto replies = state_->session->get(state_->key_expr, zenoh::FifoChannel{1}, options);
    reply = replies->recv();
  } catch (const zenoh::ZError& e) {
    throw ZenohQueryError("Zenoh Query completed without a response: " + e.message(), std::current_exception());
  }
  if (!reply) throw ZenohQueryError("Zenoh Query returned neither a response nor an error");
  if (zenoh::ReplyErrorPtr error = reply->err()) {
    ZBytesPtr text = error->payload();
    std::string message = text ? utf8_with_replacement(text->to_bytes().chars()) : std::string();
    // Zenoh's own time-out reply names no replier: the query ended without a response.
    if (!error->has_replier()) {
      auto cause = std::make_exception_ptr(zenoh::ZError(message));
      throw ZenohQueryError("Zenoh Query completed without a response: " + message, cause);
    }
    throw ZenohRemoteQueryError(std::move(message));
  }
  SamplePtr sample = reply->ok();
  if (!sample) throw ZenohQueryError("Zenoh Query returned neither a response nor an error");
  return sample;
}

ByteView ZenohQueryClient::request(const ByteView& payload, std::optional<double> timeout_s) {
  SamplePtr sample =
      request_sample({IntoZBytes(payload), Encoding::application_protobuf(), std::nullopt}, timeout_s);
  const Encoding encoding = sample->encoding();
  if (encoding != Encoding::application_protobuf())
    throw ZenohQueryError("Zenoh Query expected application/protobuf, received " + encoding.to_string());
  ZBytesPtr reply = sample->payload();
  return reply ? reply->to_bytes() : ByteView{};
}

void ZenohQueryClient::wait_for_matching(double timeout_s) {
  state_->require_open();
  check_timeout(timeout_s, "Zenoh Query matching timeout must be positive");
  auto event = std::make_shared<Event>();
  zenoh::QuerierPtr querier = state_->matching_querier();
  // Declared before the status is read, so a queryable that appears in between is still seen.
  zenoh::MatchingListenerPtr listener = querier->declare_matching_listener([event](const zenoh::MatchingStatus& status) {
    if (status.matching) event->notify();
  });
  std::exception_ptr failure = attempt([&] {
    if (querier->matching_status().matching) event->notify();
    if (!event->wait_for(timeout_s))
      throw ZenohQueryError("Zenoh Queryable did not become available: " + state_->key_expr);
  });
  if (auto error = attempt([&] {
    listener->undeclare();
  }); !failure) failure = error;
  if (failure) std::rethrow_exception(failure);
}

bool ZenohQueryClient::is_matching() {
  state_->require_open();
  try {
    return state_->matching_querier()->matching_status().matching;
  } catch (const zenoh::ZError& e) {
    throw ZenohQueryError("Failed to inspect Zenoh Queryable availability: " + e.message(), std::current_exception());
  }
}

void ZenohQueryClient::close() {
  zenoh::QuerierPtr querier;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    querier = std::move(state_->querier);
  }
  std::exception_ptr failure = attempt([&] {
    state_->cancellation->cancel();
  });
  if (querier) {
    if (auto error = attempt([&] {
      querier->undeclare();
    }); !failure) failure = error;
  }
  if (failure) std::rethrow_exception(failure);
}

// ---- queryable dispatcher ----

namespace {

std::string unbound_text(const std::string& key) { return "no Queryable endpoint is bound for " + key; }

// Answers `query` with an error reply holding `text` and releases it; a failure of either is let go.
void refuse(const zenoh::QueryPtr& query, const std::string& text) {
  attempt([&] {
    query->reply_err(IntoZBytes(text), {Encoding::text_plain()});
  });
  attempt([&] {
    query->drop();
  });
}

// The queries of one declaration of a dispatcher's queryable: Zenoh's callback queues each with the
// time it arrived, or refuses it at once, so that no Zenoh thread ever waits for the worker.
struct QueryIntake {
  struct Entry {
    zenoh::QueryPtr query;
    QueryArrival arrived;
  };

  explicit QueryIntake(std::size_t c) : capacity(c) {}

  const std::size_t capacity;
  std::mutex mutex;  // held for queue operations only
  std::condition_variable cv;
  std::deque<Entry> entries;
  bool closed = false;

  // On Zenoh's thread: constant work under the lock; a refusal is sent after it.
  void offer(const zenoh::QueryPtr& query) {
    const QueryArrival arrived = std::chrono::steady_clock::now();
    bool refused_full = false;
    bool refused_closed = false;
    {
      std::lock_guard lock(mutex);
      if (closed) {
        refused_closed = true;
      } else if (entries.size() >= capacity) {
        refused_full = true;
      } else {
        entries.push_back({query, arrived});
      }
    }
    if (!refused_full && !refused_closed) {
      cv.notify_one();
      return;
    }
    const std::string key = query->key_expr();
    refuse(query, refused_full ? "Zenoh Queryable queue is full: " + key : unbound_text(key));
  }

  // The oldest entry, waiting for one; nullopt once closed and empty.
  std::optional<Entry> next() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return !entries.empty() || closed; });
    if (entries.empty()) return std::nullopt;
    Entry entry = std::move(entries.front());
    entries.pop_front();
    return entry;
  }

  // Refuses what is queued and, from now on, every query at once; wakes the worker.
  void close() {
    std::deque<Entry> left;
    {
      std::lock_guard lock(mutex);
      closed = true;
      left.swap(entries);
    }
    cv.notify_all();
    for (auto& entry : left) refuse(entry.query, unbound_text(entry.query->key_expr()));
  }
};

}  // namespace

struct ZenohQueryableDispatcher::State : ExitStop {
  struct Endpoint {
    TimedQueryReceiver receiver;
    WireReplyCompleted reply_completed;
  };

  zenoh::SessionPtr session;
  std::string key_prefix;
  std::size_t capacity = 1;

  // Serialises endpoint starts and stops, which declare, undeclare and start threads while holding
  // it; nothing that holds the host's interpreter lock ever waits for it, and the worker never takes it.
  std::mutex lifecycle;
  // Guards the fields below; held only for a look-up or an update, never across a call.
  std::mutex table_mutex;
  std::map<std::string, std::shared_ptr<const Endpoint>> endpoints;
  zenoh::QueryablePtr queryable;
  std::shared_ptr<QueryIntake> intake;  // that of `queryable`
  std::shared_ptr<Thread> thread;

  static void serve(const std::shared_ptr<State>& state, const std::shared_ptr<QueryIntake>& intake);

  void stop_at_exit(std::chrono::nanoseconds limit) noexcept override {
    zenoh::QueryablePtr declared;
    std::shared_ptr<QueryIntake> queue;
    std::shared_ptr<Thread> worker;
    {
      std::lock_guard lock(table_mutex);
      declared = std::move(queryable);
      queue = std::move(intake);
      worker = std::move(thread);
    }
    try {
      if (declared) declared->undeclare();
    } catch (...) {
    }
    try {
      if (queue) queue->close();
      if (worker && !worker->is_current()) worker->join(limit);
    } catch (...) {
    }
  }
  WireReplyCompleted answer(const std::shared_ptr<QueryIntake>& mine, const zenoh::QueryPtr& query,
                            QueryArrival arrived);
};

WireReplyCompleted ZenohQueryableDispatcher::State::answer(const std::shared_ptr<QueryIntake>& mine,
                                                          const zenoh::QueryPtr& query, QueryArrival arrived) {
  try {
    const std::string key = query->key_expr();
    std::shared_ptr<const Endpoint> endpoint;
    {
      std::lock_guard lock(table_mutex);
      // A worker whose queryable was closed serves nobody's endpoints any more.
      if (intake == mine) {
        auto it = endpoints.find(key);
        if (it != endpoints.end()) endpoint = it->second;
      }
    }
    if (!endpoint) throw ZenohQueryError(unbound_text(key));
    QueryPayload reply = endpoint->receiver(query, arrived);
    query->reply(key, reply.payload, {reply.encoding, into(reply.attachment)});
    return endpoint->reply_completed;
  } catch (const HostShutdown&) {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;  // a thread the host ends unwinds through here
  } catch (...) {
    ErrorInfo info = describe_current_error();
    if (!info.ordinary) throw;  // an exit request ends the worker, as it would any thread
    query->reply_err(IntoZBytes(std::move(info.text)), {Encoding::text_plain()});
    return nullptr;
  }
}

void ZenohQueryableDispatcher::State::serve(const std::shared_ptr<State>& state,
                                            const std::shared_ptr<QueryIntake>& intake) {
  try {
    while (std::optional<QueryIntake::Entry> entry = intake->next()) {
      WireReplyCompleted completed;
      std::exception_ptr failure = attempt([&] {
        completed = state->answer(intake, entry->query, entry->arrived);
      });
      // The querier waits until the query is released; release it before anything else runs.
      attempt([&] {
        entry->query->drop();
      });
      entry.reset();
      if (failure) std::rethrow_exception(failure);
      if (completed) completed();
    }
  } catch (abi::__forced_unwind&) {
    throw;  // a thread the host ends unwinds through here
  } catch (...) {
    intake->close();  // nobody serves the queue any more: what waits there, and what comes, is refused
    throw;
  }
}

std::shared_ptr<ZenohQueryableDispatcher> ZenohQueryableDispatcher::make(zenoh::SessionPtr session,
                                                                        std::string key_prefix,
                                                                        std::int64_t capacity) {
  return std::make_shared<ZenohQueryableDispatcher>(std::move(session), std::move(key_prefix), capacity);
}

std::shared_ptr<zenoh::Library> ZenohQueryableDispatcher::library() const { return state_->session->library(); }

ZenohQueryableDispatcher::ZenohQueryableDispatcher(zenoh::SessionPtr session, std::string key_prefix,
                                                   std::int64_t capacity)
    : key_prefix_(std::move(key_prefix)), state_(std::make_shared<State>()) {
  if (key_prefix_.empty()) throw ValueError("Queryable key prefix must not be empty");
  if (key_prefix_.back() == '/') throw ValueError("Queryable key prefix must not end with '/'");
  if (capacity < 1) throw ValueError("Queryable capacity must be at least 1");
  state_->session = std::move(session);
  state_->key_prefix = key_prefix_;
  state_->capacity = static_cast<std::size_t>(capacity);
}

ZenohQueryableDispatcher::~ZenohQueryableDispatcher() = default;

std::shared_ptr<ZenohQueryableBinding> ZenohQueryableDispatcher::binding(const std::string& endpoint_name) {
  if (endpoint_name.empty() || endpoint_name.find('/') != std::string::npos)
    throw ValueError("Queryable endpoint name must be one non-empty key segment");
  return std::make_shared<ZenohQueryableBinding>(shared_from_this(), key_prefix_ + "/" + endpoint_name);
}

bool ZenohQueryableDispatcher::serving() const {
  std::lock_guard lock(state_->table_mutex);
  return state_->queryable != nullptr;
}

void ZenohQueryableDispatcher::start_endpoint(const std::string& key_expr, TimedQueryReceiver receiver,
                                              WireReplyCompleted reply_completed) {
  auto endpoint = std::make_shared<const State::Endpoint>(State::Endpoint{std::move(receiver), std::move(reply_completed)});
  std::lock_guard lifecycle(state_->lifecycle);
  {
    std::lock_guard lock(state_->table_mutex);
    if (state_->endpoints.count(key_expr))
      throw ZenohBindingError("Zenoh Queryable endpoint is already bound: " + key_expr);
    state_->endpoints.emplace(key_expr, endpoint);
    if (state_->queryable) return;  // the running worker finds it from its next look-up on
  }
  auto intake = std::make_shared<QueryIntake>(state_->capacity);
  zenoh::QueryablePtr queryable;
  try {
    std::weak_ptr<QueryIntake> weak = intake;
    queryable = state_->session->declare_queryable(key_prefix_ + "/*", [weak](const zenoh::QueryPtr& query) {
      try {
        if (!query) {
          // Zenoh let go of the queryable (its session closed, say): nothing more comes, the worker ends.
          if (auto queue = weak.lock()) queue->close();
          return;
        }
        if (auto queue = weak.lock()) {
          queue->offer(query);
        } else {
          refuse(query, unbound_text(query->key_expr()));
        }
      } catch (abi::__forced_unwind&) {
        throw;  // a thread the host ends unwinds through here
      } catch (...) {
        // Zenoh's thread goes on whatever happened to this query.
      }
    });
  } catch (...) {
    std::lock_guard lock(state_->table_mutex);
    state_->endpoints.erase(key_expr);  // `endpoint` still holds it: nothing is released here
    throw;
  }
  {
    std::lock_guard lock(state_->table_mutex);
    state_->queryable = queryable;
    state_->intake = intake;
  }
  std::shared_ptr<Thread> worker;
  try {
    const std::string name = "zenoh-queryable:" + key_prefix_;
    worker = thread_factory()->start({name, Daemon::kYes}, [state = state_, intake, name] {
      run_thread(name, [&] { State::serve(state, intake); });
    });
  } catch (abi::__forced_unwind&) {
    throw;  // a thread the host ends unwinds through here
  } catch (...) {
    // Leave nothing behind a failed start: the endpoint goes, and so does the queryable.
    {
      std::lock_guard lock(state_->table_mutex);
      state_->endpoints.erase(key_expr);  // `endpoint` still holds it
      state_->queryable.reset();          // `queryable` still holds it
      state_->intake.reset();
    }
    try {
      queryable->undeclare();
    } catch (...) {
    }
    intake->close();
    throw;
  }
  {
    std::lock_guard lock(state_->table_mutex);
    state_->thread = std::move(worker);
  }
  register_exit_stop(state_);
}

void ZenohQueryableDispatcher::stop_endpoint(const std::string& key_expr) {
  zenoh::QueryablePtr queryable;
  std::shared_ptr<QueryIntake> intake;
  std::shared_ptr<Thread> worker;
  std::shared_ptr<const State::Endpoint> removed;  // released after the locks: it holds host objects
  {
    std::lock_guard lifecycle(state_->lifecycle);
    std::lock_guard lock(state_->table_mutex);
    if (auto it = state_->endpoints.find(key_expr); it != state_->endpoints.end()) {
      removed = std::move(it->second);
      state_->endpoints.erase(it);
    }
    if (!state_->endpoints.empty() || !state_->queryable) return;
    queryable = std::move(state_->queryable);
    intake = std::move(state_->intake);
    worker = std::move(state_->thread);
  }
  // Even when undeclaring fails, the queue is closed (what still arrives is refused at once on
  // Zenoh's thread) and the worker, which waits on that queue only, is joined.
  std::exception_ptr failure = attempt([&] {
    queryable->undeclare();
  });
  queryable.reset();
  intake->close();
  if (worker) {
    if (worker->is_current())
      throw ZenohBindingError("Zenoh Queryable endpoint cannot be closed from its own worker thread");
    worker->join();
  }
  if (failure) std::rethrow_exception(failure);
}

struct ZenohQueryableBinding::State {
  std::atomic<bool> started{false};
};

ZenohQueryableBinding::ZenohQueryableBinding(std::shared_ptr<ZenohQueryableDispatcher> dispatcher,
                                             std::string key_expr)
    : dispatcher_(std::move(dispatcher)), key_expr_(std::move(key_expr)), state_(std::make_shared<State>()) {}

bool ZenohQueryableBinding::started() const noexcept { return state_->started.load(); }

namespace {

// The request bytes of a protobuf query.
ByteView protobuf_request(const zenoh::Query& query) {
  const std::optional<Encoding> encoding = query.encoding();
  if (!is(encoding, Encoding::application_protobuf()))
    throw ZenohQueryError("Zenoh Query expected application/protobuf, received " +
                          (encoding ? encoding->to_string() : std::string("None")));
  ZBytesPtr payload = query.payload();
  if (!payload) throw ZenohQueryError("Zenoh Query does not contain a payload");
  return payload->to_bytes();
}

QueryPayload protobuf_reply(ByteView reply) {
  return {IntoZBytes(std::move(reply)), Encoding::application_protobuf(), std::nullopt};
}

}  // namespace

void ZenohQueryableBinding::start(WireRequestReceiver receiver, WireReplyCompleted reply_completed) {
  start_endpoint(
      [receiver = std::move(receiver)](const zenoh::QueryPtr& query, QueryArrival) -> QueryPayload {
        ByteView request = protobuf_request(*query);
        if (!receiver) throw ZenohBindingError("Zenoh Queryable receiver is not configured");
        return protobuf_reply(receiver(request));
      },
      std::move(reply_completed));
}

void ZenohQueryableBinding::start_timed(TimedWireRequestReceiver receiver, WireReplyCompleted reply_completed) {
  start_endpoint(
      [receiver = std::move(receiver)](const zenoh::QueryPtr& query, QueryArrival arrived) -> QueryPayload {
        ByteView request = protobuf_request(*query);
        if (!receiver) throw ZenohBindingError("Zenoh Queryable receiver is not configured");
        return protobuf_reply(receiver(request, arrived));
      },
      std::move(reply_completed));
}

void ZenohQueryableBinding::start_query(QueryReceiver receiver, WireReplyCompleted reply_completed) {
  TimedQueryReceiver timed;
  if (receiver) {
    timed = [receiver = std::move(receiver)](const zenoh::QueryPtr& query, QueryArrival) { return receiver(query); };
  }
  start_endpoint(std::move(timed), std::move(reply_completed));
}

void ZenohQueryableBinding::start_endpoint(TimedQueryReceiver receiver, WireReplyCompleted reply_completed) {
  bool expected = false;
  if (!state_->started.compare_exchange_strong(expected, true))
    throw ZenohBindingError("Zenoh Queryable binding is already started");
  if (!receiver) {
    receiver = [](const zenoh::QueryPtr&, QueryArrival) -> QueryPayload {
      throw ZenohBindingError("Zenoh Queryable receiver is not configured");
    };
  }
  try {
    dispatcher_->start_endpoint(key_expr_, std::move(receiver), std::move(reply_completed));
  } catch (...) {
    state_->started = false;
    throw;
  }
}

void ZenohQueryableBinding::close() {
  if (!state_->started.exchange(false)) return;
  dispatcher_->stop_endpoint(key_expr_);
}

// ---- request port bindings ----

ZenohRequestClientBinding::ZenohRequestClientBinding(zenoh::SessionPtr session, std::string key_expr,
                                                     TransportMode request_transport,
                                                     TransportMode response_transport,
                                                     std::optional<std::int64_t> shared_memory_pool_size_bytes)
    : query_client_(session, std::move(key_expr)),
      response_transport_(resolved_transport(response_transport)),
      encoder_(request_transport, shared_memory_pool_size_bytes, session->library()) {}

PayloadPtr ZenohRequestClientBinding::request(const PayloadPtr& payload, std::optional<double> timeout_s) {
  try {
    static const Payload empty;
    QueryPayload wire = encoder_.encode(payload ? *payload : empty);
    SamplePtr reply = query_client_.request_sample(wire, timeout_s);
    return std::make_shared<const Payload>(decode_data_payload(*reply, response_transport_));
  } catch (const ZenohRemoteQueryError& e) {
    throw ZenohRemoteRequestError(e.message(), std::current_exception());
  } catch (const ZenohQueryError& e) {
    throw ZenohRequestError(e.message(), std::current_exception());
  }
}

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

std::shared_ptr<ZenohRequestServerBinding> ZenohRequestServerDispatcher::binding(
    const std::string& port_name, TransportMode request_transport, TransportMode response_transport,
    std::optional<std::int64_t> shared_memory_pool_size_bytes) {
  return std::make_shared<ZenohRequestServerBinding>(queryable_->binding(port_name), request_transport,
                                                     response_transport, shared_memory_pool_size_bytes);
}

ZenohRequestServerBinding::ZenohRequestServerBinding(std::shared_ptr<ZenohQueryableBinding> queryable,
                                                     TransportMode request_transport,
                                                     TransportMode response_transport,
                                                     std::optional<std::int64_t> shared_memory_pool_size_bytes)
    : queryable_(std::move(queryable)),
      request_transport_(resolved_transport(request_transport)),
      encoder_(response_transport, shared_memory_pool_size_bytes, queryable_->dispatcher()->library()) {}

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

void ZenohRequestServerBinding::close() {
  std::exception_ptr failure = attempt([&] {
    queryable_->close();
  });
  encoder_.close();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vorn
