/*
 * Checks how control messages (observations, teleop requests, action responses, control and robot
 * steps, robot commands) turn into flat payloads of named values and back. Metadata and data
 * fields share one level in such a payload, so much of the testing concerns reserved names,
 * collisions and the order of fields. The field rules come first, then round trips, then refusals
 * with their exact texts, and finally the contracts that describe the same layouts. Where an input
 * breaks several rules, the expected text fixes which check runs first. Control and robot steps
 * are run through the same tables because their layouts and refusals must agree.
 */
#include "vorn/control_step.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vorn/error.hpp"
#include "support.hpp"

namespace {

using vorn::test::error_text;

using namespace vorn;
using namespace vorn::control_step;

Payload payload(std::vector<Payload::Entry> entries) { return Payload(std::move(entries)); }

// The names come back in stored order, so comparing the result with a list checks field order as
// well as presence.
std::vector<std::string> names(const Payload& p) {
  std::vector<std::string> out;
  for (const auto& [name, value] : p) out.push_back(name);
  return out;
}

std::vector<std::string> names(const PayloadContract& c) {
  std::vector<std::string> out;
  for (const auto& [name, field] : c.fields) out.push_back(name);
  return out;
}

// Values of the plain kinds compare directly; shared values by identity.
bool same_value(const Value& a, const Value& b) {
  // Values of different alternatives are unequal even when the numbers match, as with integer 1
  // and real 1.0. The check also has to come first because std::get below throws when b holds
  // another alternative.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b);
        // Only the object pointer of a foreign value is compared; its flag is left out. Tensors
        // are held by shared pointer and take the other branch, where == compares addresses too.
        if constexpr (std::is_same_v<T, ForeignValue>) return x.object == y.object;
        else return x == y;
      },
      a);
}

bool same_payload(const Payload& a, const Payload& b) {
  // Equal sizes are needed before the loop, which indexes b with positions taken from a. Entries
  // are compared pairwise, so the same fields in another order count as different.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.entries()[i].first != b.entries()[i].first) return false;
    if (!same_value(a.entries()[i].second, b.entries()[i].second)) return false;
  }
  return true;
}

// Goes through the real constructor, so a negative step id or an input named step_id would already
// throw here. Tests of those refusals build the step themselves.
ObservationStepPtr observation(std::int64_t step_id, Payload inputs = {}) {
  return std::make_shared<const ObservationStep>(Value(step_id), inputs);
}

FieldContract kind(ValueKind k) {
  FieldContract f;
  f.kind = k;
  return f;
}

// Fills the fields in directly, without checking names, and makes them all scalars; tests that
// care about kind or shape change the result afterwards.
PayloadContract contract(std::vector<std::string> fields) {
  PayloadContract c;
  for (auto& name : fields) c.fields.emplace_back(std::move(name), kind(ValueKind::scalar));
  return c;
}

// The two foreign values differ only in their flag. Validation accepts the one with true as an
// identifier and refuses the one with false, so the flag is what marks a foreign object as a
// usable integer.
const ForeignValue kHugeInteger{std::make_shared<int>(0), true};
const ForeignValue kForeignObject{std::make_shared<int>(0), false};

// ---- field rules ----

TEST(FieldRules, Identifier) {
  for (const Value& ok : {Value(std::int64_t{0}), Value(std::int64_t{INT64_MAX}), Value(kHugeInteger)})
    EXPECT_NO_THROW(validate_identifier("step_id", ok));
  // Identifiers are strict about type: booleans do not count as 0 and 1, the whole real 2.0 is
  // refused, and so is text made of digits. All share the message for a negative number.
  for (const Value& bad : {Value(std::int64_t{-1}), Value(true), Value(false), Value(2.0), Value(std::string("3")),
                           Value(kForeignObject)})
    EXPECT_EQ(error_text<ValueError>([&] { validate_identifier("step_id", bad); }), "step_id must be a non-negative integer");
}

