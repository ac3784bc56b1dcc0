/*
 * Turns observation steps, teleop requests, action responses, control steps and robot commands
 * into flat payloads and back, and builds the contracts that describe those payloads. Reading runs
 * one way: the metadata fields are checked first, the remaining fields go through data_fields or a
 * prefix split, and the constructor then applies the rules that tie fields together. Constructors
 * copy the data fields with freeze_data_fields, which refuses bad or reserved names, so to_payload
 * can write without checking again. TeleopRequest and ControlStep hold a shared ObservationStep
 * and build their payloads on top of its payload. Broken rules end in ValueError, a null
 * observation in TypeError.
 */
#include "vorn/control_step.hpp"
#include "vorn/text.hpp"

#include <algorithm>
#include <cstdio>

#include "vorn/error.hpp"

namespace vorn::control_step {
namespace {

constexpr std::string_view kCollisionPrefix = "payload fields collide with control metadata: ";
// Used for the prefixed action names in ControlStep::payload_contract; the other collision checks
// that list names use the text above.
constexpr std::string_view kActionCollisionPrefix = "payload fields collide with control action fields: ";

// Takes the names by value so that sorting leaves the caller's list alone. Sorting makes the
// message independent of field order: {"b", "a"} and {"a", "b"} both end in "a, b".
std::string joined(std::string_view prefix, std::vector<std::string> names) {
  // std::string compares bytes, and UTF-8 byte order is code-point order.
  std::sort(names.begin(), names.end());
  std::string text(prefix);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) text += ", ";
    text += names[i];
  }
  return text;
}

// Being noreturn lets a function with a result end in a call to fail, as parse_robot_command does.
[[noreturn]] void fail(std::string text) { throw ValueError(std::move(text)); }

std::string field_text(std::string_view field, std::string_view suffix) {
  std::string text(field);
  text += suffix;
  return text;
}

// The reserved set for the action of a ControlStep. It refuses nothing, because to_payload writes
// those names with kActionPrefix in front, whereas an ActionResponse writes its action names bare
// and must reserve its metadata names.
bool no_names(std::string_view) { return false; }

bool is_step_id(std::string_view name) { return name == kStepIdField; }

bool is_action_response_field(std::string_view name) {
  return name == kHasActionField || name == kObservationStepIdField || name == kTakeoverRequestedField;
}

// The step identifier is left out on purpose: ControlStep::from_payload drops the names matched
// here, and the identifier has to stay among the observed fields for ObservationStep::from_payload
// to read.
bool is_control_step_field(std::string_view name) {
  return name == kHasActionField || name == kActionSourceField || name == kIsInterventionField;
}

FieldContract of_kind(ValueKind kind, bool required = true) {
  FieldContract field;
  field.kind = kind;
  field.required = required;
  return field;
}

// Contracts built here from fields that already passed their checks; the names are non-empty by
// construction, so no rule is run again.
PayloadContractPtr contract_of(std::vector<std::pair<std::string, FieldContract>> fields) {
  return std::make_shared<const PayloadContract>(PayloadContract{std::move(fields)});
}

// Replaces the contract of a field already listed and keeps its position, or appends a new field
// at the end. Unlike extend_contract it reports no collision.
void set_field(std::vector<std::pair<std::string, FieldContract>>& fields, std::string_view name,
               FieldContract field) {
  for (auto& [key, existing] : fields) {
    if (key == name) {
      existing = std::move(field);
      return;
    }
  }
  fields.emplace_back(std::string(name), std::move(field));
}

// Keeps "no action" apart from "an action without fields": nullopt stays nullopt, while an empty
// map becomes a present, empty payload, and has_value() later decides the has-action flag.
std::optional<Payload> freeze_action(const std::optional<FieldMap>& action, const NameSet& reserved) {
  if (!action) return std::nullopt;
  return freeze_data_fields(*action, reserved);
}

}  // namespace

// ---- maps ----

