/*
 * Runs a step again and again on its own thread at a fixed period until it is stopped or the step
 * fails. The object and its thread share one State, and the stop signal in it both ends the loop
 * and cuts its waits short. Start times are counted from the planned start, not from the end of a
 * step, so short delays do not add up and starts missed by a long step are skipped. A start after
 * a finished or failed run needs a stop first, because stop is what lets go of the old thread.
 */
#include "vorn/execution.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include "vorn/error_info.hpp"

namespace vorn {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // A sum can overflow only when both numbers have the same sign, so the sign of b tells which end
  // was passed: kMax + 1 gives kMax, kMin + -1 gives kMin.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMax : kMin;
  return sum;
}

class MonotonicClock final : public ExecutionClock {
 public:
  std::int64_t now_ns() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  bool wait(const StopSignal& stop, std::int64_t wait_ns) override { return stop.wait_for(wait_ns); }
};

// Lets the new thread run its loop only once start has published it, so that a step calling stop
// always finds its own thread held.
class Gate {
 public:
  void open(bool go) {
    std::lock_guard lock(mutex_);
    opened_ = true;
    go_ = go;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers a gate opened before the wait began as well as wakeups without a cause.
    cv_.wait(lock, [&] { return opened_; });
    return go_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool opened_ = false;
  bool go_ = false;
};

}  // namespace

// ---- StopSignal ----

void StopSignal::set() {
  std::lock_guard lock(mutex_);
  set_ = true;
  cv_.notify_all();
}

void StopSignal::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool StopSignal::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool StopSignal::wait_for(std::int64_t wait_ns) const {
  using std::chrono::steady_clock;
  std::unique_lock lock(mutex_);
  // Zero or a negative time does not block; it just reports the signal's current state.
  if (set_ || wait_ns <= 0) return set_;
  auto now = steady_clock::now();
  // Time left before the clock's largest value. A longer wait is cut to that value, because adding
  // it to now would overflow.
  auto room = (steady_clock::time_point::max() - now).count();
  auto deadline = wait_ns >= room ? steady_clock::time_point::max()
                                  : now + std::chrono::nanoseconds(wait_ns);
  // Bounded slices keep far deadlines clear of overflow inside the platform's wait.
  while (!set_) {
    now = steady_clock::now();
    if (now >= deadline) break;
    // A wait of 60 hours runs as slices of 24, 24 and 12. The loop checks flag and deadline after
    // each, so an early wakeup only starts another round.
    auto slice = std::min<steady_clock::duration>(deadline - now, std::chrono::hours(24));
    cv_.wait_for(lock, slice);
  }
  return set_;
}

std::shared_ptr<ExecutionClock> monotonic_execution_clock() {
  // Allocated once and not freed, so threads still running while statics are destroyed can go on
  // using it.
  static auto* clock = new std::shared_ptr<ExecutionClock>(std::make_shared<MonotonicClock>());
  return *clock;
}

// Moves a start that has passed forward by whole periods, keeping the phase. With next 100,
// completed 250 and period 60, the overrun is 150, which rounds up to 3 periods, giving 280. With
// completed 220 it is exactly 2 periods, giving 220, so the step is due at once.
std::int64_t skip_missed_starts(std::int64_t next_start_ns, std::int64_t completed_at_ns,
                                std::int64_t period_ns) {
  if (period_ns < 1) throw ValueError("Periodic execution period_ns must be a positive integer");
  if (next_start_ns >= completed_at_ns) return next_start_ns;
  // Unsigned arithmetic: the overrun of any two 64-bit times fits, and far results saturate.
  auto next = static_cast<std::uint64_t>(next_start_ns);
  auto period = static_cast<std::uint64_t>(period_ns);
  std::uint64_t overrun = static_cast<std::uint64_t>(completed_at_ns) - next;
  std::uint64_t missed = overrun / period + (overrun % period != 0 ? 1 : 0);
  std::uint64_t advance = 0;
  // The subtraction wraps modulo 2^64, so the distance to kMax comes out right for a negative
  // start too.
  std::uint64_t room = static_cast<std::uint64_t>(kMax) - next;
  if (__builtin_mul_overflow(missed, period, &advance) || advance > room) return kMax;
  return static_cast<std::int64_t>(next + advance);
}

// ---- PeriodicExecution ----

struct PeriodicExecution::State {
  // Held by both the PeriodicExecution and the thread's closure, so a loop still running when the
  // object is destroyed keeps valid data.
  std::string name;
  std::string quoted_name;
  std::int64_t period_ns;
  ExecutionStep step;
  FaultReporter fault_reporter;
  std::shared_ptr<ExecutionClock> clock;
  std::shared_ptr<ThreadFactory> threads;
  StopSignal stop;

