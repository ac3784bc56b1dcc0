// Control-step records: the values in which the Nodes of a robot control graph pass one control step
// to each other, over the flat payload model.
//
// Each record lays out one flat Payload of two kinds of field: control metadata under fixed names that
// belong to the record's class, and the application's own data fields, carried unchanged (values are
// shared, never copied or checked). Each record converts to and from that payload and builds the
// PayloadContract of the ports that carry it. Records validate themselves on construction and throw
// vorn::ValueError with the rule's text; once built they never change and may be read from any
// thread. Nothing here locks, starts threads or does input or output.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/contract.hpp"
#include "vorn/message.hpp"

namespace vorn::control_step {

// ---- control metadata field names ----

inline constexpr std::string_view kStepIdField = "step_id";
inline constexpr std::string_view kWasSelectedField = "was_selected";
inline constexpr std::string_view kHasActionField = "has_action";
inline constexpr std::string_view kObservationStepIdField = "observation_step_id";
inline constexpr std::string_view kTakeoverRequestedField = "takeover_requested";
inline constexpr std::string_view kActionSourceField = "action_source";
inline constexpr std::string_view kIsInterventionField = "is_intervention";
// Key prefix of a control step's action fields in its flat payload.
inline constexpr std::string_view kActionPrefix = "action.";
// The one payload field of a robot command.
inline constexpr std::string_view kRobotCommandField = "command";

// ---- maps as callers hand them in ----

// One entry of a caller's map. A host map may hold keys that are not texts at all: such a key is kept
// as whatever value it is (anything but a std::string) and fails every field-name check.
struct FieldEntry {
  Value name;
  Value value;

  // The name when it is a text, else nullptr.
  const std::string* text_name() const noexcept { return std::get_if<std::string>(&name); }
};

// A map from field name to value in the caller's order; names are unique, as in any map.
struct FieldMap {
  std::vector<FieldEntry> entries;

  FieldMap() = default;
  explicit FieldMap(std::vector<FieldEntry> entries) : entries(std::move(entries)) {}
  // Every name of a Payload is a text.
  FieldMap(const Payload& payload);  // NOLINT: a payload is a field map

  // The value stored under the text `name`, or nullptr.
  const Value* find(std::string_view name) const noexcept;
  std::size_t size() const noexcept { return entries.size(); }
  bool empty() const noexcept { return entries.empty(); }
};

// Membership test of a set of field names.
using NameSet = std::function<bool(std::string_view name)>;

// ---- field rules ----
// Every failure is a ValueError raised at once; the rules build only new objects.

// A copy of `fields` in their order. Fails with "payload field names must be non-empty strings" when
// any name is not a non-empty text, else with "payload fields collide with control metadata: " and the
// names found in `reserved`, sorted by code point, joined by ", ".
Payload freeze_data_fields(const FieldMap& fields, const NameSet& reserved);
// The fields of `metadata`, then those of `contract`; fails on a name both declare (the collision
// text of freeze_data_fields). The field contracts are taken as given, unchecked.
PayloadContractPtr extend_contract(const PayloadContract& contract,
                                   const std::vector<std::pair<std::string, FieldContract>>& metadata);
// The value stored under `field`, whatever it is; "payload is missing required control metadata: "
// and the field when there is none.
const Value& required_value(const FieldMap& payload, std::string_view field);
// required_value, checked by validate_identifier.
const Value& required_identifier(const FieldMap& payload, std::string_view field);
// required_value, checked by validate_bool.
bool required_bool(const FieldMap& payload, std::string_view field);
// required_value; the field and " must be a non-empty string" unless it is a text of one character
// or more (blanks count).
const std::string& required_string(const FieldMap& payload, std::string_view field);
// The field and " must be a non-negative integer" unless `value` is an integer (never a boolean, never
// a real number) of at least zero. An integer beyond 64 bits is a ForeignValue marked is_integer;
// the engine cannot read its sign, so callers hand in a negative one unmarked.
void validate_identifier(std::string_view field, const Value& value);
// The field and " must be a boolean" unless `value` is a boolean.
void validate_bool(std::string_view field, const Value& value);
// The entries of `payload` whose name is not a text in `metadata`, in order; names are not checked.
FieldMap data_fields(const FieldMap& payload, const NameSet& metadata);

// A NameSet over a fixed list of names.
NameSet name_set(std::vector<std::string> names);

// ---- records ----

class ObservationStep;
using ObservationStepPtr = std::shared_ptr<const ObservationStep>;

// The inputs selected for one step of the Main Control Node.
class ObservationStep {
 public:
  // Checks the step identifier, then the input names (only "step_id" is reserved).
  ObservationStep(Value step_id, const FieldMap& inputs);

  // An integer of at least zero: an int64, or a host integer beyond 64 bits as a foreign value.
  const Value& step_id() const noexcept { return step_id_; }
  const Payload& inputs() const noexcept { return inputs_; }

  // "step_id", then the inputs in their order.
  Payload to_payload() const;
  // "step_id" is required; every other entry becomes an input.
  static ObservationStep from_payload(const FieldMap& payload);
  // "step_id" (scalar), then the fields of `inputs`.
  static PayloadContractPtr payload_contract(const PayloadContract& inputs);
  static std::vector<std::string> metadata_fields();

 private:
  Value step_id_;
  Payload inputs_;
};

// One observation for a Teleop Node and whether Main selected its previous action.
class TeleopRequest {
 public:
  // `observation` must not be null. Checks the flag, then that the inputs hold no "was_selected".
  TeleopRequest(ObservationStepPtr observation, const Value& was_selected);

