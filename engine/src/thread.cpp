/*
 * Starts threads through a replaceable factory and keeps per-thread state that lets a run of
 * deliveries share one host hold. Callers ask thread_factory() for the current factory, which is
 * the native one unless another is installed. A native thread reports its end through a state
 * shared with its handle, so either may outlive the other. The batch functions act only on the
 * calling thread's state and need no lock.
 */
#include "vorn/thread.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "vorn/error_info.hpp"

namespace vorn {
namespace {

class NativeThread final : public Thread {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
    std::atomic<std::thread::id> id{};  // written by the thread itself before its body runs
  };

  NativeThread(std::shared_ptr<Shared> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}

  // Destroying a std::thread that is still joinable terminates the process, so a thread nobody
  // joined is detached and runs on.
  ~NativeThread() override {
    std::lock_guard lock(join_mutex_);
    if (thread_.joinable()) thread_.detach();
  }

  // Waits for the ended flag first, as std::thread::join() has no timeout. Only then is the system
  // thread joined, with little left for it to do. join_mutex_ lets several callers join: the later
  // ones find it no longer joinable and also return true.
  bool join(std::optional<std::chrono::nanoseconds> timeout) override {
    {
      std::unique_lock lock(shared_->mutex);
      if (timeout) {
        // Waits in bounded slices: a far deadline must not overflow the clock's arithmetic.
        auto deadline = saturating_deadline(*timeout);
        while (!shared_->ended) {
          auto now = std::chrono::steady_clock::now();
          if (now >= deadline) return false;
          // A 60 hour timeout waits in slices of 24, 24 and 12 hours. The loop tests ended again
          // after each one, which also covers spurious wakeups.
          auto slice = std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::hours(24));
          shared_->ended_cv.wait_for(lock, slice);
        }
      } else {
        shared_->ended_cv.wait(lock, [&] { return shared_->ended; });
      }
    }
    std::lock_guard lock(join_mutex_);
    if (thread_.joinable()) thread_.join();
    return true;
  }

  bool is_alive() const override {
    std::lock_guard lock(shared_->mutex);
    return !shared_->ended;
  }

  bool is_current() const noexcept override { return std::this_thread::get_id() == shared_->id.load(); }

 private:
  static std::chrono::steady_clock::time_point saturating_deadline(std::chrono::nanoseconds timeout) {
    auto now = std::chrono::steady_clock::now();
    auto room = std::chrono::steady_clock::time_point::max() - now;
    // Compared with the room left on the clock, because now + timeout could overflow.
    return timeout >= room ? std::chrono::steady_clock::time_point::max() : now + timeout;
  }

  std::shared_ptr<Shared> shared_;
  std::mutex join_mutex_;
  std::thread thread_;
};

void report_uncaught(const std::string& name, const std::exception_ptr& error) {
  ErrorInfo info = describe_error(error);
  std::fprintf(stderr, "Exception in thread %s: %s: %s\n", name.c_str(), info.type_name.c_str(),
               info.text.c_str());
}

class NativeThreadFactory final : public ThreadFactory {
 public:
  std::shared_ptr<Thread> start(const ThreadOptions& options, std::function<void()> body) override {
    auto shared = std::make_shared<NativeThread::Shared>();
    std::thread thread([shared, name = options.name, body = std::move(body)]() mutable {
      shared->id.store(std::this_thread::get_id());
      // Linux allows 15 characters and a terminating null and rejects longer names, so
      // "in-memory-input-callback" shows as "in-memory-input".
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      try {
        body();
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // An exception leaving a thread's function would terminate the process, so it is printed
        // and the thread ends normally.
        report_uncaught(name, std::current_exception());
      }
      body = nullptr;  // what the body owns goes before the thread counts as ended
      std::lock_guard lock(shared->mutex);
      shared->ended = true;
      shared->ended_cv.notify_all();
    });
    return std::make_shared<NativeThread>(shared, std::move(thread));
  }
};

std::mutex& factory_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<ThreadFactory>& installed_factory() {
  static auto* factory = new std::shared_ptr<ThreadFactory>();  // outlives static destruction
  return *factory;
}

}  // namespace

std::shared_ptr<ThreadFactory> native_thread_factory() {
  static auto* factory = new std::shared_ptr<ThreadFactory>(std::make_shared<NativeThreadFactory>());
  return *factory;
}

// A null installed factory stands for the native one, so set_thread_factory(nullptr) restores the
// default. Threads already started are not affected.
std::shared_ptr<ThreadFactory> thread_factory() {
  std::lock_guard lock(factory_mutex());
  auto& factory = installed_factory();
  return factory ? factory : native_thread_factory();
}

void set_thread_factory(std::shared_ptr<ThreadFactory> factory) {
  std::lock_guard lock(factory_mutex());
  installed_factory() = std::move(factory);
}

// ---- delivery batches ----

namespace {
struct BatchState {
  int depth = 0;
  void (*release)(void*) = nullptr;
  void* state = nullptr;
};
thread_local BatchState t_batch;
}  // namespace

DeliveryBatch::DeliveryBatch() noexcept { ++t_batch.depth; }

DeliveryBatch::~DeliveryBatch() {
  // Batches nest: only the end of the outermost one on this thread releases the hold.
  if (--t_batch.depth == 0) release_host_hold();
}

bool in_delivery_batch() noexcept { return t_batch.depth > 0; }

bool host_hold_kept() noexcept { return t_batch.release != nullptr; }

void keep_host_hold(void (*release)(void* state), void* state) noexcept {
  // Nothing is recorded outside a batch or when a hold is already kept, and release is then not
  // called from here. host_hold_kept() tells the caller what stands.
  if (t_batch.depth == 0 || t_batch.release) return;
  t_batch.release = release;
  t_batch.state = state;
}

void release_host_hold() noexcept {
  // Cleared before the call, so a nested release finds nothing and the hold is released only once.
  auto* release = std::exchange(t_batch.release, nullptr);
  if (release) release(std::exchange(t_batch.state, nullptr));
}

// Hands the state to the caller without calling release; from then on the batch's end does nothing
// for it.
void* take_host_hold() noexcept {
  if (!t_batch.release) return nullptr;
  t_batch.release = nullptr;
  return std::exchange(t_batch.state, nullptr);
}

// Puts the given hold in place for the scope's life and the previous one back at its end, calling
// neither release function. Scopes must end in reverse order of their creation.
HostHoldScope::HostHoldScope(void (*release)(void* state), void* state) noexcept
    : previous_release_(std::exchange(t_batch.release, release)), previous_state_(std::exchange(t_batch.state, state)) {}

HostHoldScope::~HostHoldScope() {
  t_batch.release = previous_release_;
  t_batch.state = previous_state_;
}

}  // namespace vorn
