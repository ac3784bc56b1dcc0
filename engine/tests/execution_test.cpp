/*
 * Runs a step periodically on its own thread and checks when steps start, how a failing step ends
 * the run and how stop() behaves. Timing tests replace the clock with one that moves only when a
 * step or a wait advances it, so they give exact numbers without real delays; the others use gates
 * to know where the thread is. Steps and reporters run on the execution's thread and capture
 * locals by reference, so those locals are declared before the execution and outlive it. Recorded
 * results are read once the run has ended.
 */
#include "vorn/execution.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vorn/error_info.hpp"
#include "support.hpp"

namespace {

using vorn::test::error_text;
using vorn::test::Gate;

using vorn::PeriodicExecution;
using vorn::PeriodicExecutionOptions;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kLongNs = 60'000 * kMs;  // a stop that must not run into its time-out
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A clock that only the steps move; each wait passes its whole length at once. After `runs_for`
// waits it reports a stop, so the run ends by itself.
class FakeClock final : public vorn::ExecutionClock {
 public:
  explicit FakeClock(std::int64_t origin, std::size_t runs_for) : now_(origin), runs_for_(runs_for) {}
  std::int64_t now_ns() override { return now_; }
  bool wait(const vorn::StopSignal& stop, std::int64_t wait_ns) override {
    // A stop that is already set returns before anything is recorded, so `waits` holds just the
    // waits that passed in full.
    if (stop.is_set()) return true;
    waits.push_back(wait_ns);
    now_ += wait_ns;
    // True means stopped. With runs_for 4 the fourth wait still moves the clock and is recorded,
    // then ends the run, giving four steps and four waits.
    return waits.size() >= runs_for_;
  }
  void advance(std::int64_t ns) { now_ += ns; }

  std::vector<std::int64_t> waits;

