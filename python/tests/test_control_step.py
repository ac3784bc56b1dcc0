import pytest

import vorn_node
from vorn_node import control_step as cs
from vorn_node.contract import FieldContract, PayloadContract, ValueKind
from vorn_node.control_step import (
    ActionResponse,
    ControlStep,
    ObservationStep,
    RobotCommand,
    RobotStep,
    TeleopRequest,
)

HUGE = 2**100


def obs(step_id=1, **inputs):
    return ObservationStep(step_id, inputs)


def contract(*names, kind=ValueKind.SCALAR):
    return PayloadContract(fields={name: FieldContract(kind=kind) for name in names})


# ---- the unit and the root ----


def test_exports_are_the_six_classes():
    names = ["ActionResponse", "ControlStep", "ObservationStep", "RobotCommand", "RobotStep", "TeleopRequest"]
    assert cs.__all__ == names
    for name in names:
        assert getattr(vorn_node, name) is getattr(cs, name)
        assert name in vorn_node.__all__
    assert cs._ROBOT_COMMAND_FIELD == "command"


def test_class_constants():
    assert ObservationStep.STEP_ID_FIELD == "step_id"
    assert TeleopRequest.WAS_SELECTED_FIELD == "was_selected"
    assert (ActionResponse.HAS_ACTION_FIELD, ActionResponse.OBSERVATION_STEP_ID_FIELD,
            ActionResponse.TAKEOVER_REQUESTED_FIELD) == ("has_action", "observation_step_id", "takeover_requested")
    assert (ControlStep.HAS_ACTION_FIELD, ControlStep.ACTION_SOURCE_FIELD, ControlStep.IS_INTERVENTION_FIELD,
            ControlStep.ACTION_PREFIX) == ("has_action", "action_source", "is_intervention", "action.")
    assert not hasattr(RobotStep, "HAS_ACTION_FIELD") and not hasattr(RobotStep, "_metadata_fields")
    assert ObservationStep._metadata_fields() == {"step_id"}
    assert ActionResponse._metadata_fields() == {"has_action", "observation_step_id", "takeover_requested"}
    assert ControlStep._metadata_fields() == {"has_action", "action_source", "is_intervention"}
    first = ControlStep._metadata_fields()
    first.add("x")
    assert "x" not in ControlStep._metadata_fields()


# ---- records: construction, defaults, immutability, equality ----


def test_fields_by_position_or_name_with_defaults():
    o = obs(3, x=1.0)
    assert ObservationStep(step_id=3, inputs={"x": 1.0}) == o
    assert TeleopRequest(o, True) == TeleopRequest(observation=o, was_selected=True)
    r = ActionResponse(3, None)
    assert (r.observation_step_id, r.action, r.takeover_requested) == (3, None, False)
    with pytest.raises(TypeError):
        ActionResponse(3)  # action has no default
    for cls in (ControlStep, RobotStep):
        s = cls(o)
        assert (s.observation, s.action, s.action_source, s.is_intervention, s.step_id) == (o, None, None, False, 3)
        assert cls(o, {"j": 1}, "policy", True) == cls(
            observation=o, action={"j": 1}, action_source="policy", is_intervention=True
        )


@pytest.mark.parametrize(
    "record, field",
    [
        (obs(), "step_id"),
        (obs(), "inputs"),
        (TeleopRequest(obs(), False), "was_selected"),
        (ActionResponse(1, {}), "action"),
        (ControlStep(obs()), "is_intervention"),
        (RobotStep(obs()), "action_source"),
        (RobotStep(obs()), "step_id"),
    ],
)
def test_fields_cannot_be_assigned(record, field):
    with pytest.raises(AttributeError):
        setattr(record, field, None)


def test_maps_are_read_only_copies_in_order():
    inputs = {"b": 1, "a": 2}
    action = {"z": 1.0, "y": 2.0}
    records = [ObservationStep(1, inputs), ActionResponse(1, action), ControlStep(obs(), action, "p")]
    inputs["c"] = 3
    del action["z"]
    assert list(records[0].inputs) == ["b", "a"]
    assert list(records[1].action) == ["z", "y"]
    assert list(records[2].action) == ["z", "y"]
    for mapping in (records[0].inputs, records[1].action, records[2].action):
        with pytest.raises(TypeError):
            mapping["q"] = 1
    payload = records[0].to_payload()
    payload["d"] = 4
    assert "d" not in records[0].inputs


