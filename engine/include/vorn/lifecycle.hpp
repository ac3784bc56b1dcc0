// The vocabulary of a Node's lifecycle: its five states, the fault record, the status record a Node
// publishes and registers with, and the errors the runtime raises.
//
// Records are plain values that check nothing on construction; the runtime decides what they hold.
// No state, no locks: everything here may be used from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/error.hpp"

namespace vorn {

enum class LifecycleState { idle, configured, active, fault, finalized };

// "idle", "configured", "active", "fault", "finalized".
std::string_view to_string(LifecycleState state) noexcept;
// The state whose text value is `text`, or nullopt.
std::optional<LifecycleState> parse_lifecycle_state(std::string_view text) noexcept;

// How the face names a fault's code and message in its own refusals of them.
inline constexpr char kFaultCodeName[] = "fault code";
inline constexpr char kFaultMessageName[] = "fault message";

struct Fault {
  std::string code;     // lower snake case for the kit's own codes ("port_cleanup_failed")
  std::string message;  // human-readable

  friend bool operator==(const Fault&, const Fault&) = default;
};

// A status metric: an integer stays an integer, anything else is a double (the wire carries doubles).
using Metric = std::variant<std::int64_t, double>;

// Metric names to values, in the order the Node gave them; names are unique.
using Metrics = std::vector<std::pair<std::string, Metric>>;

struct NodeStatus {
  LifecycleState lifecycle = LifecycleState::idle;
  std::uint64_t status_sequence = 0;
  std::optional<Fault> fault;  // present exactly when lifecycle is fault, in every runtime status
  Metrics metrics;

  // Metrics compare as a map by numeric value (2 equals 2.0), in any order.
  friend bool operator==(const NodeStatus& a, const NodeStatus& b);
};

// Numeric equality of two metric values, exact for integers beyond double precision.
bool metric_equal(const Metric& a, const Metric& b) noexcept;

// Base of the errors the runtime raises.
class NodeRuntimeError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// An operation was asked for in a state that does not allow it. Text: "cannot <operation> while node
// is <state>", with the state's text value.
class InvalidLifecycleTransitionError : public NodeRuntimeError {
 public:
  InvalidLifecycleTransitionError(std::string operation, LifecycleState state);

  const std::string& operation() const noexcept { return operation_; }
  LifecycleState state() const noexcept { return state_; }

 private:
  std::string operation_;
  LifecycleState state_;
};

// A configuration or port binding that the runtime or the binding factory refuses.
class NodeConfigurationError : public NodeRuntimeError {
 public:
  using NodeRuntimeError::NodeRuntimeError;
};

// A lifecycle operation failed: a callback failed, a fault arrived meanwhile, a clean-up failed. Pass
// the callback's error as the cause when there is one.
class NodeOperationError : public NodeRuntimeError {
 public:
  using NodeRuntimeError::NodeRuntimeError;
};

// The text of an InvalidLifecycleTransitionError.
std::string transition_message(std::string_view operation, LifecycleState state);
// The same for a state given by its shown value (one the host has and the engine does not).
std::string transition_message(std::string_view operation, std::string_view state);

}  // namespace vorn