 private:
  std::int64_t now_;
  std::size_t runs_for_;
};

struct Fault {
  std::string code;
  std::string message;
};

// Collects reported faults. The reporter keeps a pointer to this object, so a Recorder must
// outlive the execution that uses it.
struct Recorder {
  std::mutex mutex;
  std::vector<Fault> faults;
  vorn::FaultReporter reporter() {
    return [this](const std::string& code, const std::string& message) {
      std::lock_guard lock(mutex);
      faults.push_back({code, message});
    };
  }
};

// Leaves the clock and the thread factory at their defaults; a test that needs its own sets them
// on the result before constructing the execution.
PeriodicExecutionOptions options(vorn::ExecutionStep step, vorn::FaultReporter reporter,
                                 std::int64_t period_ns = 10 * kMs) {
  PeriodicExecutionOptions o;
  o.name = "pe";
  o.period_ns = period_ns;
  o.step = std::move(step);
  o.fault_reporter = std::move(reporter);
  return o;
}

// Waits (without a time limit of its own) until the thread has ended by itself.
void wait_until_ended(PeriodicExecution& execution) {
  while (execution.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---- phase alignment and skipping, on a fake clock ----

struct PhaseCase {
  const char* what;
  // Its length also sets how many waits the fake clock allows, and so how many steps run.
  std::vector<std::int64_t> step_ms;     // how long each step takes
  std::vector<std::int64_t> start_ms;    // when each step starts, from the phase origin
  // Zero when a step ends exactly on a boundary.
  std::vector<std::int64_t> wait_ms;     // each wait after a step
};

class Phase : public testing::TestWithParam<PhaseCase> {};

TEST_P(Phase, StartsStayOnThePhaseAndSkipMissedBoundaries) {
  const PhaseCase& c = GetParam();
  // Not a multiple of the 10 ms period, so the starts come out right only if the phase counts from
  // the start of the run and not from the clock's zero.
  constexpr std::int64_t origin = 123'456'789;
  auto clock = std::make_shared<FakeClock>(origin, c.step_ms.size());
  std::vector<std::int64_t> starts;
  Recorder recorder;
  auto o = options(
      [&] {
        starts.push_back((clock->now_ns() - origin) / kMs);
        // Moving the clock inside the step is what gives the step its length. One step too many
        // would make at() throw, which would show up as a fault below.
        clock->advance(c.step_ms.at(starts.size() - 1) * kMs);
      },
      recorder.reporter());
  o.clock = clock;
  PeriodicExecution execution(std::move(o));
  execution.start();
  wait_until_ended(execution);
  execution.stop(kLongNs);
  std::vector<std::int64_t> waits;
  for (auto w : clock->waits) waits.push_back(w / kMs);
  EXPECT_EQ(starts, c.start_ms) << c.what;
  EXPECT_EQ(waits, c.wait_ms) << c.what;
  EXPECT_TRUE(recorder.faults.empty());
}

// First case, period 10: the step from 0 ends at 3 and waits 7. The one from 10 ends at 35, past
// 20 and 30, so it waits 5 for 40. That one ends at 60, exactly on a boundary, and the next starts
// after a wait of 0. The last ends at 61 and waits 9 for 70.
INSTANTIATE_TEST_SUITE_P(
    Execution, Phase,
    testing::Values(PhaseCase{"overruns of two and of exactly one period", {3, 25, 20, 1}, {0, 10, 40, 60},
                              {7, 5, 0, 9}},
                    PhaseCase{"two and a half periods start on the third boundary", {25, 1}, {0, 30}, {5, 9}},
                    PhaseCase{"a step of exactly one period starts the next at once", {10, 10, 4}, {0, 10, 20},
                              {0, 0, 6}}));

// The result is the first boundary not before `completed`, counted in whole periods from `next`.
// For {20, 35, 10} the lateness of 15 rounds up to two periods, giving 40. A boundary past the
// largest 64-bit value becomes that value. In the last row even the difference of the two times
// does not fit a signed 64-bit integer, so it can't be computed by plain subtraction.
TEST(Execution, SkipMissedStarts) {
  struct Case {
    std::int64_t next, completed, period, expected;
  };
  const Case cases[] = {
      {10, 3, 10, 10},              // in time
      {10, 10, 10, 10},             // finished exactly on the boundary
      {20, 35, 10, 40},             // overrun of 15: two periods
      {50, 60, 10, 60},             // overrun of exactly one period
      {50, 51, 10, 60},             // a nanosecond late: one period
      {0, kMax, kMax, kMax},        // as far as it goes
      {kMax - 5, kMax, 10, kMax},   // the boundary lies beyond the clock: saturates
      {-kMax, kMax, 3, kMax},       // overrun beyond 63 bits
  };
  for (const auto& c : cases)
    EXPECT_EQ(vorn::skip_missed_starts(c.next, c.completed, c.period), c.expected)
        << c.next << " " << c.completed << " " << c.period;
  EXPECT_THROW(vorn::skip_missed_starts(0, 10, 0), vorn::ValueError);
}

// ---- construction and stop arguments ----

TEST(Execution, ConstructorChecksNameThenPeriod) {
  struct Case {
    const char* name;
    std::int64_t period;
    // Null when construction must succeed. The row with an empty name and period 0 breaks both
    // rules and so fixes their order.
    const char* error;
  };
  const Case cases[] = {
      {"", 0, "Periodic execution name must not be empty"},
      {"", 10, "Periodic execution name must not be empty"},
      {"pe", 0, "Periodic execution period_ns must be a positive integer"},
      {"pe", -1, "Periodic execution period_ns must be a positive integer"},
      {" ", 1, nullptr},
  };
  for (const auto& c : cases) {
    auto o = options([] {}, [](const std::string&, const std::string&) {}, c.period);
    o.name = c.name;
    std::string text = error_text<vorn::ValueError>([&] { PeriodicExecution execution(std::move(o)); });
    EXPECT_EQ(text, c.error ? c.error : "") << c.name << " " << c.period;
  }
}

// A bad time-out is refused even though there is no thread to stop; a valid one then returns
// without an error.
TEST(Execution, StopChecksItsTimeoutFirstAndIgnoresAnExecutionNeverStarted) {
  PeriodicExecution execution(options([] {}, [](const std::string&, const std::string&) {}));
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}})
    EXPECT_EQ(error_text<vorn::ValueError>([&] { execution.stop(bad); }),
              "Periodic execution stop timeout_ns must be a positive integer");
  execution.stop(1);
  EXPECT_FALSE(execution.is_running());
}