TEST(FieldRules, BoolAndString) {
  EXPECT_NO_THROW(validate_bool("flag", Value(false)));
  // The integers 0 and 1 are not accepted as flags, nor is the text "true".
  for (const Value& bad : {Value(std::int64_t{0}), Value(std::int64_t{1}), Value(std::string("true"))})
    EXPECT_EQ(error_text<ValueError>([&] { validate_bool("flag", bad); }), "flag must be a boolean");

  // Two blanks count as non-empty; the value is returned as it is, without trimming.
  FieldMap blanks(payload({{"s", std::string("  ")}}));
  EXPECT_EQ(required_string(blanks, "s"), "  ");
  // A value of the wrong type gets the same text as an empty string.
  for (const Value& bad : {Value(std::string()), Value(std::int64_t{5})})
    EXPECT_EQ(error_text<ValueError>([&] { required_string(FieldMap(payload({{"s", bad}})), "s"); }),
              "s must be a non-empty string");
}

TEST(FieldRules, RequiredValueMatchesExactName) {
  // The lookup is case-sensitive: Step_ID is present, yet step_id is reported as missing.
  FieldMap map(payload({{"Step_ID", std::int64_t{1}}, {"x", 2.5}}));
  EXPECT_EQ(std::get<double>(required_value(map, "x")), 2.5);
  EXPECT_EQ(error_text<ValueError>([&] { required_value(map, "step_id"); }),
            "payload is missing required control metadata: step_id");
}