FieldMap::FieldMap(const Payload& payload) {
  // Names become Values because a FieldMap can also hold names that are not text. Such names are
  // refused in freeze_data_fields, not here.
  entries.reserve(payload.size());
  for (const auto& [name, value] : payload) entries.push_back({Value(name), value});
}

// Linear search that returns the first match and skips names that are not text. The pointer refers
// into entries, so it must not be used after entries changes or the map is gone.
const Value* FieldMap::find(std::string_view name) const noexcept {
  for (const auto& entry : entries) {
    const std::string* text = entry.text_name();
    if (text != nullptr && *text == name) return &entry.value;
  }
  return nullptr;
}

// The closure owns its list, so the caller's vector need not outlive the returned set.
NameSet name_set(std::vector<std::string> names) {
  return [names = std::move(names)](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
}

// ---- field rules ----

Payload freeze_data_fields(const FieldMap& fields, const NameSet& reserved) {
  // All names are checked before collisions are looked for. A bad name anywhere is thus reported
  // ahead of a collision, and the second loop can dereference text_name() without a null check.
  for (const auto& entry : fields.entries) {
    const std::string* name = entry.text_name();
    if (name == nullptr || name->empty()) fail("payload field names must be non-empty strings");
  }
  // Collisions are collected instead of thrown at the first one, so a map with two reserved names
  // gets one message naming both. The copy made alongside is dropped in that case.
  std::vector<std::string> collisions;
  std::vector<Payload::Entry> copied;
  copied.reserve(fields.size());
  for (const auto& entry : fields.entries) {
    const std::string& name = *entry.text_name();
    if (reserved(name)) collisions.push_back(name);
    copied.emplace_back(name, entry.value);
  }
  if (!collisions.empty()) fail(joined(kCollisionPrefix, std::move(collisions)));
  return Payload(std::move(copied));
}

// Puts metadata fields in front of the contract's own fields. A name found in both is an error and
// does not override: if the metadata holds "a" and the contract holds "a" and "b", the message
// names "a" and no contract is built.
PayloadContractPtr extend_contract(const PayloadContract& contract,
                                   const std::vector<std::pair<std::string, FieldContract>>& metadata) {
  std::vector<std::string> collisions;
  for (const auto& [name, field] : contract.fields) {
    for (const auto& entry : metadata) {
      if (entry.first == name) collisions.push_back(name);
    }
  }
  if (!collisions.empty()) fail(joined(kCollisionPrefix, std::move(collisions)));
  std::vector<std::pair<std::string, FieldContract>> fields = metadata;
  fields.insert(fields.end(), contract.fields.begin(), contract.fields.end());
  return contract_of(std::move(fields));
}

// The result refers into payload, so the map must outlive it. A field that is present with the
// wrong type passes here; the typed helpers below check that.
const Value& required_value(const FieldMap& payload, std::string_view field) {
  const Value* value = payload.find(field);
  if (value == nullptr) fail(std::string("payload is missing required control metadata: ") + std::string(field));
  return *value;
}

// Returns the Value and not an integer, because an identifier may be held as an int64 or as a
// ForeignValue marked as an integer, and both have to be passed on unchanged.
const Value& required_identifier(const FieldMap& payload, std::string_view field) {
  const Value& value = required_value(payload, field);
  validate_identifier(field, value);
  return value;
}

bool required_bool(const FieldMap& payload, std::string_view field) {
  const Value& value = required_value(payload, field);
  validate_bool(field, value);
  return std::get<bool>(value);
}

// An empty string is refused with the same message as a value of another type. The reference
// points into payload.
const std::string& required_string(const FieldMap& payload, std::string_view field) {
  const Value& value = required_value(payload, field);
  const std::string* text = std::get_if<std::string>(&value);
  if (text == nullptr || text->empty()) fail(field_text(field, " must be a non-empty string"));
  return *text;
}

// Accepts an int64 from 0 upwards: 0 passes, -1 fails. A boolean is a separate alternative of the
// variant, so true does not count as 1. For a ForeignValue only the integer mark is looked at.
void validate_identifier(std::string_view field, const Value& value) {
  bool valid = false;
  if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    valid = *integer >= 0;
  } else if (const auto* foreign = std::get_if<ForeignValue>(&value)) {
    valid = foreign->is_integer;  // callers unmark negative ones
  }
  if (!valid) fail(field_text(field, " must be a non-negative integer"));
}

