/*
 * Converts lifecycle states to and from their names, compares statuses and metrics, and builds the
 * error for an operation refused in the current state. One table serves both directions of the
 * name conversion. Metric comparison works across integers and doubles without rounding, and the
 * status comparison relies on it.
 */
#include "vorn/lifecycle.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace vorn {

namespace {
constexpr std::array<std::pair<LifecycleState, std::string_view>, 5> kStates{{
    {LifecycleState::idle, "idle"},
    {LifecycleState::configured, "configured"},
    {LifecycleState::active, "active"},
    {LifecycleState::fault, "fault"},
    {LifecycleState::finalized, "finalized"},
}};

// Converts the double, not the integer: 9007199254740993 turned into a double would round to
// 9007199254740992 and wrongly match it.
bool int_equals_double(std::int64_t i, double d) noexcept {
  // 2^63 as a double; every double in [-2^63, 2^63) converts to int64 exactly when integral.
  constexpr double kLimit = 9223372036854775808.0;
  // Must come before the cast, which is undefined for NaN, infinities and values outside the int64
  // range.
  if (!std::isfinite(d) || d != std::trunc(d) || d < -kLimit || d >= kLimit) return false;
  return static_cast<std::int64_t>(d) == i;
}
}  // namespace

std::string_view to_string(LifecycleState state) noexcept {
  for (const auto& [member, text] : kStates)
    if (member == state) return text;
  return "idle";
}

std::optional<LifecycleState> parse_lifecycle_state(std::string_view text) noexcept {
  for (const auto& [member, value] : kStates)
    if (value == text) return member;
  return std::nullopt;
}

bool metric_equal(const Metric& a, const Metric& b) noexcept {
  const auto* ai = std::get_if<std::int64_t>(&a);
  const auto* bi = std::get_if<std::int64_t>(&b);
  if (ai && bi) return *ai == *bi;
  // Plain double comparison, so NaN differs even from itself.
  if (!ai && !bi) return std::get<double>(a) == std::get<double>(b);
  return ai ? int_equals_double(*ai, std::get<double>(b)) : int_equals_double(*bi, std::get<double>(a));
}

bool operator==(const NodeStatus& a, const NodeStatus& b) {
  if (a.lifecycle != b.lifecycle || a.status_sequence != b.status_sequence || a.fault != b.fault ||
      a.metrics.size() != b.metrics.size())
    return false;
  // Metrics are matched by name, in any order; the size test above catches extra entries in `b`.
  return std::all_of(a.metrics.begin(), a.metrics.end(), [&](const auto& entry) {
    auto other = std::find_if(b.metrics.begin(), b.metrics.end(),
                              [&](const auto& candidate) { return candidate.first == entry.first; });
    return other != b.metrics.end() && metric_equal(entry.second, other->second);
  });
}

std::string transition_message(std::string_view operation, LifecycleState state) {
  return transition_message(operation, to_string(state));
}

std::string transition_message(std::string_view operation, std::string_view state) {
  std::string text = "cannot ";
  text.append(operation).append(" while node is ").append(state);
  return text;
}

InvalidLifecycleTransitionError::InvalidLifecycleTransitionError(std::string operation,
                                                                 LifecycleState state)
    : NodeRuntimeError(transition_message(operation, state)),
      operation_(std::move(operation)),
      state_(state) {}

}  // namespace vorn
