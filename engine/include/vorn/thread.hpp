// Threads that engine loops run on.
//
// The engine never creates a std::thread directly: it asks the installed ThreadFactory, which the
// Python face replaces with one that runs the loop on a real `threading.Thread` (so that the
// interpreter lists it and its shutdown rules apply). Without a host the factory falls back to
// std::thread. Every operation here is safe to call from any thread. start, join and is_alive may
// wait for the host's interpreter lock (the Python face takes it briefly and releases it while
// joining), so call them holding no engine lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vorn {

// Whether the process waits for a thread at exit.
enum class Daemon {
  kNo,       // the process waits for it
  kYes,      // the process does not wait for it
  kInherit,  // takes over the flag of the thread that starts it
};

struct ThreadOptions {
  std::string name;  // shown to the host exactly as given
  Daemon daemon = Daemon::kInherit;
};

// A started thread. Dropping the handle neither stops nor joins the thread: it runs its body to the
// end, which keeps alive whatever the body owns.
class Thread {
 public:
  virtual ~Thread() = default;

  // Waits until the thread has ended, for at most `timeout` (no limit when absent), and says whether
  // it has. Must not be called on the thread itself (see is_current). May pass on a host error raised
  // while waiting (an interruption of the waiting thread).
  virtual bool join(std::optional<std::chrono::nanoseconds> timeout = std::nullopt) = 0;

  // True until the thread has ended.
  virtual bool is_alive() const = 0;

  // True when called on this thread.
  virtual bool is_current() const noexcept = 0;
};

class ThreadFactory {
 public:
  virtual ~ThreadFactory() = default;

  // Starts a thread running `body` and returns once it has begun to run. Passes on the host's error
  // when the thread cannot be started (nothing runs then). An exception that escapes `body` ends the
  // thread and goes to the host's handling of uncaught thread errors; it never ends the process.
  virtual std::shared_ptr<Thread> start(const ThreadOptions& options, std::function<void()> body) = 0;
};

// The installed factory (the std::thread fallback until a host installs its own).
std::shared_ptr<ThreadFactory> thread_factory();

// Installs `factory`; null puts the fallback back. Threads already started are not affected.
void set_thread_factory(std::shared_ptr<ThreadFactory> factory);

// The std::thread fallback: names the thread (the platform keeps the first 15 bytes), ignores the
// daemon flag, and writes an escaped exception to stderr.
std::shared_ptr<ThreadFactory> native_thread_factory();

// The host's hold. A host keeps its interpreter lock on an engine thread past the delivery it took
// it for, or through a short engine call from its own thread, instead of letting go of it and
// taking it back; the engine keeps one rule for such a hold: none of its waits (for a lock or a
// condition) ever keeps it, since the thread it waits for may want the host's lock. The rule is
// kept by one type: every engine lock or wait that may be reached while a hold is kept is a
// HoldFreeLock, which lets go of the hold before it waits and never otherwise. A plain lock may be
// taken while a hold is kept only where no holder of it ever waits for the host's lock (the port's
// lease, the locks of a publish and of Zenoh's put, a subscriber's queue; each says why there).
//
// Deliveries in a batch. A thread that hands several waiting items over in a row opens a
// DeliveryBatch around them; while it is open, the host may keep its interpreter lock from one
// delivery to the next (keep_host_hold) instead of taking it for each. A batch lasts while items
// wait: letting go of the lock between items and taking it back at once would only keep other
// threads from it (the interpreter hands it over to a waiting thread by itself, at its switch
// interval). Batches nest; the outermost one releases what is kept when it ends. Everything here
// concerns the calling thread only.
class DeliveryBatch {
 public:
  DeliveryBatch() noexcept;
  ~DeliveryBatch();
  DeliveryBatch(const DeliveryBatch&) = delete;
  DeliveryBatch& operator=(const DeliveryBatch&) = delete;
};

// Whether a DeliveryBatch is open on this thread.
bool in_delivery_batch() noexcept;
// Whether this thread keeps a host hold now.
bool host_hold_kept() noexcept;
// Records what the host keeps for the batch: `release(state)` runs once, at release_host_hold or at
// the end of the batch. Only inside a batch, and only when nothing is kept yet.
void keep_host_hold(void (*release)(void* state), void* state) noexcept;
// Lets go of what the host keeps, if anything. Engine code calls it only where it hands the thread
// to work that must run without the host's lock; its waits let go through HoldFreeLock.
void release_host_hold() noexcept;
// Hands what is kept back to the host without releasing it (the state given to keep_host_hold), or
// null when nothing is kept; a delivery takes the batch's hold so that nothing it calls lets go of it.
void* take_host_hold() noexcept;

// A lock on an engine mutex that never waits while the host's hold is kept: taking it (at
// construction or by lock()) lets go of the hold first when the mutex is taken by another thread,
// and a wait on a condition lets go of it before it waits. Uncontended, the hold stays. Movable, as
// std::unique_lock; `Mutex` needs lock, try_lock and unlock.
template <class Mutex>
class HoldFreeLock {
 public:
  explicit HoldFreeLock(Mutex& mutex) : lock_(mutex, std::defer_lock) { lock(); }

  void lock() {
    if (lock_.try_lock()) return;
    release_host_hold();
    lock_.lock();
  }
  void unlock() { lock_.unlock(); }
  bool owns_lock() const noexcept { return lock_.owns_lock(); }

  // As condition.wait_until(lock, deadline), the hold let go first. Only for a std::mutex.
  template <class Clock, class Duration>
  std::cv_status wait_until(std::condition_variable& condition,
                            const std::chrono::time_point<Clock, Duration>& deadline) {
    release_host_hold();
    return condition.wait_until(lock_, deadline);
  }

 private:
  std::unique_lock<Mutex> lock_;
};

// The host's lock kept by its own thread through a short engine operation (a publish from Python):
// the operation runs without handing the lock over, and the engine lets go of it only where it
// would wait (a HoldFreeLock). While the scope lives it replaces whatever the thread keeps; when it
// ends it forgets its own hold without releasing it (the host knows from `release` having run
// whether it must take its lock back) and puts the previous one back.
class HostHoldScope {
 public:
  HostHoldScope(void (*release)(void* state), void* state) noexcept;
  ~HostHoldScope();
  HostHoldScope(const HostHoldScope&) = delete;
  HostHoldScope& operator=(const HostHoldScope&) = delete;

 private:
  void (*previous_release_)(void*);
  void* previous_state_;
};

}  // namespace vorn