def test_values_are_carried_unchanged():
    marker = object()
    big = HUGE
    step = ObservationStep(1, {"m": marker, "big": big, "n": -big})
    assert step.inputs["m"] is marker
    assert step.to_payload()["m"] is marker
    assert ObservationStep.from_payload(step.to_payload()) == step


def test_media_values_round_trip_by_identity():
    from vorn_node.message import ImageValue, TensorValue

    image = ImageValue.from_bytes(b"\x00" * 6, encoding="rgb24", width=2, height=1)
    tensor = TensorValue("float32", (1,), memoryview(b"\x00\x00\x80\x3f"))
    step = ControlStep(ObservationStep(1, {"camera": image}), {"joints": tensor}, "policy")
    assert step.observation.inputs["camera"] is image
    payload = step.to_payload()
    assert payload["camera"] is image and payload["action.joints"] is tensor
    assert ControlStep.from_payload(payload) == step


def test_equality_needs_the_same_class():
    o = obs(1, x=1)
    assert obs(1, x=1) == o and obs(1, x=2) != o
    assert {"a": 1, "b": 2} == ObservationStep(1, {"b": 2, "a": 1}).inputs  # maps compare by content
    assert ControlStep(o) != RobotStep(o)
    assert RobotStep(o) == RobotStep(obs(1, x=1))
    assert hash(ActionResponse(1, None)) == hash(ActionResponse(1, None))

    class Sub(ObservationStep):
        pass

    assert Sub(1, {"x": 1}) != o
    assert type(Sub.from_payload({"step_id": 1})) is Sub
    assert repr(obs(1)) == "ObservationStep(step_id=1, inputs=mappingproxy({}))"


# ---- round trips through the flat payload ----

TENSORLESS_ROUND_TRIPS = [
    obs(0),
    obs(HUGE, b=1, a="x", was_selected=True, has_action=1.5),
    TeleopRequest(obs(4, b=1, a=2), False),
    ActionResponse(0, None),
    ActionResponse(7, {}, True),
    ActionResponse(7, {"z": 1, "a": [1, 2]}),
    ControlStep(obs(2, x=1)),
    ControlStep(obs(2), {}, "policy"),
    ControlStep(obs(2, x=1), {"j": 0.5, "action.k": 1}, " ", True),
    RobotStep(obs(2, x=1), {"j": 0.5}, "teleop", True),
]


@pytest.mark.parametrize("record", TENSORLESS_ROUND_TRIPS, ids=repr)
def test_round_trip(record):
    payload = record.to_payload()
    back = type(record).from_payload(payload)
    assert back == record
    assert back.to_payload() == payload
    assert list(back.to_payload()) == list(payload)


@pytest.mark.parametrize(
    "record, keys",
    [
        (obs(0), ["step_id"]),
        (TeleopRequest(obs(4, b=1, a=2), True), ["step_id", "b", "a", "was_selected"]),
        (ActionResponse(1, None), ["has_action", "observation_step_id", "takeover_requested"]),
        (ActionResponse(1, {}, True), ["has_action", "observation_step_id", "takeover_requested"]),
        (ActionResponse(1, {"x": 1}), ["has_action", "observation_step_id", "takeover_requested", "x"]),
        (ControlStep(obs(1, x=1)), ["step_id", "x", "has_action", "is_intervention"]),
        (ControlStep(obs(1), {}, "p"), ["step_id", "has_action", "is_intervention", "action_source"]),
        (
            ControlStep(obs(1, is_intervention=0, **{"action.y": 1}), {"y": 2, "q": 3}, "p"),
            ["step_id", "is_intervention", "action.y", "has_action", "action_source", "action.q"],
        ),
    ],
    ids=repr,
)
def test_payload_layout(record, keys):
    assert list(record.to_payload()) == keys