  void run() {
    std::int64_t next_start_ns = clock->now_ns();  // fixes the phase of the whole run
    while (!stop.is_set()) {
      std::string fault;
      try {
        step();
      } catch (abi::__forced_unwind&) {  // the platform is ending this thread
        throw;
      } catch (...) {
        ErrorInfo info = describe_current_error();
        if (!info.ordinary) throw;  // an interruption is not ours to report
        fault = name + ": " + info.type_name + ": " + info.text;
      }
      // A failure text holds at least its separators, so empty means the step succeeded. Reporting
      // here, outside the handler, means the step's exception is no longer being handled when the
      // reporter runs.
      if (!fault.empty()) {
        fault_reporter(kPeriodicExecutionFailed, fault);
        return;
      }
      // With period 10 and a planned start at 0, a step done at 4 waits 6 for the start at 10. A
      // step done at 25 has missed 10 and 20, so it waits 5 for 30.
      next_start_ns = saturating_add(next_start_ns, period_ns);
      std::int64_t completed_at_ns = clock->now_ns();
      next_start_ns = skip_missed_starts(next_start_ns, completed_at_ns, period_ns);
      if (clock->wait(stop, next_start_ns - completed_at_ns)) return;
    }
  }
};

PeriodicExecution::PeriodicExecution(PeriodicExecutionOptions options) {
  if (options.name.empty()) throw ValueError("Periodic execution name must not be empty");
  if (options.period_ns < 1) throw ValueError("Periodic execution period_ns must be a positive integer");
  state_ = std::make_shared<State>();
  // Must come before the next line, which moves the name away.
  state_->quoted_name = options.quoted_name.empty() ? "'" + options.name + "'" : std::move(options.quoted_name);
  state_->name = std::move(options.name);
  state_->period_ns = options.period_ns;
  state_->step = std::move(options.step);
  state_->fault_reporter = std::move(options.fault_reporter);
  state_->clock = options.clock ? std::move(options.clock) : monotonic_execution_clock();
  state_->threads = std::move(options.threads);
}

PeriodicExecution::~PeriodicExecution() = default;

const std::string& PeriodicExecution::name() const noexcept { return state_->name; }

std::int64_t PeriodicExecution::period_ns() const noexcept { return state_->period_ns; }

bool PeriodicExecution::is_running() const {
  std::shared_ptr<Thread> thread;
  {
    std::lock_guard lock(mutex_);
    thread = thread_;
  }
  return thread && thread->is_alive();
}

void PeriodicExecution::start() {
  {
    std::lock_guard lock(mutex_);
    // starting_ claims the slot while the lock is released for the launch, so a second start in
    // that gap is refused as well.
    if (thread_ || starting_)
      throw RuntimeError("Periodic execution " + state_->quoted_name + " is already started");
    starting_ = true;
  }
  // A signal left set by an earlier stop would end the new loop before its first step.
  state_->stop.clear();
  auto gate = std::make_shared<Gate>();
  std::shared_ptr<Thread> thread;
  try {
    auto factory = state_->threads ? state_->threads : thread_factory();
    thread = factory->start({state_->name, Daemon::kInherit}, [state = state_, gate] {
      if (gate->wait()) state->run();
    });
  } catch (...) {
    // If a thread did start before the failure, it is released without running the loop.
    gate->open(false);
    std::lock_guard lock(mutex_);
    starting_ = false;
    throw;
  }
  {
    std::lock_guard lock(mutex_);
    thread_ = thread;
    starting_ = false;
  }
  gate->open(true);
}

void PeriodicExecution::stop(std::int64_t timeout_ns) {
  if (timeout_ns < 1) throw ValueError("Periodic execution stop timeout_ns must be a positive integer");
  std::shared_ptr<Thread> thread;
  {
    std::lock_guard lock(mutex_);
    thread = thread_;
  }
  if (!thread) return;
  // A thread joining itself could only wait out the timeout.
  if (thread->is_current()) throw RuntimeError("Periodic execution cannot stop itself");
  state_->stop.set();
  // On a timeout the signal stays set and thread_ stays held: start keeps refusing, and stop can
  // be called again to go on waiting.
  if (!thread->join(std::chrono::nanoseconds(timeout_ns))) {
    throw PeriodicExecutionStopTimeoutError("Periodic execution " + state_->quoted_name +
                                            " did not stop within " + std::to_string(timeout_ns) +
                                            " ns");
  }
  std::lock_guard lock(mutex_);
  // The join ran without the lock, so another stop and start may have put a new thread here by
  // now; only the joined one is dropped.
  if (thread_ == thread) thread_.reset();
}

}  // namespace vorn
