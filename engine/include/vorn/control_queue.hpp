// The cooperative control queue: moves control operations from the thread on which control queries
// arrive onto a thread the application chooses.
//
// The control handler submits each state-changing operation from the control queryable's thread and
// blocks there; the application's process_next (inside process_control) takes the oldest pending
// operation and runs it on its own thread, so every lifecycle callback a control request sets off
// runs there. Whatever the operation throws, of any kind, is thrown again from submit as the same
// exception object.
//
// Thread-safe: any number of threads may submit, process and close at once. The queue's lock is a
// leaf lock, held only to queue, take or close; never while an operation runs, a waiter is woken or
// an interrupt check runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "vorn/error.hpp"

namespace vorn {

// An operation that met a closed queue: "Node Control queue is closed" (closed before submit) or
// "Node connection closed before the Control operation was processed" (closed while it waited).
class ControlQueueClosedError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// An operation that no process_next took before its deadline: "Node Control operation expired before
// it was processed". It never ran.
class ControlOperationExpiredError : public RuntimeError {
 public:
  ControlOperationExpiredError() : RuntimeError("Node Control operation expired before it was processed") {}
};

class CooperativeControlQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Operation = std::function<void()>;
  // Called now and then while a wait goes on, holding no lock; whatever it throws ends the wait (so
  // that the host can deliver an interruption to a waiting thread). Empty: never called.
  using InterruptCheck = std::function<void()>;

  CooperativeControlQueue() = default;
  CooperativeControlQueue(const CooperativeControlQueue&) = delete;
  CooperativeControlQueue& operator=(const CooperativeControlQueue&) = delete;

  // Queues `operation` and waits, without a time limit, until a process_next has run it or close has
  // failed it; throws what it threw. ControlQueueClosedError when the queue is closed before the call
  // (the operation never runs) or closes while it waits. An exception from `interrupt` leaves the
  // operation queued (it still runs later) and passes out of submit.
  // With a `deadline`, an operation not taken by then never runs: submit takes it back out of the
  // queue and throws ControlOperationExpiredError (at once when the deadline has already passed);
  // once taken, it runs to its end however long that takes.
  void submit(Operation operation, const InterruptCheck& interrupt = {},
              std::optional<Clock::time_point> deadline = std::nullopt);

  // Waits up to `timeout_s` seconds for an operation (not at all for 0), runs the oldest on the
  // calling thread and returns true; false when none came or the queue is closed. An operation whose
  // deadline has passed is failed with ControlOperationExpiredError instead, and the wait goes on for
  // the next one. The operation's
  // exceptions never escape; they go to its submitter. ValueError "timeout_s must be a finite
  // non-negative number" for a bad time limit, also on a closed queue. An exception from `interrupt`
  // ends the wait, nothing taken.
  bool process_next(double timeout_s = 0.0, const InterruptCheck& interrupt = {});

  // Marks the queue closed and fails every pending operation with its own ControlQueueClosedError;
  // an operation already taken runs to its end. Later calls do nothing.
  void close();

  // ValueError "timeout_s must be a finite non-negative number" unless 0 <= timeout_s < infinity.
  static void validate_timeout(double timeout_s);
  // The same refusal, for a time-out that is no number at all.
  [[noreturn]] static void refuse_timeout();

  // Observation: operations waiting to be taken, and whether close has run.
  std::size_t pending_count() const;
  bool closed() const;

 private:
  struct Pending;
  // Takes `record` out of the queue unless a process_next or close has taken it first.
  bool withdraw(const std::shared_ptr<Pending>& record);

  mutable std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<std::shared_ptr<Pending>> pending_;
  bool closed_ = false;
};

}  // namespace vorn