def test_payload_details():
    empty = ActionResponse.from_payload(ActionResponse(1, {}).to_payload())
    assert dict(empty.action) == {}
    flat = ControlStep(obs(1, has_action="in", **{"action.y": 0}), {"y": 2}, "p").to_payload()
    assert flat["has_action"] is True and flat["action.y"] == 2
    step = ControlStep.from_payload(flat)
    assert dict(step.observation.inputs) == {} and dict(step.action) == {"y": 2}
    nested = ControlStep.from_payload(ControlStep(obs(1), {"action.x": 1}, "p").to_payload())
    assert list(nested.action) == ["action.x"]
    # the same payload: an input of an observation, the flag of a teleop request
    both = {"step_id": 1, "was_selected": False}
    assert dict(ObservationStep.from_payload(both).inputs) == {"was_selected": False}
    assert TeleopRequest.from_payload(both) == TeleopRequest(obs(1), False)
    given = dict(both)
    ObservationStep.from_payload(given)
    assert given == both
    assert RobotCommand.from_payload({"command": "home", "other": 1}) is RobotCommand.HOME


def test_robot_step_beside_control_step():
    o = obs(5, x=1)
    for args in [(), ({"j": 1}, "p"), ({}, "p", True)]:
        control, robot = ControlStep(o, *args), RobotStep(o, *args)
        assert robot.to_payload() == control.to_payload()
        assert type(RobotStep.from_payload(control.to_payload())) is RobotStep
    for inputs, action in [(contract("a"), None), (contract("a", "has_action"), contract("j"))]:
        assert RobotStep.payload_contract(inputs, action) == ControlStep.payload_contract(inputs, action)
    with pytest.raises(TypeError):
        RobotStep.payload_contract(contract("a"))  # action must be passed


# ---- refusals ----

STEP_ID = "step_id must be a non-negative integer"
NAMES = "payload field names must be non-empty strings"
NO_ACTION = "control step without an action cannot contain action fields or provenance"


@pytest.mark.parametrize(
    "build, message",
    [
        *[(lambda v=v: ObservationStep(v, {}), STEP_ID) for v in (True, False, -1, 1.5, 3.0, "3", -HUGE, None)],
        (lambda: ObservationStep(1, {"": 1}), NAMES),
        (lambda: ObservationStep(1, {3: 1, "step_id": 2}), NAMES),
        (lambda: ObservationStep(-1, {"": 1}), STEP_ID),
        (lambda: ObservationStep(1, {"step_id": 2}), "payload fields collide with control metadata: step_id"),
        (lambda: TeleopRequest(obs(), 1), "was_selected must be a boolean"),
        (lambda: TeleopRequest(obs(was_selected=1), True),
         "observation inputs collide with Teleop metadata: was_selected"),
        (lambda: ActionResponse(-1, None, True), "observation_step_id must be a non-negative integer"),
        (lambda: ActionResponse(True, {}), "observation_step_id must be a non-negative integer"),
        (lambda: ActionResponse(1, None, True), "takeover response requires an action"),
        (lambda: ActionResponse(1, {}, 1), "takeover_requested must be a boolean"),
        (lambda: ActionResponse(1, {"takeover_requested": 1, "has_action": 1}),
         "payload fields collide with control metadata: has_action, takeover_requested"),
        (lambda: ControlStep(obs(), None, ""), "control step without an action cannot contain action provenance"),
        (lambda: RobotStep(obs(), None, None, True),
         "control step without an action cannot contain action provenance"),
        (lambda: ControlStep(obs(), {}, ""), "control step with an action requires action_source"),
        (lambda: RobotStep(obs(), {}), "control step with an action requires action_source"),
        (lambda: ControlStep(obs(), {}, 5), "control step with an action requires action_source"),
        (lambda: ControlStep(obs(), {}, "p", 1), "is_intervention must be a boolean"),
        (lambda: ControlStep(obs(), {"": 1}, "p"), NAMES),
    ],
)
def test_construction_refusals(build, message):
    with pytest.raises(ValueError) as raised:
        build()
    assert str(raised.value) == message


