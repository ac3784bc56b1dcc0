// Periodic execution: one step run at a fixed period on a dedicated thread.
//
// The first step runs at once and fixes the phase of the run; later starts stay on that phase, and
// when a step overruns one or more starts every missed start is skipped and the next step begins at
// the first boundary not in the past. A step that fails with an ordinary error is reported once to
// the fault reporter and ends the run; an interruption or exit request ends it without a report and
// goes to the thread's uncaught-error handling, as does an error of the fault reporter itself. No
// catch-up steps, no retries, no change of period. The loop holds no lock while the step or the
// reporter runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "vorn/error.hpp"
#include "vorn/thread.hpp"

namespace vorn {

// Raised by PeriodicExecution::stop when the thread did not end in time.
class PeriodicExecutionStopTimeoutError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The work run once per period.
using ExecutionStep = std::function<void()>;
// Receives a fault code and a fault message.
using FaultReporter = std::function<void(const std::string& code, const std::string& message)>;

inline constexpr const char* kPeriodicExecutionFailed = "periodic_execution_failed";

// A one-shot flag that a waiting thread can sleep on; set wakes every waiter at once.
class StopSignal {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits up to `wait_ns` (any length) for the flag; returns the flag.
  bool wait_for(std::int64_t wait_ns) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// The time source of the loop and its stop-aware sleep; tests replace it.
class ExecutionClock {
 public:
  virtual ~ExecutionClock() = default;
  // Monotonic time in nanoseconds.
  virtual std::int64_t now_ns() = 0;
  // Sleeps up to `wait_ns` or until `stop` is set; returns whether it is set.
  virtual bool wait(const StopSignal& stop, std::int64_t wait_ns) = 0;
};

// The platform's monotonic clock (the one Python's time.monotonic_ns reads).
std::shared_ptr<ExecutionClock> monotonic_execution_clock();

// The first boundary of the phase of `next_start_ns` at or after `completed_at_ns`; `next_start_ns`
// itself when the step finished in time. Saturates instead of overflowing. ValueError for a period
// below 1.
std::int64_t skip_missed_starts(std::int64_t next_start_ns, std::int64_t completed_at_ns,
                                std::int64_t period_ns);

struct PeriodicExecutionOptions {
  std::string name;          // names the thread, and appears plain in fault messages
  std::int64_t period_ns = 0;
  ExecutionStep step;
  FaultReporter fault_reporter;
  std::string quoted_name;   // the name as messages quote it; empty: the name in single quotes
  std::shared_ptr<ExecutionClock> clock;     // empty: the monotonic clock
  std::shared_ptr<ThreadFactory> threads;    // empty: the installed factory, when start is called
};

// Owner operations (start, stop) may be called from any thread; is_running too. Dropping the object
// leaves a running thread running to the end of its run; the thread keeps the step and the reporter.
class PeriodicExecution {
 public:
  // ValueError "Periodic execution name must not be empty" for an empty name, then "Periodic execution
  // period_ns must be a positive integer" for a period below 1.
  explicit PeriodicExecution(PeriodicExecutionOptions options);
  ~PeriodicExecution();

  PeriodicExecution(const PeriodicExecution&) = delete;
  PeriodicExecution& operator=(const PeriodicExecution&) = delete;

  const std::string& name() const noexcept;
  std::int64_t period_ns() const noexcept;

  // A thread is held and still alive.
  bool is_running() const;

  // Starts a new run on a new thread (named by the name, daemon flag taken from the calling thread)
  // and returns once it has begun. RuntimeError "Periodic execution <quoted> is already started"
  // while a thread is held, alive or not; a failure to start the thread passes on unchanged and
  // leaves the execution not started.
  void start();

  // Asks the thread to end and waits up to `timeout_ns`. ValueError "Periodic execution stop
  // timeout_ns must be a positive integer" for a time-out below 1 (checked first); returns at once
  // when no thread is held; RuntimeError "Periodic execution cannot stop itself" on the execution's
  // own thread; PeriodicExecutionStopTimeoutError "Periodic execution <quoted> did not stop within
  // <timeout_ns> ns" when the thread is still alive afterwards (it stays held, the request stays).
  void stop(std::int64_t timeout_ns);

 private:
  struct State;

  std::shared_ptr<State> state_;
  mutable std::mutex mutex_;  // guards thread_ and starting_, never held while waiting
  std::shared_ptr<Thread> thread_;
  bool starting_ = false;
};

}  // namespace vorn