void validate_bool(std::string_view field, const Value& value) {
  if (!std::holds_alternative<bool>(value)) fail(field_text(field, " must be a boolean"));
}

// Returns a copy of the payload without the metadata names. Entries whose name is not text are
// kept, so that freeze_data_fields refuses them later and they do not vanish unnoticed.
FieldMap data_fields(const FieldMap& payload, const NameSet& metadata) {
  FieldMap result;
  result.entries.reserve(payload.size());
  for (const auto& entry : payload.entries) {
    const std::string* name = entry.text_name();
    if (name != nullptr && metadata(*name)) continue;
    result.entries.push_back(entry);
  }
  return result;
}

// ---- ObservationStep ----

ObservationStep::ObservationStep(Value step_id, const FieldMap& inputs) {
  // The identifier is checked before the inputs, so a payload wrong in both reports the
  // identifier. It is moved into the member last, once nothing after it can refuse the step.
  validate_identifier(kStepIdField, step_id);
  inputs_ = freeze_data_fields(inputs, &is_step_id);
  step_id_ = std::move(step_id);
}

// Writes the identifier first and then the inputs in their stored order. The constructor refused
// an input with the identifier's name, so the two cannot clash here.
Payload ObservationStep::to_payload() const {
  std::vector<Payload::Entry> entries;
  entries.reserve(inputs_.size() + 1);
  entries.emplace_back(std::string(kStepIdField), step_id_);
  entries.insert(entries.end(), inputs_.begin(), inputs_.end());
  return Payload(std::move(entries));
}

// The identifier has to be filtered out of the inputs, or the constructor would refuse it as a
// reserved name.
ObservationStep ObservationStep::from_payload(const FieldMap& payload) {
  const Value& step_id = required_identifier(payload, kStepIdField);
  return ObservationStep(step_id, data_fields(payload, &is_step_id));
}

PayloadContractPtr ObservationStep::payload_contract(const PayloadContract& inputs) {
  return extend_contract(inputs, {{std::string(kStepIdField), of_kind(ValueKind::scalar)}});
}

std::vector<std::string> ObservationStep::metadata_fields() { return {std::string(kStepIdField)}; }

// ---- TeleopRequest ----

TeleopRequest::TeleopRequest(ObservationStepPtr observation, const Value& was_selected) {
  // A null pointer is a TypeError, unlike the broken field rules, which are ValueErrors.
  if (!observation) throw TypeError("observation must be an ObservationStep");
  validate_bool(kWasSelectedField, was_selected);
  // ObservationStep reserves only its own identifier, so an input with the flag's name gets
  // through its constructor. It is refused here because to_payload sets the flag in the same flat
  // payload.
  if (observation->inputs().find(kWasSelectedField) != nullptr)
    fail("observation inputs collide with Teleop metadata: was_selected");
  observation_ = std::move(observation);
  was_selected_ = std::get<bool>(was_selected);
}

Payload TeleopRequest::to_payload() const {
  Payload payload = observation_->to_payload();
  payload.set(std::string(kWasSelectedField), was_selected_);
  return payload;
}

TeleopRequest TeleopRequest::from_payload(const FieldMap& payload) {
  // The flag is read first, so a payload lacking both the flag and the step identifier reports the
  // flag.
  const bool was_selected = required_bool(payload, kWasSelectedField);
  // The flag is removed before the observation is built. Left in, it would become an ordinary
  // input and the constructor's collision check would refuse the request.
  auto observation = std::make_shared<const ObservationStep>(ObservationStep::from_payload(
      data_fields(payload, [](std::string_view name) { return name == kWasSelectedField; })));
  return TeleopRequest(std::move(observation), Value(was_selected));
}