  const ObservationStepPtr& observation() const noexcept { return observation_; }
  bool was_selected() const noexcept { return was_selected_; }

  // The observation's payload, then "was_selected".
  Payload to_payload() const;
  static TeleopRequest from_payload(const FieldMap& payload);
  // "was_selected" (bool), then the observation's contract.
  static PayloadContractPtr payload_contract(const PayloadContract& inputs);

 private:
  ObservationStepPtr observation_;
  bool was_selected_;
};

// A Policy or Teleop action proposal for one observation.
class ActionResponse {
 public:
  // Checks the step identifier, the takeover flag's type, that a takeover comes with an action, then
  // the action's names (the three control names are reserved). An empty action is an action.
  ActionResponse(Value observation_step_id, const std::optional<FieldMap>& action,
                 const Value& takeover_requested = Value(false));

  const Value& observation_step_id() const noexcept { return observation_step_id_; }
  const std::optional<Payload>& action() const noexcept { return action_; }
  bool takeover_requested() const noexcept { return takeover_requested_; }

  // "has_action", "observation_step_id", "takeover_requested", then the action's fields.
  Payload to_payload() const;
  static ActionResponse from_payload(const FieldMap& payload);
  // The three control fields (required), then the action's fields made optional.
  static PayloadContractPtr payload_contract(const PayloadContract& action);
  static std::vector<std::string> metadata_fields();

 private:
  Value observation_step_id_;
  std::optional<Payload> action_;
  bool takeover_requested_;
};

// One observation that Main selected and the action dispatched with it, if any.
class ControlStep {
 public:
  // `observation` must not be null. Checks the intervention flag's type, that provenance comes only
  // with an action and that an action has a non-empty text source, then the action's names (none
  // reserved: action fields live under "action." in the flat form).
  ControlStep(ObservationStepPtr observation, const std::optional<FieldMap>& action = std::nullopt,
              const std::optional<Value>& action_source = std::nullopt,
              const Value& is_intervention = Value(false));

  const ObservationStepPtr& observation() const noexcept { return observation_; }
  const std::optional<Payload>& action() const noexcept { return action_; }
  const std::optional<std::string>& action_source() const noexcept { return action_source_; }
  bool is_intervention() const noexcept { return is_intervention_; }
  const Value& step_id() const noexcept { return observation_->step_id(); }

  // The observation's payload, "has_action", "is_intervention", and with an action "action_source"
  // and "action."-prefixed fields; a later entry replaces a same-named input in its position.
  Payload to_payload() const;
  static ControlStep from_payload(const FieldMap& payload);
  // The observation's contract with "has_action", "action_source" (optional) and "is_intervention"
  // set in place, then the action's fields prefixed and made optional when `action` is given.
  static PayloadContractPtr payload_contract(const PayloadContract& inputs, const PayloadContract* action);
  static std::vector<std::string> metadata_fields();

 private:
  ObservationStepPtr observation_;
  std::optional<Payload> action_;
  std::optional<std::string> action_source_;
  bool is_intervention_;
};

// A complete robot-only step from an external control system: a record of its own with the fields,
// rules and flat form of ControlStep, all of it done by a ControlStep.
class RobotStep {
 public:
  RobotStep(ObservationStepPtr observation, const std::optional<FieldMap>& action = std::nullopt,
            const std::optional<Value>& action_source = std::nullopt,
            const Value& is_intervention = Value(false));

  const ObservationStepPtr& observation() const noexcept { return step_.observation(); }
  const std::optional<Payload>& action() const noexcept { return step_.action(); }
  const std::optional<std::string>& action_source() const noexcept { return step_.action_source(); }
  bool is_intervention() const noexcept { return step_.is_intervention(); }
  const Value& step_id() const noexcept { return step_.step_id(); }
  const ControlStep& control_step() const noexcept { return step_; }

  Payload to_payload() const { return step_.to_payload(); }
  static RobotStep from_payload(const FieldMap& payload);
  static PayloadContractPtr payload_contract(const PayloadContract& inputs, const PayloadContract* action) {
    return ControlStep::payload_contract(inputs, action);
  }

 private:
  explicit RobotStep(ControlStep step) : step_(std::move(step)) {}
  ControlStep step_;
};

// ---- robot command ----

// A sparse operational command that Main sends to Robot and Teleop Nodes as a request.
enum class RobotCommand { home };

// Every member with its text value, in declaration order.
const std::vector<std::pair<RobotCommand, std::string_view>>& robot_commands();
std::string_view to_string(RobotCommand command) noexcept;
// The member whose value is exactly `text`; ValueError "<quoted text> is not a valid RobotCommand".
RobotCommand parse_robot_command(std::string_view text);
// {"command": value}.
Payload to_payload(RobotCommand command);
// Reads "command" as a non-empty text; "unsupported robot command: " and the quoted text when no
// member has it, with the look-up error as its cause. Other entries are ignored.
RobotCommand robot_command_from_payload(const FieldMap& payload);
// One required string field "command".
PayloadContractPtr robot_command_contract();
// No fields: a reply only says the command completed.
PayloadContractPtr robot_command_response_contract();

// `text` as a quoted literal: in single quotes (double quotes when it holds a single quote and no
// double quote), with backslashes, the quote, control characters and bytes that are not UTF-8 escaped.
std::string quoted_literal(std::string_view text);

}  // namespace vorn::control_step