// ---- failures ----

struct FailureCase {
  const char* what;
  // Receives the execution itself, so that a case can call stop() from inside its own step.
  std::function<void(PeriodicExecution*)> step;
  const char* message;
};

class Failure : public testing::TestWithParam<FailureCase> {};

// After a failure the run is over but the execution still counts as started. Only stop() clears
// that, and then start() works again; the second run fails the same way, hence two steps and two
// faults in total.
TEST_P(Failure, IsReportedOnceAndEndsTheRun) {
  const FailureCase& c = GetParam();
  Recorder recorder;
  std::atomic<int> steps{0};
  PeriodicExecution* self = nullptr;
  PeriodicExecution execution(options(
      [&] {
        ++steps;
        c.step(self);
      },
      recorder.reporter(), 1));
  // The step needs the address of an object that is built from the step, so it is filled in
  // afterwards, but before start() lets the thread read it.
  self = &execution;
  execution.start();
  wait_until_ended(execution);
  ASSERT_EQ(recorder.faults.size(), 1u) << c.what;
  EXPECT_EQ(recorder.faults[0].code, "periodic_execution_failed");
  EXPECT_EQ(recorder.faults[0].message, c.message);
  EXPECT_EQ(steps.load(), 1);
  // The ended thread stays held until a stop forgets it.
  EXPECT_EQ(error_text<vorn::RuntimeError>([&] { execution.start(); }),
            "Periodic execution 'pe' is already started");
  // One nanosecond is enough because the thread has already ended.
  execution.stop(1);
  execution.start();  // a new run with a new phase: its first step comes at once
  wait_until_ended(execution);
  EXPECT_EQ(steps.load(), 2);
  EXPECT_EQ(recorder.faults.size(), 2u);
  execution.stop(kLongNs);
}

// The message is the execution's name, the host type name and the text, joined by ": ", so an
// empty text leaves the separator at the end. The refused self-stop throws inside the step and is
// therefore reported like any other failure.
INSTANTIATE_TEST_SUITE_P(
    Execution, Failure,
    testing::Values(
        FailureCase{"an engine error", [](PeriodicExecution*) { throw vorn::ValueError("boom"); },
                    "pe: ValueError: boom"},
        FailureCase{"an error with empty text", [](PeriodicExecution*) { throw vorn::RuntimeError(""); },
                    "pe: RuntimeError: "},
        FailureCase{"a standard exception", [](PeriodicExecution*) { throw std::out_of_range("far"); },
                    "pe: IndexError: far"},
        FailureCase{"a stop from the step itself", [](PeriodicExecution* self) { self->stop(kLongNs); },
                    "pe: RuntimeError: Periodic execution cannot stop itself"}));

struct Interruption {};

// Classifies Interruption as a request to end the process.
class InterruptionClassifier final : public vorn::ErrorClassifier {
 public:
  std::optional<vorn::ErrorInfo> describe(const std::exception_ptr& error) const noexcept override {
    try {
      std::rethrow_exception(error);
    } catch (const Interruption&) {
      // The false marks the error as not ordinary, which is what keeps it from being reported.
      return vorn::ErrorInfo{false, "KeyboardInterrupt", ""};
    } catch (...) {
      return std::nullopt;
    }
  }
};