// Extends twice: the first call checks the inputs against the step identifier, the second checks
// the result against the flag. The finished order is flag, step identifier, inputs.
PayloadContractPtr TeleopRequest::payload_contract(const PayloadContract& inputs) {
  PayloadContractPtr observation = ObservationStep::payload_contract(inputs);
  return extend_contract(*observation, {{std::string(kWasSelectedField), of_kind(ValueKind::bool_)}});
}

// ---- ActionResponse ----

ActionResponse::ActionResponse(Value observation_step_id, const std::optional<FieldMap>& action,
                               const Value& takeover_requested) {
  validate_identifier(kObservationStepIdField, observation_step_id);
  // A flag of another type would make a payload that from_payload refuses.
  validate_bool(kTakeoverRequestedField, takeover_requested);
  const bool takeover = std::get<bool>(takeover_requested);
  // A takeover has to bring an action with it, even if that action has no fields. The opposite is
  // allowed: an action without a takeover.
  if (takeover && !action) fail("takeover response requires an action");
  action_ = freeze_action(action, &is_action_response_field);
  observation_step_id_ = std::move(observation_step_id);
  takeover_requested_ = takeover;
}

Payload ActionResponse::to_payload() const {
  std::vector<Payload::Entry> entries;
  // Three metadata fields come first, followed by the action's fields under their own names,
  // without a prefix.
  entries.reserve(3 + (action_ ? action_->size() : 0));
  entries.emplace_back(std::string(kHasActionField), action_.has_value());
  entries.emplace_back(std::string(kObservationStepIdField), observation_step_id_);
  entries.emplace_back(std::string(kTakeoverRequestedField), action_ ? takeover_requested_ : false);
  if (action_) entries.insert(entries.end(), action_->begin(), action_->end());
  return Payload(std::move(entries));
}

// Whatever is not metadata counts as an action field, and the has-action flag decides whether such
// fields may be there. With the flag true and nothing left over, the response has a present, empty
// action, which to_payload writes back the same way.
ActionResponse ActionResponse::from_payload(const FieldMap& payload) {
  const bool has_action = required_bool(payload, kHasActionField);
  const Value& step_id = required_identifier(payload, kObservationStepIdField);
  const bool takeover = required_bool(payload, kTakeoverRequestedField);
  FieldMap action = data_fields(payload, &is_action_response_field);
  if (!has_action) {
    if (!action.empty()) fail("action response without an action cannot contain action fields");
    // The takeover flag is passed on and not dropped, so that a payload with takeover true but no
    // action is refused by the constructor.
    return ActionResponse(step_id, std::nullopt, Value(takeover));
  }
  return ActionResponse(step_id, action, Value(takeover));
}

// One contract describes responses with and without an action, so the action's fields are added as
// optional even where the given contract requires them. That they go with the flag is checked in
// from_payload.
PayloadContractPtr ActionResponse::payload_contract(const PayloadContract& action) {
  std::vector<std::pair<std::string, FieldContract>> fields{
      {std::string(kHasActionField), of_kind(ValueKind::bool_)},
      {std::string(kObservationStepIdField), of_kind(ValueKind::scalar)},
      {std::string(kTakeoverRequestedField), of_kind(ValueKind::bool_)},
  };
  // Reserved names are still added to fields during the loop; the check after it throws before
  // such a list can become a contract.
  std::vector<std::string> collisions;
  for (const auto& [name, field] : action.fields) {
    if (is_action_response_field(name)) collisions.push_back(name);
    FieldContract optional = field;
    optional.required = false;
    fields.emplace_back(name, std::move(optional));
  }
  if (!collisions.empty()) fail(joined(kCollisionPrefix, std::move(collisions)));
  return contract_of(std::move(fields));
}

std::vector<std::string> ActionResponse::metadata_fields() {
  return {std::string(kHasActionField), std::string(kObservationStepIdField),
          std::string(kTakeoverRequestedField)};
}

