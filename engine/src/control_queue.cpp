#include "vorn/control_queue.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "vorn/thread.hpp"

namespace vorn {
namespace {

using Clock = CooperativeControlQueue::Clock;

// How often a wait wakes to run its interrupt check.
constexpr std::chrono::milliseconds kInterruptSlice{50};

// Waits longer than this are the same as waiting forever, and keep the deadline from overflowing.
constexpr double kLongestWaitS = 1e9;

}  // namespace

// One submitted operation, shared by its submitter, the queue and the thread that completes it.
struct CooperativeControlQueue::Pending {
  Operation operation;
  std::optional<Clock::time_point> deadline;
  std::mutex mutex;
  std::condition_variable completed_cv;
  bool completed = false;
  std::exception_ptr error;  // written once, before `completed`

  void complete(std::exception_ptr failure) {
    {
      std::lock_guard lock(mutex);
      error = std::move(failure);
      completed = true;
    }
    completed_cv.notify_all();
  }
};

void CooperativeControlQueue::validate_timeout(double timeout_s) {
  if (!std::isfinite(timeout_s) || timeout_s < 0) refuse_timeout();
}

void CooperativeControlQueue::refuse_timeout() { throw ValueError("timeout_s must be a finite non-negative number"); }

void CooperativeControlQueue::submit(Operation operation, const InterruptCheck& interrupt,
                                     std::optional<Clock::time_point> deadline) {
  auto record = std::make_shared<Pending>();
  record->operation = std::move(operation);
  record->deadline = deadline;
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw ControlQueueClosedError("Node Control queue is closed");
    if (deadline && Clock::now() >= *deadline) throw ControlOperationExpiredError();
    pending_.push_back(record);
  }
  condition_.notify_one();
  std::unique_lock lock(record->mutex);
  while (!record->completed) {
    auto until = Clock::time_point::max();
    if (interrupt) until = Clock::now() + kInterruptSlice;
    if (deadline) until = std::min(until, *deadline);
    if (until == Clock::time_point::max()) {
      record->completed_cv.wait(lock);
      continue;
    }
    record->completed_cv.wait_until(lock, until);
    if (record->completed) break;
    lock.unlock();
    if (deadline && Clock::now() >= *deadline) {
      if (withdraw(record)) {
        record->operation = nullptr;  // never run: its captures go here, on the submitter's thread
        throw ControlOperationExpiredError();
      }
      deadline.reset();  // taken meanwhile: it runs to its end, or process_next fails it as expired
    }
    if (interrupt) interrupt();
    lock.lock();
  }
  if (record->error) std::rethrow_exception(record->error);
}

bool CooperativeControlQueue::withdraw(const std::shared_ptr<Pending>& record) {
  std::lock_guard lock(mutex_);
  auto it = std::find(pending_.begin(), pending_.end(), record);
  if (it == pending_.end()) return false;  // taken (or failed by close): it completes by itself
  pending_.erase(it);
  return true;
}

bool CooperativeControlQueue::process_next(double timeout_s, const InterruptCheck& interrupt) {
  validate_timeout(timeout_s);
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(std::min(timeout_s, kLongestWaitS)));
  for (;;) {
    std::shared_ptr<Pending> record;
    {
      HoldFreeLock lock(mutex_);
      while (pending_.empty() && !closed_) {
        if (timeout_s == 0) return false;
        const auto now = Clock::now();
        if (deadline <= now) return false;
        if (!interrupt) {
          lock.wait_until(condition_, deadline);
          continue;
        }
        // The first wait let go of the hold: the interrupt check takes the host's lock itself.
        lock.wait_until(condition_, std::min(deadline, now + kInterruptSlice));
        if (!pending_.empty() || closed_) break;
        lock.unlock();
        interrupt();
        lock.lock();
      }
      if (pending_.empty()) return false;
      record = std::move(pending_.front());
      pending_.pop_front();
    }
    release_host_hold();  // the operation runs with the host's lock let go, as it always did
    if (record->deadline && Clock::now() >= *record->deadline) {
      // Its requester has given up on it: it must not change the Node now.
      record->operation = nullptr;
      record->complete(std::make_exception_ptr(ControlOperationExpiredError()));
      continue;
    }
    std::exception_ptr failure;
    try {
      record->operation();
    } catch (...) {  // every kind: the submitter decides what it means
      failure = std::current_exception();
    }
    // The operation's captures are dropped here, on the thread that ran it.
    record->operation = nullptr;
    record->complete(std::move(failure));
    return true;
  }
}

void CooperativeControlQueue::close() {
  std::deque<std::shared_ptr<Pending>> taken;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    taken.swap(pending_);
  }
  condition_.notify_all();
  for (auto& record : taken) {
    record->operation = nullptr;
    record->complete(std::make_exception_ptr(
        ControlQueueClosedError("Node connection closed before the Control operation was processed")));
  }
}

std::size_t CooperativeControlQueue::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

bool CooperativeControlQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace vorn