TEST(Execution, AnInterruptionEndsTheRunWithoutAReport) {
  vorn::set_error_classifier(std::make_shared<InterruptionClassifier>());
  Recorder recorder;
  std::atomic<int> steps{0};
  PeriodicExecution execution(options(
      [&] {
        ++steps;
        throw Interruption{};
      },
      recorder.reporter(), 1));
  execution.start();
  wait_until_ended(execution);
  // The classifier must stay installed until the run has ended, since the error is classified
  // during the run. It is removed before the checks so that later tests get the native names.
  vorn::set_error_classifier(nullptr);
  EXPECT_TRUE(recorder.faults.empty());
  EXPECT_EQ(steps.load(), 1);
  execution.stop(1);
}

// The factory's exception leaves start() unchanged, and the execution keeps no trace of the
// attempt: the second start() is not refused as already started.
TEST(Execution, AFailedThreadStartLeavesItNotStarted) {
  struct FailOnce final : vorn::ThreadFactory {
    bool failed = false;
    std::vector<vorn::ThreadOptions> seen;
    std::shared_ptr<vorn::Thread> start(const vorn::ThreadOptions& o, std::function<void()> body) override {
      // Recorded before the throw, so the failed attempt counts too and the successful one is at
      // index 1.
      seen.push_back(o);
      if (!failed) {
        failed = true;
        throw std::runtime_error("can't start new thread");
      }
      return vorn::native_thread_factory()->start(o, std::move(body));
    }
  };
  auto factory = std::make_shared<FailOnce>();
  Gate stepped;
  // With the longest possible period the thread stays waiting after its first step, so
  // is_running() is reliably true further down.
  auto o = options([&] { stepped.open(); }, [](const std::string&, const std::string&) {}, kMax);
  o.threads = factory;
  PeriodicExecution execution(std::move(o));
  EXPECT_EQ(error_text<std::runtime_error>([&] { execution.start(); }), "can't start new thread");
  EXPECT_FALSE(execution.is_running());
  execution.start();
  stepped.wait();
  EXPECT_TRUE(execution.is_running());
  execution.stop(kLongNs);
  EXPECT_FALSE(execution.is_running());
  ASSERT_EQ(factory->seen.size(), 2u);
  EXPECT_EQ(factory->seen[1].name, "pe");
  EXPECT_EQ(factory->seen[1].daemon, vorn::Daemon::kInherit);
}

// ---- stopping ----

TEST(Execution, AStopThatTimesOutKeepsTheThreadUntilTheStepReturns) {
  Gate entered;
  Gate release;
  std::atomic<int> steps{0};
  Recorder recorder;
  PeriodicExecution execution(options(
      [&] {
        ++steps;
        entered.open();
        release.wait();
      },
      recorder.reporter(), 1));
  execution.start();
  // Makes sure the thread is inside the step, held by `release`, so the short stop is bound to
  // time out.
  entered.wait();
  EXPECT_EQ(error_text<vorn::PeriodicExecutionStopTimeoutError>([&] { execution.stop(kMs); }),
            "Periodic execution 'pe' did not stop within 1000000 ns");
  EXPECT_TRUE(execution.is_running());
  EXPECT_THROW(execution.start(), vorn::RuntimeError);
  release.open();
  execution.stop(kLongNs);  // the set request ends the run without another step
  EXPECT_FALSE(execution.is_running());
  EXPECT_EQ(steps.load(), 1);
  EXPECT_TRUE(recorder.faults.empty());
}

TEST(Execution, AStopWakesAThreadWaitingBetweenSteps) {
  Gate stepped;
  std::atomic<int> steps{0};
  PeriodicExecution execution(options(
      [&] {
        ++steps;
        stepped.open();
      },
      [](const std::string&, const std::string&) {}, kMax));  // the next start lies centuries ahead
  execution.start();
  // The gate opens inside the step, so the stop may come just before the wait begins or during it.
  // Either way the run must end without a second step.
  stepped.wait();
  execution.stop(kLongNs);  // would time out if the wait did not wake
  EXPECT_FALSE(execution.is_running());
  EXPECT_EQ(steps.load(), 1);
}

}  // namespace