// ---- ControlStep ----

ControlStep::ControlStep(ObservationStepPtr observation, const std::optional<FieldMap>& action,
                         const std::optional<Value>& action_source, const Value& is_intervention) {
  if (!observation) throw TypeError("observation must be an ObservationStep");
  // A flag of another type would make a payload that from_payload refuses.
  validate_bool(kIsInterventionField, is_intervention);
  const bool intervention = std::get<bool>(is_intervention);
  // Provenance means a source or the intervention flag. The test asks whether a source was given
  // at all, so even a source that is not text is refused when there is no action.
  if (!action && (action_source.has_value() || intervention))
    fail("control step without an action cannot contain action provenance");
  // Null both when no source was given and when it is not text. The next check treats the two
  // alike as soon as there is an action.
  const std::string* source = action_source ? std::get_if<std::string>(&*action_source) : nullptr;
  // A source that is no text is no source: it could not travel as the payload's text field.
  if (action && (source == nullptr || source->empty()))
    fail("control step with an action requires action_source");
  // After the checks above, action_ and action_source_ are either both set or both empty.
  // ControlStep::to_payload relies on that when it dereferences the source.
  action_ = freeze_action(action, &no_names);
  if (source != nullptr) action_source_ = *source;
  observation_ = std::move(observation);
  is_intervention_ = intervention;
}

// Starts from the observation's payload and adds control fields. Without an action it stops after
// the two flags, so the source field is absent, not empty, which is what from_payload demands.
Payload ControlStep::to_payload() const {
  Payload payload = observation_->to_payload();
  payload.set(std::string(kHasActionField), action_.has_value());
  payload.set(std::string(kIsInterventionField), is_intervention_);
  if (!action_) return payload;
  payload.set(std::string(kActionSourceField), *action_source_);
  // The prefix lets an action field share a name with an input: an input "pose" stays "pose",
  // while an action field "pose" is written as kActionPrefix followed by "pose".
  for (const auto& [name, value] : *action_) payload.set(std::string(kActionPrefix) + name, value);
  return payload;
}

// Sorts the flat payload into three groups: prefixed names go to the action, control metadata is
// skipped because it is read by name, and the rest goes to the observation.
ControlStep ControlStep::from_payload(const FieldMap& payload) {
  const bool has_action = required_bool(payload, kHasActionField);
  const bool intervention = required_bool(payload, kIsInterventionField);
  FieldMap observed;
  FieldMap action;
  for (const auto& entry : payload.entries) {
    const std::string* name = entry.text_name();
    if (name != nullptr && name->starts_with(kActionPrefix)) {
      // A name consisting of the prefix alone becomes an empty name here. It is not dropped: with
      // an action, freeze_data_fields refuses it, and without one, the non-empty action map is
      // refused.
      action.entries.push_back({Value(name->substr(kActionPrefix.size())), entry.value});
    } else if (name == nullptr || !is_control_step_field(*name)) {
      // Names that are not text end up here too, so the ObservationStep constructor refuses them.
      observed.entries.push_back(entry);
    }
  }
  // The step identifier is reported before anything about the action.
  auto observation = std::make_shared<const ObservationStep>(ObservationStep::from_payload(observed));
  if (!has_action) {
    // The source is looked up in the original payload, since the loop above left it out of both
    // maps. Its mere presence is an error here, whatever its value.
    if (!action.empty() || payload.find(kActionSourceField) != nullptr || intervention)
      fail("control step without an action cannot contain action fields or provenance");
    return ControlStep(std::move(observation));
  }
  const std::string& source = required_string(payload, kActionSourceField);
  return ControlStep(std::move(observation), action, Value(source), Value(intervention));
}

