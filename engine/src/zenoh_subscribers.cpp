// Stream subscribers: polled (taken on the caller's thread) and callback (a dispatch thread each).

#include "vorn/zenoh.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vorn/thread.hpp"
#include "zenoh_internal.hpp"

namespace vorn {

using namespace detail;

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

bool is_default_reporter(const DispatchFailureReporter& reporter) {
  using Fn = void (*)(const std::exception_ptr&);
  const Fn* target = reporter.target<Fn>();
  return target != nullptr && *target == &raise_dispatch_failure;
}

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
    for (;;) {
      Entry entry;
      bool waited = false;
      {
        std::unique_lock lock(queue_mutex);
        if (buffer.empty()) {
          lock.unlock();
          batch.reset();  // nothing waits keeping the host's lock
          lock.lock();
          queue_cv.wait(lock, [this] { return !buffer.empty() || closed; });
          if (buffer.empty()) return;
          waited = true;
        }
        entry = std::move(buffer.front());
        buffer.pop_front();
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
    for (;;) {
      SamplePtr sample = next_queued();
      if (!sample && batch) {
        try {
          sample = channel->try_recv();
        } catch (const zenoh::ZError&) {
          // closed: the waiting receive below finds out
        }
      }
      if (!sample) batch.reset();  // nothing waits keeping the host's lock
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

}  // namespace vorn
