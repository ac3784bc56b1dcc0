/*
 * Tests a queue that passes operations from submitting threads to whichever thread calls
 * process_next. submit blocks until its operation has finished or the wait ends some other way: by
 * close, by an interrupt check that throws, or by a deadline. For that reason most tests submit
 * from a helper thread and process on the test thread, then join before reading the results.
 * Promises and pending_count put the threads in a known state before the next step, since the
 * outcome of close or of a deadline depends on whether an operation is queued or already running.
 */
#include "vorn/control_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorn {
namespace {

// An exception_ptr reveals its type only when rethrown, so the text is fetched through a catch.
// Any other type becomes "other" and shows up as a plain mismatch. The pointer must not be null,
// which the caller asserts first.
std::string closed_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ControlQueueClosedError& e) {
    return e.message();
  } catch (...) {
    return "other";
  }
}

TEST(ControlQueue, TimeoutValidation) {
  CooperativeControlQueue queue;
  // NaN needs its own row because each ordered comparison with it is false, so a plain test for
  // negative values would let it through.
  for (double bad : {-1.0, -0.0001, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(queue.process_next(bad), ValueError) << bad;
  }
  queue.close();
  // The timeout is validated before the closed state is looked at: a bad value still throws on a
  // closed queue.
  EXPECT_THROW(queue.process_next(-1.0), ValueError);
  EXPECT_FALSE(queue.process_next(5.0));  // closed: returns at once
}

TEST(ControlQueue, RunsInSubmissionOrderOnTheProcessingThread) {
  CooperativeControlQueue queue;
  // Neither vector needs a lock, because the operations that write them run inside process_next on
  // this thread.
  std::vector<int> order;
  std::vector<std::thread::id> ran_on;
  std::thread first([&] {
    queue.submit([&] {
      order.push_back(1);
      ran_on.push_back(std::this_thread::get_id());
    });
  });
  // Wait for the first operation to be taken before the second is submitted, so the order is fixed.
  while (!queue.process_next(0.05)) {
  }
  first.join();
  // The order is pushed from the operation, so it records when it ran, not when it was submitted.
  std::thread second([&] { queue.submit([&] { order.push_back(2); }); });
  while (!queue.process_next(0.05)) {
  }
  second.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // The operation came from the helper thread, but the recorded id must be that of the thread
  // calling process_next.
  EXPECT_EQ(ran_on.front(), std::this_thread::get_id());
  EXPECT_FALSE(queue.process_next(0.0));
}

TEST(ControlQueue, PendingOperationsRunOldestFirstOnePerCall) {
  CooperativeControlQueue queue;
  std::vector<int> order;
  std::vector<std::thread> submitters;
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop variable changes while the thread may still be
    // starting. The wait on pending_count that follows puts operation 0 in the queue before thread
    // 1 exists.
    submitters.emplace_back([&, i] { queue.submit([&, i] { order.push_back(i); }); });
    while (queue.pending_count() != static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  // A timeout of zero only polls. Two operations are pending, so exactly two calls succeed and the
  // third finds nothing.
  EXPECT_TRUE(queue.process_next(0.0));
  EXPECT_TRUE(queue.process_next(0.0));
  EXPECT_FALSE(queue.process_next(0.0));
  for (auto& t : submitters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

TEST(ControlQueue, OperationErrorReachesTheSubmitterAsTheSameObject) {
  CooperativeControlQueue queue;
  const auto thrown = std::make_exception_ptr(std::runtime_error("boom"));
  std::exception_ptr caught;
  std::thread submitter([&] {
    try {
      queue.submit([&] { std::rethrow_exception(thrown); });
    } catch (...) {
      caught = std::current_exception();
    }
  });
  // The operation throws, yet process_next has to return true here; if the exception escaped on
  // the processing side, it would end this test instead of reaching the submitter.
  while (!queue.process_next(0.05)) {
  }
  submitter.join();
  ASSERT_TRUE(caught);
  EXPECT_EQ(caught, thrown);  // the same exception object, not a copy
}

TEST(ControlQueue, NonStandardExceptionsAreCarriedToo) {
  CooperativeControlQueue queue;
  bool got_int = false;
  std::thread submitter([&] {
    try {
      // An int does not derive from std::exception, so a handler for that base alone would miss
      // it.
      queue.submit([] { throw 42; });
    } catch (int value) {
      got_int = value == 42;
    }
  });
  while (!queue.process_next(0.05)) {
  }
  submitter.join();
  EXPECT_TRUE(got_int);
}

TEST(ControlQueue, CloseFailsEachWaiterWithItsOwnError) {
  CooperativeControlQueue queue;
  std::atomic<int> ran{0};
  // Sized in advance and written by index, so each thread touches only its own slot and no lock is
  // needed.
  std::vector<std::exception_ptr> errors(2);
  std::vector<std::promise<void>> queued(2);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      // The interrupt check first runs once the operation is queued and being waited for.
      bool told = false;
      try {
        queue.submit([&] { ++ran; }, [&] {
          // The check may run many times during one wait, and a second set_value on the same
          // promise would throw.
          if (!told) queued[i].set_value();
          told = true;
        });
      } catch (...) {
        errors[i] = std::current_exception();
      }
    });
  }
  // Both operations must be queued before close; a submit arriving later would be refused with the
  // other text, "Node Control queue is closed".
  for (auto& q : queued) q.get_future().wait();
  queue.close();
  for (auto& t : threads) t.join();
  for (const auto& error : errors) {
    ASSERT_TRUE(error);
    EXPECT_EQ(closed_text(error), "Node connection closed before the Control operation was processed");
  }
  // Each waiter receives a separate exception object, so two threads do not share one.
  EXPECT_NE(errors[0], errors[1]);
  EXPECT_EQ(ran.load(), 0);
}

TEST(ControlQueue, ClosedBeforeSubmitRefusesAtOnce) {
  CooperativeControlQueue queue;
  queue.close();
  // Closing twice is allowed and changes nothing.
  queue.close();
  bool ran = false;
  try {
    queue.submit([&] { ran = true; });
    FAIL();
  } catch (const ControlQueueClosedError& error) {
    EXPECT_EQ(error.message(), "Node Control queue is closed");
  }
  EXPECT_FALSE(ran);
}

TEST(ControlQueue, CloseWhileRunningLetsTheOperationFinish) {
  CooperativeControlQueue queue;
  std::promise<void> started;
  std::promise<void> release;
  auto release_future = release.get_future();
  // Starts as a non-null placeholder, so a null value at the end proves that submit returned
  // normally and not that the thread never got there.
  std::exception_ptr outcome = std::make_exception_ptr(0);
  std::thread submitter([&] {
    try {
      queue.submit([&] {
        started.set_value();
        release_future.wait();
      });
      outcome = nullptr;
    } catch (...) {
      outcome = std::current_exception();
    }
  });
  std::thread processor([&] {
    while (!queue.process_next(0.05)) {
    }
  });
  started.get_future().wait();
  // started is set inside the operation and release comes only after this call, so close is
  // certain to happen while the operation is running.
  queue.close();
  release.set_value();
  processor.join();
  submitter.join();
  EXPECT_FALSE(outcome);  // the real outcome: success
  EXPECT_FALSE(queue.process_next(1.0));
}

TEST(ControlQueue, CloseWakesAWaitingProcessor) {
  CooperativeControlQueue queue;
  // The timeout is so long that the test would in effect hang if close did not end the wait.
  // Whether close comes before or during the wait, the answer is false.
  auto waiting = std::async(std::launch::async, [&] { return queue.process_next(1e6); });
  queue.close();
  EXPECT_FALSE(waiting.get());
}

TEST(ControlQueue, InterruptCheckEndsTheWaitAndLeavesTheOperationQueued) {
  CooperativeControlQueue queue;
  struct Interrupted {};
  // Nothing is queued, so only the exception from the check can end this long wait.
  EXPECT_THROW(queue.process_next(1e6, [] { throw Interrupted{}; }), Interrupted);
  bool ran = false;
  // submit leaves by exception while its operation stays in the queue. Whatever the operation
  // captures by reference must therefore outlive the submit call, as ran does here.
  EXPECT_THROW(queue.submit([&] { ran = true; }, [] { throw Interrupted{}; }), Interrupted);
  EXPECT_TRUE(queue.process_next(0.0));  // still queued; nobody waits for it now
  EXPECT_TRUE(ran);
}

// An operation is run only when it is taken before its deadline: its requester has given up after it.
TEST(ControlQueue, AnOperationNotTakenByItsDeadlineNeverRuns) {
  using namespace std::chrono_literals;
  using Clock = CooperativeControlQueue::Clock;
  CooperativeControlQueue queue;
  std::atomic<int> ran{0};
  // Already late: refused at once, nothing queued.
  EXPECT_THROW(queue.submit([&] { ++ran; }, {}, Clock::now() - 1ms), ControlOperationExpiredError);
  EXPECT_EQ(queue.pending_count(), 0u);

  // Nobody processes: the submitter takes it back at its deadline.
  const auto started = Clock::now();
  // started is read before submit is entered, so the elapsed time measured below cannot come out
  // under 100 ms if the submitter really waits for its deadline.
  EXPECT_THROW(queue.submit([&] { ++ran; }, {}, started + 100ms), ControlOperationExpiredError);
  EXPECT_GE(Clock::now() - started, 100ms);
  EXPECT_EQ(queue.pending_count(), 0u);
  EXPECT_FALSE(queue.process_next(0.0));

  // Behind an operation that runs past its deadline: never run, and process_next waits on for the
  // next one instead of counting it.
  std::promise<void> first_running;
  std::thread slow([&] {
    queue.submit([&] {
      first_running.set_value();
      std::this_thread::sleep_for(250ms);
    });
  });
  std::thread late([&] {
    first_running.get_future().wait();
    // The first operation is already running for 250 ms when this one is submitted with 50 ms to
    // live, so the deadline passes while the only processing thread is busy.
    EXPECT_THROW(queue.submit([&] { ++ran; }, {}, Clock::now() + 50ms), ControlOperationExpiredError);
  });
  EXPECT_TRUE(queue.process_next(5.0));
  slow.join();
  late.join();
  EXPECT_FALSE(queue.process_next(0.1));
  EXPECT_EQ(ran, 0);

  // Taken in time, it runs to its end however long that takes.
  std::thread in_time([&] {
    // The deadline limits when an operation may start, not how long it takes: it is taken well
    // within 100 ms, then sleeps 150 ms, and submit still returns normally.
    EXPECT_NO_THROW(queue.submit(
        [&] {
          std::this_thread::sleep_for(150ms);
          ++ran;
        },
        {}, Clock::now() + 100ms));
  });
  EXPECT_TRUE(queue.process_next(5.0));
  in_time.join();
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace vorn