// A null action gives a contract with no action fields, though the has-action flag and the
// optional source are still described.
PayloadContractPtr ControlStep::payload_contract(const PayloadContract& inputs, const PayloadContract* action) {
  std::vector<std::pair<std::string, FieldContract>> fields = ObservationStep::payload_contract(inputs)->fields;
  set_field(fields, kHasActionField, of_kind(ValueKind::bool_));
  // Optional because to_payload writes the source only when there is an action.
  set_field(fields, kActionSourceField, of_kind(ValueKind::string, false));
  set_field(fields, kIsInterventionField, of_kind(ValueKind::bool_));
  if (action == nullptr) return contract_of(std::move(fields));
  std::vector<std::string> collisions;
  std::vector<std::pair<std::string, FieldContract>> prefixed;
  prefixed.reserve(action->fields.size());
  for (const auto& [name, field] : action->fields) {
    std::string key = std::string(kActionPrefix) + name;
    // Compares each prefixed key with the observation and control fields only. The new keys wait
    // in a separate list, so they are not compared with one another.
    for (const auto& existing : fields) {
      if (existing.first == key) collisions.push_back(key);
    }
    FieldContract optional = field;
    // Steps without an action leave these fields out, so none may be required.
    optional.required = false;
    prefixed.emplace_back(std::move(key), std::move(optional));
  }
  if (!collisions.empty()) fail(joined(kActionCollisionPrefix, std::move(collisions)));
  fields.insert(fields.end(), prefixed.begin(), prefixed.end());
  return contract_of(std::move(fields));
}

// Names only what ControlStep adds; the step identifier is listed by
// ObservationStep::metadata_fields.
std::vector<std::string> ControlStep::metadata_fields() {
  return {std::string(kHasActionField), std::string(kActionSourceField), std::string(kIsInterventionField)};
}

// ---- RobotStep ----

RobotStep::RobotStep(ObservationStepPtr observation, const std::optional<FieldMap>& action,
                     const std::optional<Value>& action_source, const Value& is_intervention)
    : step_(std::move(observation), action, action_source, is_intervention) {}

// Parsing and checking are left to ControlStep, so both types accept and refuse the same payloads.
RobotStep RobotStep::from_payload(const FieldMap& payload) { return RobotStep(ControlStep::from_payload(payload)); }

// ---- RobotCommand ----

const std::vector<std::pair<RobotCommand, std::string_view>>& robot_commands() {
  // The one table behind both to_string and parse_robot_command. A command added to the enum must
  // be added here too, or it converts to empty text and its name cannot be parsed.
  static const std::vector<std::pair<RobotCommand, std::string_view>> members{{RobotCommand::home, "home"}};
  return members;
}

// Returns an empty view for a value outside the table, since being noexcept it has no way to
// report one.
std::string_view to_string(RobotCommand command) noexcept {
  for (const auto& [member, value] : robot_commands())
    if (member == command) return value;
  return {};
}

// The match is exact, including case: "home" is found and "Home" ends in a ValueError.
RobotCommand parse_robot_command(std::string_view text) {
  for (const auto& [member, value] : robot_commands())
    if (value == text) return member;
  fail(not_a_member(quoted_literal(text), "RobotCommand"));
}

Payload to_payload(RobotCommand command) {
  return Payload({{std::string(kRobotCommandField), std::string(to_string(command))}});
}

RobotCommand robot_command_from_payload(const FieldMap& payload) {
  const std::string& text = required_string(payload, kRobotCommandField);
  try {
    return parse_robot_command(text);
  } catch (const ValueError&) {
    // Gives the payload reader its own message and hands over the parser's error along with it, so
    // the first error is not lost. A missing or empty field is reported by required_string above,
    // outside this try.
    throw ValueError("unsupported robot command: " + quoted_literal(text), std::current_exception());
  }
}

PayloadContractPtr robot_command_contract() {
  return contract_of({{std::string(kRobotCommandField), of_kind(ValueKind::string)}});
}

// A response to a robot command has no fields, so its contract is empty.
PayloadContractPtr robot_command_response_contract() { return contract_of({}); }

std::string quoted_literal(std::string_view text) { return quoted(text); }

}  // namespace vorn::control_step