TEST(FieldRules, FreezeDataFields) {
  const NameSet reserved = name_set({"has_action", "observation_step_id", "takeover_requested"});
  EXPECT_TRUE(freeze_data_fields(FieldMap(), reserved).empty());
  // The fields keep their input order, b before a; nothing is sorted on the way through.
  EXPECT_EQ(names(freeze_data_fields(FieldMap(payload({{"b", 1.0}, {"a", 2.0}})), name_set({}))),
            (std::vector<std::string>{"b", "a"}));

  struct Case {
    const char* label;
    FieldMap fields;
    const char* message;
  };
  // Built from raw entries because a Payload can only have text names, while a FieldMap accepts
  // any value as a key. The integer key 3 sits beside a reserved name to show that bad names are
  // reported before collisions.
  FieldMap non_text(std::vector<FieldEntry>{{Value(std::string("has_action")), Value(1.0)},
                                            {Value(std::int64_t{3}), Value(1.0)}});
  // The first row also has both problems, an empty name next to the reserved has_action, and again
  // the name error wins. Colliding names are listed in sorted order: takeover_requested comes
  // first in the input but second in the message.
  const Case cases[] = {
      {"empty name", FieldMap(payload({{"has_action", true}, {"", 1.0}})),
       "payload field names must be non-empty strings"},
      {"name that is no text, beside a collision", non_text, "payload field names must be non-empty strings"},
      {"collisions sorted", FieldMap(payload({{"takeover_requested", true}, {"x", 1.0}, {"has_action", true}})),
       "payload fields collide with control metadata: has_action, takeover_requested"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text<ValueError>([&] { freeze_data_fields(c.fields, reserved); }), c.message) << c.label;
}

TEST(FieldRules, DataFieldsDropOnlyExactNames) {
  // step_id_offset starts with the reserved name and must survive, because dropping works on whole
  // names and not on prefixes.
  FieldMap map(payload({{"step_id_offset", 1.0}, {"step_id", std::int64_t{1}}, {"a", 2.0}}));
  FieldMap kept = data_fields(map, name_set({"step_id"}));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(*kept.entries[0].text_name(), "step_id_offset");
  EXPECT_EQ(*kept.entries[1].text_name(), "a");
}

TEST(FieldRules, ExtendContract) {
  auto extended = extend_contract(contract({"a", "b"}), {{"m", kind(ValueKind::bool_)}});
  // Metadata fields are placed ahead of the fields of the contract being extended.
  EXPECT_EQ(names(*extended), (std::vector<std::string>{"m", "a", "b"}));
  EXPECT_EQ(names(*extend_contract(PayloadContract{}, {{"m", kind(ValueKind::bool_)}})),
            (std::vector<std::string>{"m"}));
  // Both lists name z before m, yet the message says "m, z", so the text does not depend on the
  // order of either argument.
  EXPECT_EQ(error_text<ValueError>([&] {
              extend_contract(contract({"z", "m", "a"}), {{"z", kind(ValueKind::bool_)}, {"m", kind(ValueKind::bool_)}});
            }),
            "payload fields collide with control metadata: m, z");
}

// ---- round trips ----

TEST(RoundTrip, ObservationAndTeleop) {
  // Without inputs the payload still carries its step id.
  ObservationStep empty(Value(std::int64_t{0}), FieldMap());
  EXPECT_EQ(names(empty.to_payload()), (std::vector<std::string>{"step_id"}));

  auto tensor = std::make_shared<const TensorValue>();
  // b stands before a to show that order survives the trip. was_selected is an ordinary input name
  // for an observation; only a teleop request reserves it.
  const Payload inputs = payload({{"b", 1.0}, {"a", tensor}, {"was_selected", true}});
  ObservationStep step(Value(kHugeInteger), inputs);
  ObservationStep back = ObservationStep::from_payload(step.to_payload());
  EXPECT_TRUE(same_value(back.step_id(), step.step_id()));
  EXPECT_TRUE(same_payload(back.inputs(), inputs));  // the tensor is shared, not copied

  TeleopRequest request(observation(4, payload({{"b", 1.0}, {"a", 2.0}})), Value(true));
  const Payload flat = request.to_payload();
  // The flag is written after the observation fields, so the observation part of the payload keeps
  // its own order.
  EXPECT_EQ(names(flat), (std::vector<std::string>{"step_id", "b", "a", "was_selected"}));
  TeleopRequest decoded = TeleopRequest::from_payload(flat);
  EXPECT_TRUE(decoded.was_selected());
  // Decoding has to take was_selected out before it builds the observation; otherwise the flag
  // would turn up as an extra input and this comparison would fail.
  EXPECT_TRUE(same_payload(decoded.observation()->to_payload(), request.observation()->to_payload()));
  // The contract puts the flag first, while the payload above has it last. The two orders differ,
  // so fields must be matched by name and not by position.
  EXPECT_EQ(names(*TeleopRequest::payload_contract(contract({"a", "b"}))),
            (std::vector<std::string>{"was_selected", "step_id", "a", "b"}));

  // the same payload: an input for an observation, the flag for a teleop request
  const Payload both = payload({{"step_id", std::int64_t{1}}, {"was_selected", false}});
  EXPECT_EQ(names(ObservationStep::from_payload(both).inputs()), (std::vector<std::string>{"was_selected"}));
  EXPECT_TRUE(TeleopRequest::from_payload(both).observation()->inputs().empty());
}

TEST(RoundTrip, ActionResponse) {
  ActionResponse none(Value(std::int64_t{3}), std::nullopt);
  // All three metadata fields are written even without an action and with takeover left at its
  // default, since decoding requires each of them.
  EXPECT_EQ(names(none.to_payload()), (std::vector<std::string>{"has_action", "observation_step_id", "takeover_requested"}));
  EXPECT_FALSE(ActionResponse::from_payload(none.to_payload()).action().has_value());

  // An empty action is not the same as no action. Both give a payload without action fields, and
  // only has_action tells them apart after decoding.
  ActionResponse empty(Value(std::int64_t{3}), FieldMap(), Value(true));
  ActionResponse back = ActionResponse::from_payload(empty.to_payload());
  ASSERT_TRUE(back.action().has_value());
  EXPECT_TRUE(back.action()->empty());
  EXPECT_TRUE(back.takeover_requested());

  ActionResponse full(Value(std::int64_t{3}), FieldMap(payload({{"z", 1.0}, {"a", 2.0}})));
  // Action fields keep their plain names here, whereas a control step puts "action." in front of
  // them.
  EXPECT_EQ(names(full.to_payload()),
            (std::vector<std::string>{"has_action", "observation_step_id", "takeover_requested", "z", "a"}));
  EXPECT_EQ(names(*ActionResponse::from_payload(full.to_payload()).action()), (std::vector<std::string>{"z", "a"}));
}

TEST(RoundTrip, ControlStepLayout) {
  struct Case {
    const char* label;
    ControlStep step;
    std::vector<std::string> flat;
  };
  // The layout is the observation, then has_action and is_intervention, then action_source and the
  // prefixed action fields when there is an action. The prefix is added even to a name that
  // already has it, so action.x becomes action.action.x. In the last row three inputs already bear
  // names that the control part writes; they are replaced where they stand, and only action_source
  // is appended.
  const Case cases[] = {
      {"no action", ControlStep(observation(1, payload({{"x", 1.0}}))),
       {"step_id", "x", "has_action", "is_intervention"}},
      {"empty action", ControlStep(observation(1), FieldMap(), Value(std::string("policy"))),
       {"step_id", "has_action", "is_intervention", "action_source"}},
      {"action", ControlStep(observation(1), FieldMap(payload({{"j", 1.0}, {"action.x", 2.0}})),
                             Value(std::string("teleop")), Value(true)),
       {"step_id", "has_action", "is_intervention", "action_source", "action.j", "action.action.x"}},
      {"inputs overwritten in place",
       ControlStep(observation(1, payload({{"is_intervention", 1.0}, {"has_action", 2.0}, {"action.y", 3.0}})),
                   FieldMap(payload({{"y", 4.0}})), Value(std::string("p"))),
       {"step_id", "is_intervention", "has_action", "action.y", "action_source"}},
  };
  for (const auto& c : cases) {
    const Payload flat = c.step.to_payload();
    EXPECT_EQ(names(flat), c.flat) << c.label;
    ControlStep back = ControlStep::from_payload(flat);
    // Only the presence of an action is compared here. The inputs are left out because those
    // overwritten in the last row are gone from the flat payload and cannot be recovered.
    EXPECT_EQ(back.action().has_value(), c.step.action().has_value()) << c.label;
    EXPECT_EQ(back.action_source(), c.step.action_source()) << c.label;
    EXPECT_EQ(back.is_intervention(), c.step.is_intervention()) << c.label;
    RobotStep robot = RobotStep::from_payload(flat);
    // A robot step decoded from the same payload must encode to the same names, order and values
    // as the control step.
    EXPECT_TRUE(same_payload(robot.to_payload(), back.to_payload())) << c.label;
  }
  // an overwritten input keeps its position and takes the control value
  const Payload flat = cases[3].step.to_payload();
  // The input has_action was 2.0 and is now true, so the type changes along with the value;
  // likewise action.y goes from 3.0 to 4.0.
  EXPECT_EQ(std::get<bool>(*flat.find("has_action")), true);
  EXPECT_EQ(std::get<double>(*flat.find("action.y")), 4.0);
  ControlStep back = ControlStep::from_payload(cases[2].step.to_payload());
  // Decoding strips exactly one prefix: action.action.x returns as action.x, the name it had
  // before encoding.
  EXPECT_EQ(names(*back.action()), (std::vector<std::string>{"j", "action.x"}));
}

// ---- refusals ----

using Decode = std::function<void(const FieldMap&)>;

struct Refusal {
  const char* label;
  Payload payload;
  const char* message;
};

// Each payload is wrapped in a FieldMap because the decoders take that type; the decoded object is
// dropped, as only the error text counts.
void expect_refusals(const Decode& decode, std::initializer_list<Refusal> cases) {
  for (const auto& c : cases) EXPECT_EQ(error_text<ValueError>([&] { decode(FieldMap(c.payload)); }), c.message) << c.label;
}

TEST(Refusals, ObservationAndTeleop) {
  expect_refusals([](const FieldMap& p) { ObservationStep::from_payload(p); },
                  {
                      {"missing", payload({{"x", 1.0}}), "payload is missing required control metadata: step_id"},
                      {"real step id", payload({{"step_id", 3.0}}), "step_id must be a non-negative integer"},
                      {"empty name", payload({{"step_id", std::int64_t{3}}, {"", 1.0}}),
                       "payload field names must be non-empty strings"},
                  });
  // The flag is handled before the observation: an empty payload reports was_selected, and a
  // missing step_id is noticed only once the flag is present and boolean.
  expect_refusals([](const FieldMap& p) { TeleopRequest::from_payload(p); },
                  {
                      {"both missing", payload({}), "payload is missing required control metadata: was_selected"},
                      {"integer flag", payload({{"was_selected", std::int64_t{1}}}), "was_selected must be a boolean"},
                      {"step id missing", payload({{"was_selected", true}}),
                       "payload is missing required control metadata: step_id"},
                  });
  // The observation alone is valid with an input of this name. The conflict arises when it is
  // wrapped in a teleop request, whose flag would take the same place in the flat payload.
  auto ws = std::make_shared<const ObservationStep>(Value(std::int64_t{1}), FieldMap(payload({{"was_selected", true}})));
  EXPECT_EQ(error_text<ValueError>([&] { TeleopRequest(ws, Value(true)); }),
            "observation inputs collide with Teleop metadata: was_selected");
  EXPECT_EQ(error_text<ValueError>([&] { TeleopRequest(observation(1), Value(std::int64_t{0})); }), "was_selected must be a boolean");
  // The id is negative and an input also collides with it; the id is checked first. The next case
  // has a valid id and reaches the collision.
  EXPECT_EQ(error_text<ValueError>([&] { ObservationStep(Value(std::int64_t{-1}), FieldMap(payload({{"step_id", 1.0}}))); }),
            "step_id must be a non-negative integer");
  EXPECT_EQ(error_text<ValueError>([&] { ObservationStep(Value(std::int64_t{1}), FieldMap(payload({{"step_id", 1.0}}))); }),
            "payload fields collide with control metadata: step_id");
  // Both names collide, but only step_id is reported: the observation fields are added first and
  // fail before the teleop flag is considered.
  EXPECT_EQ(error_text<ValueError>([&] { TeleopRequest::payload_contract(contract({"was_selected", "step_id"})); }),
            "payload fields collide with control metadata: step_id");
  EXPECT_EQ(error_text<ValueError>([&] { TeleopRequest::payload_contract(contract({"was_selected"})); }),
            "payload fields collide with control metadata: was_selected");
}

TEST(Refusals, ActionResponse) {
  // The last row lacks takeover_requested and has a boolean step id. It reports the id, so the
  // type of the id is checked before takeover_requested is looked up.
  expect_refusals(
      [](const FieldMap& p) { ActionResponse::from_payload(p); },
      {
          {"no action but fields",
           payload({{"has_action", false}, {"observation_step_id", std::int64_t{1}}, {"takeover_requested", false},
                    {"x", 1.0}}),
           "action response without an action cannot contain action fields"},
          {"takeover without action",
           payload({{"has_action", false}, {"observation_step_id", std::int64_t{1}}, {"takeover_requested", true}}),
           "takeover response requires an action"},
          {"takeover missing", payload({{"has_action", false}, {"observation_step_id", std::int64_t{1}}}),
           "payload is missing required control metadata: takeover_requested"},
          {"boolean step id", payload({{"has_action", true}, {"observation_step_id", true}}),
           "observation_step_id must be a non-negative integer"},
      });
  // A negative id combined with a takeover but no action reports the id; the following case has a
  // valid id and gets the takeover message.
  EXPECT_EQ(error_text<ValueError>([] { ActionResponse(Value(std::int64_t{-1}), std::nullopt, Value(true)); }),
            "observation_step_id must be a non-negative integer");
  EXPECT_EQ(error_text<ValueError>([] { ActionResponse(Value(std::int64_t{1}), std::nullopt, Value(true)); }),
            "takeover response requires an action");
  // The action is present though empty, so the only thing left to refuse is an integer where a
  // flag belongs.
  EXPECT_EQ(error_text<ValueError>([] { ActionResponse(Value(std::int64_t{1}), FieldMap(), Value(std::int64_t{1})); }),
            "takeover_requested must be a boolean");
  EXPECT_EQ(error_text<ValueError>([] {
              // Collisions are sorted here as well: the fields arrive in the opposite order to the
              // message.
              ActionResponse(Value(std::int64_t{1}), FieldMap(payload({{"takeover_requested", 1.0}, {"has_action", 1.0}})));
            }),
            "payload fields collide with control metadata: has_action, takeover_requested");
  EXPECT_EQ(error_text<ValueError>([] { ActionResponse::payload_contract(contract({"observation_step_id"})); }),
            "payload fields collide with control metadata: observation_step_id");
}

TEST(Refusals, ControlStepAndRobotStepAlike) {
  // The list is a named object, so the array behind it lives until the end of the test and can be
  // passed to both decoders. Checks run from has_action through is_intervention and the step id to
  // the action part, so step id -1 is reported although action.x is also out of place. Without an
  // action even an empty action_source counts as provenance. The name "action." is empty once the
  // prefix is removed and is refused under the general name rule.
  const std::initializer_list<Refusal> cases = {
      {"has_action reported first", payload({{"x", 1.0}}), "payload is missing required control metadata: has_action"},
      {"is_intervention required without action", payload({{"has_action", false}, {"step_id", std::int64_t{1}}}),
       "payload is missing required control metadata: is_intervention"},
      {"step id before action fields",
       payload({{"has_action", false}, {"is_intervention", false}, {"step_id", std::int64_t{-1}}, {"action.x", 1.0}}),
       "step_id must be a non-negative integer"},
      {"action field without action",
       payload({{"has_action", false}, {"is_intervention", false}, {"step_id", std::int64_t{1}}, {"action.x", 1.0}}),
       "control step without an action cannot contain action fields or provenance"},
      {"empty source without action",
       payload({{"has_action", false}, {"is_intervention", false}, {"step_id", std::int64_t{1}},
                {"action_source", std::string()}}),
       "control step without an action cannot contain action fields or provenance"},
      {"intervention without action",
       payload({{"has_action", false}, {"is_intervention", true}, {"step_id", std::int64_t{1}}}),
       "control step without an action cannot contain action fields or provenance"},
      {"source missing", payload({{"has_action", true}, {"is_intervention", false}, {"step_id", std::int64_t{1}}}),
       "payload is missing required control metadata: action_source"},
      {"empty action field name",
       payload({{"has_action", true}, {"is_intervention", false}, {"step_id", std::int64_t{1}},
                {"action_source", std::string("p")}, {"action.", 1.0}}),
       "payload field names must be non-empty strings"},
  };
  expect_refusals([](const FieldMap& p) { ControlStep::from_payload(p); }, cases);
  expect_refusals([](const FieldMap& p) { RobotStep::from_payload(p); }, cases);

  struct Build {
    const char* label;
    std::function<void()> run;
    const char* message;
  };
  // Constructor arguments are observation, action, source and intervention, in that order. nullopt
  // means no action and then forbids a source, even an empty one, while an empty FieldMap is an
  // action and demands a source. Empty text and a value that is no text are treated alike. The
  // message without an action speaks only of provenance, unlike the one from decoding, because no
  // action fields can be passed together with nullopt.
  const Build builds[] = {
      {"empty source without action", [] { ControlStep(observation(1), std::nullopt, Value(std::string())); },
       "control step without an action cannot contain action provenance"},
      {"intervention without action", [] { RobotStep(observation(1), std::nullopt, std::nullopt, Value(true)); },
       "control step without an action cannot contain action provenance"},
      {"empty source", [] { ControlStep(observation(1), FieldMap(), Value(std::string())); },
       "control step with an action requires action_source"},
      {"source that is no text", [] { RobotStep(observation(1), FieldMap(), Value(std::int64_t{5})); },
       "control step with an action requires action_source"},
      {"intervention that is no flag",
       [] { ControlStep(observation(1), FieldMap(), Value(std::string("p")), Value(std::int64_t{1})); },
       "is_intervention must be a boolean"},
      {"empty action name", [] { ControlStep(observation(1), FieldMap(payload({{"", 1.0}})), Value(std::string("p"))); },
       "payload field names must be non-empty strings"},
  };
  for (const auto& b : builds) EXPECT_EQ(error_text<ValueError>(b.run), b.message) << b.label;
}

TEST(Contracts, ControlStep) {
  // One input is deliberately called has_action. As in the payload, the control field takes over
  // its position, third here, and its kind changes from scalar to bool, where an ordinary
  // extension would report a collision.
  PayloadContract inputs = contract({"a", "has_action"});
  PayloadContract action = contract({"j"});
  action.fields[0].second.kind = ValueKind::tensor;
  action.fields[0].second.dtype = "float32";
  // A dtype and a shape with one dynamic axis are set so that the later comparison proves the
  // whole field is carried over, not only its kind.
  action.fields[0].second.shape = std::vector<std::optional<std::uint64_t>>{std::nullopt, 3};
  auto with = ControlStep::payload_contract(inputs, &action);
  EXPECT_EQ(names(*with), (std::vector<std::string>{"step_id", "a", "has_action", "action_source", "is_intervention",
                                                   "action.j"}));
  EXPECT_EQ(with->find("has_action")->kind, ValueKind::bool_);
  // The source is optional because a step without an action leaves it out, and one contract
  // describes both forms.
  EXPECT_FALSE(with->find("action_source")->required);
  FieldContract expected = action.fields[0].second;
  // Action fields turn optional for the same reason; everything else about them has to stay as it
  // was.
  expected.required = false;
  EXPECT_EQ(*with->find("action.j"), expected);
  EXPECT_EQ(*RobotStep::payload_contract(inputs, &action), *with);
  // A null action contract drops only the action fields; action_source remains part of the
  // contract.
  EXPECT_EQ(names(*ControlStep::payload_contract(inputs, nullptr)),
            (std::vector<std::string>{"step_id", "a", "has_action", "action_source", "is_intervention"}));

  // With x and b prefixed, both inputs collide with action fields. The contract refuses this,
  // although encoding a step overwrites such an input. The names are sorted, so action.b comes
  // before action.x.
  PayloadContract colliding = contract({"action.x", "action.b"});
  PayloadContract xs = contract({"x", "b"});
  EXPECT_EQ(error_text<ValueError>([&] { ControlStep::payload_contract(colliding, &xs); }),
            "payload fields collide with control action fields: action.b, action.x");

  auto response = ActionResponse::payload_contract(action);
  EXPECT_EQ(names(*response), (std::vector<std::string>{"has_action", "observation_step_id", "takeover_requested", "j"}));
  // The response makes its action field optional too, under the plain name j, since a response may
  // carry no action.
  EXPECT_EQ(*response->find("j"), expected);
}

TEST(RobotCommands, PayloadAndRefusals) {
  EXPECT_EQ(names(to_payload(RobotCommand::home)), (std::vector<std::string>{"command"}));
  EXPECT_EQ(robot_command_from_payload(to_payload(RobotCommand::home)), RobotCommand::home);
  // Fields other than command are ignored when decoding.
  EXPECT_EQ(robot_command_from_payload(payload({{"other", 1.0}, {"command", std::string("home")}})), RobotCommand::home);
  // Commands are matched case-sensitively, and the refused text is quoted in the message. A
  // missing command and an empty one have separate texts.
  expect_refusals([](const FieldMap& p) { robot_command_from_payload(p); },
                  {
                      {"capitals", payload({{"command", std::string("HOME")}}), "unsupported robot command: 'HOME'"},
                      {"missing", payload({}), "payload is missing required control metadata: command"},
                      {"empty", payload({{"command", std::string()}}), "command must be a non-empty string"},
                  });
  try {
    robot_command_from_payload(payload({{"command", std::string("HOME")}}));
    FAIL();
  } catch (const ValueError& e) {
    // The error for an unknown command carries the error that led to it. The pointer is asserted
    // first because rethrowing a null exception_ptr is undefined.
    ASSERT_TRUE(e.cause());
    EXPECT_THROW(std::rethrow_exception(e.cause()), ValueError);
  }
  EXPECT_EQ(names(*robot_command_contract()), (std::vector<std::string>{"command"}));
  EXPECT_TRUE(robot_command_contract()->find("command")->required);
  // A command is answered with an empty payload, so its contract has no fields.
  EXPECT_TRUE(robot_command_response_contract()->fields.empty());
}

TEST(RobotCommands, Quoting) {
  const std::pair<std::string, std::string> cases[] = {
      {"home", "'home'"},
      {"it's", "\"it's\""},
      {"a'b\"c", "'a\\'b\"c'"},
      {"back\\slash", "'back\\\\slash'"},
      {"line\nfeed\x01", "'line\\nfeed\\x01'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"\xc2\x85", "'\\x85'"},
      {"bad\xff", "'bad\\xff'"},
      {"\xed\xa0\x80", "'\\ud800'"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(quoted_literal(text), expected) << text;
}

}  // namespace
