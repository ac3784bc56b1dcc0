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
    if (declared) let_go("the subscriber on " + quoted(key_expr), [&] { declared->undeclare(); });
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

// The first failed delivery ends a dispatch thread, whatever the reporter does. What the reporter
// raises (the default one raises the failure itself) comes back, to leave the thread unhandled: the
// host shows it where it shows every uncaught thread error (Python: threading.excepthook).
std::exception_ptr report_failure(const DispatchFailureReporter& reporter, const std::exception_ptr& failure) {
  try {
    reporter(failure);
    return nullptr;
  } catch (const HostShutdown&) {
    return nullptr;
  } catch (abi::__forced_unwind&) {
    throw;  // a thread the host ends unwinds through here
  } catch (...) {
    return std::current_exception();
  }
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

// The intake of the callback subscribers: a bounded queue that drops its oldest entry, filled from
// Zenoh (the source, below), and one dispatch thread that delivers the entries in order until the
// intake is closed and drained, or until the first failed delivery, after which the intake takes
// nothing more and lets go of what it holds (an entry may hold shared memory).
//
// `Source` (deriving from this) says where entries come from:
//   declare()          declares the subscriber (called once per start, before the thread starts);
//   take_waiting()     an entry that already waits, without blocking;
//   wait_next()        waits for the next entry; none once the intake is closed and drained;
//   before_undeclare() runs in close, before the subscriber is undeclared;
//   kWaitsInLibrary    whether the thread waits inside the library (then it is stopped at exit, and
//                      a close whose undeclaring failed does not wait for it).
template <class Source, class Entry>
struct Intake : ExitStop, std::enable_shared_from_this<Source> {
  using Receiver = std::function<void(const Entry&)>;

  Intake(zenoh::SessionPtr s, std::string k, const CallbackTexts& t)
      : session(std::move(s)), key_expr(std::move(k)), texts(t) {}

  const zenoh::SessionPtr session;
  const std::string key_expr;
  const CallbackTexts& texts;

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
  std::size_t capacity = 0;  // 0 until started
  bool closed = false;
  std::atomic<bool> ended{false};  // the dispatch thread ended on a failure
  Receiver receiver;
  DispatchFailureReporter reporter;

  Source& source() { return static_cast<Source&>(*this); }

  void start(Receiver r, std::int64_t cap, DispatchFailureReporter failure_reporter) {
    {
      std::lock_guard lock(control);
      if (started || starting) throw ZenohBindingError(texts.already_started);
      if (cap < 1) throw ValueError(texts.capacity);
      starting = true;
    }
    try {
      bool closed_before = false;
      {
        // What a failed earlier start left is released after the lock: it may hold host objects.
        std::lock_guard lock(queue_mutex);
        std::swap(receiver, r);
        std::swap(reporter, failure_reporter);
        capacity = static_cast<std::size_t>(cap);
        closed_before = closed;
      }
      zenoh::SubscriberPtr declared = source().declare();
      std::shared_ptr<Thread> worker;
      try {
        auto self = this->shared_from_this();
        const std::string name = texts.thread_prefix + key_expr;
        worker = thread_factory()->start({name, Daemon::kYes}, [self, name, closed_before] {
          // Closed before it was started: every sample is discarded.
          std::exception_ptr unhandled;
          if (!closed_before) run_thread(name, [&] { unhandled = self->dispatch(); });
          if (unhandled) std::rethrow_exception(unhandled);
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
      if constexpr (Source::kWaitsInLibrary) register_exit_stop(this->weak_from_this());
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

  // Under queue_mutex: appends `entry`; a full queue hands its oldest to `dropped`, which the caller
  // releases after the lock.
  void append_locked(Entry entry, std::optional<Entry>& dropped) {
    if (buffer.size() >= capacity) {
      dropped.emplace(std::move(buffer.front()));
      buffer.pop_front();
    }
    buffer.push_back(std::move(entry));
  }

  // Under queue_mutex: the oldest entry, if any.
  std::optional<Entry> pop_locked() {
    if (buffer.empty()) return std::nullopt;
    std::optional<Entry> entry(std::move(buffer.front()));
    buffer.pop_front();
    return entry;
  }

  std::optional<Entry> next_queued() {
    // Plain, though taken with a batch's hold kept: its other holder (the push from Zenoh's thread)
    // never waits while it holds it.
    std::lock_guard lock(queue_mutex);
    return pop_locked();
  }

  // Delivers until closed and drained, or until the first failed delivery; returns what its report
  // raised, if anything.
  std::exception_ptr dispatch() {
    // Entries that already wait go over in one batch: a host takes its lock once for all of them.
    std::optional<DeliveryBatch> batch;
    for (;;) {
      std::optional<Entry> entry = source().take_waiting();
      if (!entry) {
        batch.reset();  // nothing waits keeping the host's lock
        entry = source().wait_next();
        if (!entry) return nullptr;
      }
      if (!batch) batch.emplace();
      try {
        if (!receiver) throw ZenohBindingError(texts.no_receiver);
        receiver(*entry);
      } catch (const HostShutdown&) {
        return nullptr;
      } catch (abi::__forced_unwind&) {
        throw;  // a thread the host ends unwinds through here
      } catch (...) {
        std::exception_ptr failure = std::current_exception();
        entry.reset();
        stop_intake();
        return report_failure(reporter, failure);
      }
    }
  }

  // After the first failed delivery nothing will be delivered again: take no more samples and let go
  // of the queued ones rather than keep them until close.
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
    bool undeclared = true;
    if (declared) {
      source().before_undeclare();
      undeclared = let_go("the subscriber on " + quoted(key_expr), [&] { declared->undeclare(); });
      declared.reset();
    }
    {
      std::lock_guard lock(queue_mutex);
      closed = true;
    }
    queue_cv.notify_all();
    // A thread that waits in the library's channel waits on while undeclaring has not closed it: it
    // ends when the session closes the channel, and is not waited for, here or by a later close.
    if (!undeclared && Source::kWaitsInLibrary) {
      std::lock_guard lock(control);
      thread.reset();
      return;
    }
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
};

// Zenoh's callback admits each sample as an entry (the protobuf subscriber checks and copies it; a
// sample that fails never enters the queue). Zenoh's own ring channel cannot serve as the queue here:
// undeclaring the subscriber discards what it holds, and close must deliver it.
template <class Entry>
struct QueueIntake : Intake<QueueIntake<Entry>, Entry> {
  using Core = Intake<QueueIntake<Entry>, Entry>;
  // Turns a sample into an entry on Zenoh's thread; a throw discards the sample.
  using Admit = Entry (*)(const SamplePtr&);
  static constexpr bool kWaitsInLibrary = false;

  QueueIntake(zenoh::SessionPtr s, std::string k, const CallbackTexts& t, Admit a)
      : Core(std::move(s), std::move(k), t), admit(a) {}

  const Admit admit;

  zenoh::SubscriberPtr declare() {
    std::weak_ptr<QueueIntake> weak = this->weak_from_this();
    return this->session->declare_subscriber(this->key_expr, [weak](const SamplePtr& sample) {
      if (auto self = weak.lock()) self->enqueue(sample);
    });
  }

  // On Zenoh's thread: constant work under the lock; what is dropped is released after it.
  void enqueue(const SamplePtr& sample) {
    try {
      if (this->ended.load(std::memory_order_acquire)) return;  // not even copied
      Entry entry = admit(sample);
      std::optional<Entry> dropped;
      {
        std::lock_guard lock(this->queue_mutex);
        if (this->closed || this->ended.load(std::memory_order_relaxed)) {
          dropped.emplace(std::move(entry));
        } else if (this->capacity == 0) {
          return;  // not started: nothing can arrive before start, so nothing is kept
        } else {
          this->append_locked(std::move(entry), dropped);
        }
      }
      this->queue_cv.notify_one();
    } catch (abi::__forced_unwind&) {
      throw;  // a thread the host ends unwinds through here
    } catch (...) {
      // A sample that fails the intake check is discarded here; Zenoh's thread goes on.
    }
  }

  std::optional<Entry> take_waiting() { return this->next_queued(); }

  std::optional<Entry> wait_next() {
    std::unique_lock lock(this->queue_mutex);
    this->queue_cv.wait(lock, [this] { return !this->buffer.empty() || this->closed; });
    return this->pop_locked();
  }

  void before_undeclare() {}
};

// The sample subscriber's source, which takes whole samples untested. It reads Zenoh's own ring
// channel of `capacity` samples, which drops its oldest (one thread hop less than a callback, and
// under a host one hand-over of its interpreter lock less per sample). Undeclaring discards what that
// channel holds, so close first moves it into the intake's queue, which the thread delivers before it
// ends; undeclaring after the first failed delivery lets go of what the channel holds.
struct RingIntake : Intake<RingIntake, SamplePtr> {
  static constexpr bool kWaitsInLibrary = true;

  using Intake::Intake;

  // Set by declare, before the thread starts; close reads it only once start has finished.
  zenoh::HandlerPtr<const zenoh::Sample> channel;

  zenoh::SubscriberPtr declare() {
    zenoh::SubscriberPtr declared = session->declare_subscriber(key_expr, zenoh::RingChannel{std::min(capacity, kMaxRingSamples)});
    channel = declared->handler();
    return declared;
  }

  // The queue (which only close fills) first: a sample the thread took from the channel meanwhile is
  // older than what close moved there.
  std::optional<SamplePtr> take_waiting() {
    if (std::optional<SamplePtr> queued = next_queued()) return queued;
    try {
      if (SamplePtr sample = channel->try_recv()) return sample;
    } catch (const zenoh::ZError&) {
      // closed: the waiting receive finds out
    }
    return std::nullopt;
  }

  // Waits in Zenoh's channel even while close runs: close undeclares only after it has moved what the
  // channel held into the queue, and that ends the wait.
  std::optional<SamplePtr> wait_next() {
    for (;;) {
      try {
        if (SamplePtr sample = channel->recv()) return sample;
      } catch (const zenoh::ZError&) {
        return next_queued();
      }
      if (std::optional<SamplePtr> queued = next_queued()) return queued;
    }
  }

  // Moves what the channel holds into the queue, keeping the newest `capacity` samples.
  void before_undeclare() {
    try {
      while (SamplePtr sample = channel->try_recv()) {
        std::optional<SamplePtr> dropped;
        std::lock_guard lock(queue_mutex);
        append_locked(std::move(sample), dropped);
      }
    } catch (const zenoh::ZError&) {
      // the channel is gone: what it held is gone with it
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