def test_observation_must_be_an_observation_step():
    for cls in (TeleopRequest, ControlStep, RobotStep):
        with pytest.raises(TypeError):
            cls({"step_id": 1}, False)


CONTROL_STEP_REFUSALS = [
    ({"x": 1}, "payload is missing required control metadata: has_action"),
    ({"has_action": False, "step_id": 1}, "payload is missing required control metadata: is_intervention"),
    ({"has_action": 0, "is_intervention": False, "step_id": 1}, "has_action must be a boolean"),
    ({"has_action": False, "is_intervention": False, "step_id": -1, "action.x": 1}, STEP_ID),
    ({"has_action": False, "is_intervention": False, "step_id": 1, "action.x": 1}, NO_ACTION),
    ({"has_action": False, "is_intervention": False, "step_id": 1, "action_source": ""}, NO_ACTION),
    ({"has_action": False, "is_intervention": True, "step_id": 1}, NO_ACTION),
    ({"has_action": True, "is_intervention": False, "step_id": 1},
     "payload is missing required control metadata: action_source"),
    ({"has_action": True, "is_intervention": False, "step_id": 1, "action_source": 3},
     "action_source must be a non-empty string"),
    ({"has_action": True, "is_intervention": False, "step_id": 1, "action_source": "p", "action.": 1}, NAMES),
    ({"has_action": True, "is_intervention": False, "step_id": 1, "action_source": "p", 7: 1}, NAMES),
    (ControlStep(obs(1, action_source="x")).to_payload(), NO_ACTION),
    (ControlStep(obs(1, **{"action.y": 1})).to_payload(), NO_ACTION),
]


@pytest.mark.parametrize(
    "cls, payload, message",
    [
        (ObservationStep, {"x": 1}, "payload is missing required control metadata: step_id"),
        (ObservationStep, {"STEP_ID": 1}, "payload is missing required control metadata: step_id"),
        (ObservationStep, {"step_id": 3.0}, STEP_ID),
        (ObservationStep, {"step_id": 1, "": 2}, NAMES),
        (TeleopRequest, {}, "payload is missing required control metadata: was_selected"),
        (TeleopRequest, {"was_selected": 1, "step_id": 1}, "was_selected must be a boolean"),
        (TeleopRequest, {"was_selected": True}, "payload is missing required control metadata: step_id"),
        (ActionResponse, {"has_action": False, "observation_step_id": 1, "takeover_requested": False, "x": 1},
         "action response without an action cannot contain action fields"),
        (ActionResponse, {"has_action": False, "observation_step_id": 1, "takeover_requested": True},
         "takeover response requires an action"),
        (ActionResponse, {"has_action": False, "observation_step_id": 1},
         "payload is missing required control metadata: takeover_requested"),
        (ActionResponse, {"has_action": True, "observation_step_id": -1},
         "observation_step_id must be a non-negative integer"),
        *[(ControlStep, p, m) for p, m in CONTROL_STEP_REFUSALS],
        *[(RobotStep, p, m) for p, m in CONTROL_STEP_REFUSALS],
        (RobotCommand, {"command": "HOME"}, "unsupported robot command: 'HOME'"),
        (RobotCommand, {}, "payload is missing required control metadata: command"),
        (RobotCommand, {"command": ""}, "command must be a non-empty string"),
        (RobotCommand, {"command": 1}, "command must be a non-empty string"),
    ],
)
def test_from_payload_refusals(cls, payload, message):
    given = dict(payload)
    with pytest.raises(ValueError) as raised:
        cls.from_payload(payload)
    assert str(raised.value) == message
    assert payload == given


def test_unsupported_command_keeps_its_cause():
    with pytest.raises(ValueError) as raised:
        RobotCommand.from_payload({"command": "it's"})
    assert str(raised.value) == "unsupported robot command: \"it's\""
    assert isinstance(raised.value.__cause__, ValueError)


# ---- contracts ----


def fields_of(c):
    return [(name, f.kind, f.required) for name, f in c.fields.items()]


