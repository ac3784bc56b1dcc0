/*
 * Checks the texts, causes and comparisons behind node lifecycle states and errors. Errors must
 * keep their details when caught through a base class, state names must survive a round trip
 * through text, and two statuses are equal when their metrics match by name and numeric value.
 */
#include "vorn/lifecycle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace {

using namespace vorn;

TEST(Lifecycle, TransitionErrorKeepsOperationAndState) {
  try {
    throw InvalidLifecycleTransitionError("report fault", LifecycleState::finalized);
  } catch (const NodeRuntimeError& e) {
    EXPECT_STREQ(e.what(), "cannot report fault while node is finalized");
    // The cast to a reference throws std::bad_cast if the thrown type was lost, so it is a check
    // in itself.
    const auto& transition = dynamic_cast<const InvalidLifecycleTransitionError&>(e);
    EXPECT_EQ(transition.operation(), "report fault");
    EXPECT_EQ(transition.state(), LifecycleState::finalized);
  }
}

// A state the host shows that the engine has no member for reads as its text.
TEST(Lifecycle, TransitionTextOfAShownState) {
  EXPECT_EQ(transition_message("start", LifecycleState::idle), "cannot start while node is idle");
  EXPECT_EQ(transition_message("start", "paused"), "cannot start while node is paused");
}

TEST(Lifecycle, OperationErrorKeepsCause) {
  std::exception_ptr cause = std::make_exception_ptr(std::logic_error("boom"));
  NodeOperationError e("start failed: boom", cause);
  // Exception pointers compare by identity: this must be the same exception object, not one with
  // the same text.
  EXPECT_EQ(e.cause(), cause);
  EXPECT_EQ(NodeConfigurationError("bad").cause(), nullptr);
}

TEST(Lifecycle, StateText) {
  for (auto s : {LifecycleState::idle, LifecycleState::configured, LifecycleState::active,
                 LifecycleState::fault, LifecycleState::finalized})
    EXPECT_EQ(parse_lifecycle_state(to_string(s)), s);
  EXPECT_EQ(to_string(LifecycleState::fault), "fault");
  // Parsing is case-sensitive, and an unknown name gives nullopt instead of throwing.
  EXPECT_EQ(parse_lifecycle_state("FAULT"), std::nullopt);
}

TEST(Lifecycle, StatusEqualityComparesMetricsAsNumbers) {
  // The metrics differ in order, and "b" is an integer on one side and a double on the other.
  NodeStatus a{LifecycleState::active, 3, std::nullopt, {{"b", std::int64_t{2}}, {"a", 1.5}}};
  NodeStatus b{LifecycleState::active, 3, std::nullopt, {{"a", 1.5}, {"b", 2.0}}};
  EXPECT_EQ(a, b);
  b.metrics[1].second = 2.5;
  EXPECT_NE(a, b);
  // 2^53 + 1 has no exact double: it must not equal the nearest one.
  EXPECT_FALSE(metric_equal(std::int64_t{9007199254740993}, 9007199254740992.0));
  EXPECT_FALSE(metric_equal(std::int64_t{0}, std::nan("")));
  EXPECT_TRUE(metric_equal(std::int64_t{-4}, -4.0));
}

}  // namespace