S, B, T = ValueKind.SCALAR, ValueKind.BOOL, ValueKind.STRING


def test_contracts():
    tensor = FieldContract(kind=ValueKind.TENSOR, dtype="float32", shape=(None, 3))
    action = PayloadContract(fields={"j": tensor})
    assert fields_of(ObservationStep.payload_contract(contract("a", "b"))) == [("step_id", S, True), ("a", S, True),
                                                                              ("b", S, True)]
    assert list(TeleopRequest.payload_contract(contract("a", "b")).fields) == ["was_selected", "step_id", "a", "b"]
    response = ActionResponse.payload_contract(action)
    assert fields_of(response)[:3] == [("has_action", B, True), ("observation_step_id", S, True),
                                       ("takeover_requested", B, True)]
    assert response.fields["j"] == tensor.model_copy(update={"required": False})
    assert list(ActionResponse.payload_contract(PayloadContract()).fields) == [
        "has_action", "observation_step_id", "takeover_requested"]
    step = ControlStep.payload_contract(contract("a", "has_action"), action)
    assert fields_of(step)[:5] == [("step_id", S, True), ("a", S, True), ("has_action", B, True),
                                   ("action_source", T, False), ("is_intervention", B, True)]
    assert step.fields["action.j"] == response.fields["j"]
    assert list(ControlStep.payload_contract(contract("a"), None).fields) == [
        "step_id", "a", "has_action", "action_source", "is_intervention"]
    assert fields_of(RobotCommand.payload_contract()) == [("command", T, True)]
    assert dict(RobotCommand.response_contract().fields) == {}


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: ObservationStep.payload_contract(contract("step_id")),
         "payload fields collide with control metadata: step_id"),
        (lambda: TeleopRequest.payload_contract(contract("was_selected", "step_id")),
         "payload fields collide with control metadata: step_id"),
        (lambda: TeleopRequest.payload_contract(contract("was_selected")),
         "payload fields collide with control metadata: was_selected"),
        (lambda: ActionResponse.payload_contract(contract("observation_step_id")),
         "payload fields collide with control metadata: observation_step_id"),
        (lambda: ControlStep.payload_contract(contract("action.x", "action.b"), contract("x", "b")),
         "payload fields collide with control action fields: action.b, action.x"),
    ],
)
def test_contract_refusals(build, message):
    with pytest.raises(ValueError) as raised:
        build()
    assert str(raised.value) == message


# ---- robot command ----


def test_robot_command():
    assert issubclass(RobotCommand, str) and RobotCommand.HOME == "home"
    assert [m.value for m in RobotCommand] == ["home"]
    assert RobotCommand.HOME.to_payload() == {"command": "home"}
    assert RobotCommand.from_payload(RobotCommand.HOME.to_payload()) is RobotCommand.HOME


# ---- field rules ----


def test_field_rules():
    frozen = cs._freeze_data_fields({"b": 1, "a": 2}, set())
    assert list(frozen) == ["b", "a"]
    with pytest.raises(TypeError):
        frozen["c"] = 3
    assert dict(cs._freeze_data_fields({}, {"x"})) == {}
    with pytest.raises(ValueError, match="^payload fields collide with control metadata: has_action, takeover_requested$"):
        cs._freeze_data_fields({"takeover_requested": 1, "has_action": 2},
                               ["has_action", "observation_step_id", "takeover_requested"])
    assert cs._data_fields({"step_id_offset": 1, "step_id": 2, 5: 3}, {"step_id"}) == {"step_id_offset": 1, 5: 3}
    marker = object()
    assert cs._required_value({"x": marker}, "x") is marker
    assert cs._required_string({"s": "  "}, "s") == "  "
    assert cs._required_identifier({"i": HUGE}, "i") == HUGE
    assert cs._required_bool({"b": False}, "b") is False
    cs._validate_identifier("i", 0)
    cs._validate_bool("b", True)
    extended = cs._extend_contract(contract("a", "b"), {"m": FieldContract(kind=ValueKind.BOOL)})
    assert list(extended.fields) == ["m", "a", "b"]
