import dataclasses
import pickle

import pytest

import vorn_node
from vorn_node import lifecycle
from vorn_node._vorn import _test_hooks as hooks
from vorn_node.lifecycle import (
    Fault,
    InvalidLifecycleTransitionError,
    LifecycleState,
    NodeConfigurationError,
    NodeOperationError,
    NodeRuntimeError,
    NodeStatus,
)


def test_states_are_text_members_in_order():
    assert [(m.name, m.value) for m in LifecycleState] == [
        ("IDLE", "idle"),
        ("CONFIGURED", "configured"),
        ("ACTIVE", "active"),
        ("FAULT", "fault"),
        ("FINALIZED", "finalized"),
    ]
    assert LifecycleState.FAULT == "fault"
    assert isinstance(LifecycleState.FAULT, str)
    assert LifecycleState("active") is LifecycleState.ACTIVE


@pytest.mark.parametrize(
    ("operation", "state", "text"),
    [
        ("start", LifecycleState.IDLE, "cannot start while node is idle"),
        ("report fault", LifecycleState.FINALIZED, "cannot report fault while node is finalized"),
        ("reset fault", LifecycleState.ACTIVE, "cannot reset fault while node is active"),
    ],
)
def test_transition_error_text_and_fields(operation, state, text):
    error = InvalidLifecycleTransitionError(operation, state)
    assert str(error) == text
    assert error.operation == operation
    assert error.state is state
    with pytest.raises(NodeRuntimeError):
        raise error
    assert isinstance(error, RuntimeError)


def test_error_family_is_three_distinct_subclasses():
    subclasses = [InvalidLifecycleTransitionError, NodeConfigurationError, NodeOperationError]
    for cls in subclasses:
        assert cls.__bases__ == (NodeRuntimeError,)
        assert cls.__module__ == "vorn_node.lifecycle"
    assert NodeRuntimeError.__bases__ == (RuntimeError,)
    assert NodeRuntimeError.__doc__ == "Base error raised by the transport-independent Node Runtime."
    assert NodeConfigurationError.__doc__ == "The requested config or port bindings are invalid."
    assert NodeOperationError.__doc__ == "A lifecycle hook failed while the runtime was operating the node."
    assert str(NodeOperationError("configure failed: boom")) == "configure failed: boom"
    assert not issubclass(NodeOperationError, NodeConfigurationError)


def test_transition_error_survives_pickling():
    error = pickle.loads(pickle.dumps(InvalidLifecycleTransitionError("stop", LifecycleState.IDLE)))
    assert (str(error), error.operation, error.state) == (
        "cannot stop while node is idle",
        "stop",
        LifecycleState.IDLE,
    )


def test_records_take_fields_unchecked_by_position_or_keyword():
    assert Fault("", "") == Fault(code="", message="")
    status = NodeStatus(LifecycleState.FAULT, 4, Fault("x", "y"), {"a": 1})
    assert status == NodeStatus(
        lifecycle=LifecycleState.FAULT, status_sequence=4, fault=Fault("x", "y"), metrics={"a": 1}
    )
    bare = NodeStatus(LifecycleState.IDLE, 0)
    assert bare.fault is None
    assert bare.metrics == {}
    assert bare.metrics is not NodeStatus(LifecycleState.IDLE, 0).metrics
    assert bare != NodeStatus(LifecycleState.IDLE, 1)


@pytest.mark.parametrize(
    ("record", "field"),
    [(NodeStatus(LifecycleState.IDLE, 0), "status_sequence"), (Fault("a", "b"), "code")],
)
def test_records_refuse_assignment(record, field):
    before = getattr(record, field)
    with pytest.raises(dataclasses.FrozenInstanceError):
        setattr(record, field, 9)
    assert getattr(record, field) == before


class TestEngineErrors:
    def test_transition_error_comes_out_with_its_fields(self):
        with pytest.raises(InvalidLifecycleTransitionError) as caught:
            lifecycle._raise_engine_error("transition", "configure", state="finalized")
        assert str(caught.value) == "cannot configure while node is finalized"
        assert caught.value.operation == "configure"
        assert caught.value.state is LifecycleState.FINALIZED

    @pytest.mark.parametrize(
        ("kind", "cls"),
        [
            ("configuration", NodeConfigurationError),
            ("operation", NodeOperationError),
            ("runtime", NodeRuntimeError),
        ],
    )
    def test_message_errors_keep_their_class_and_cause(self, kind, cls):
        cause = KeyError("missing")
        with pytest.raises(cls) as caught:
            lifecycle._raise_engine_error(kind, "start failed: 'missing'", cause=cause)
        assert type(caught.value) is cls
        assert str(caught.value) == "start failed: 'missing'"
        assert caught.value.__cause__ is cause

    def test_without_cause_there_is_none(self):
        with pytest.raises(NodeOperationError) as caught:
            lifecycle._raise_engine_error("operation", "stop failed: x")
        assert caught.value.__cause__ is None


class TestStatusThroughEngine:
    def test_round_trip_keeps_types_and_order(self):
        status = NodeStatus(
            LifecycleState.FAULT, 7, Fault("port_cleanup_failed", "stop: x"), {"b": 2, "a": 1.5, "c": True}
        )
        back = hooks.lifecycle_roundtrip(status)
        assert back == status
        assert list(back.metrics) == ["b", "a", "c"]
        assert type(back.metrics["b"]) is int and type(back.metrics["a"]) is float
        assert back.lifecycle is LifecycleState.FAULT
        assert hooks.lifecycle_roundtrip(Fault("", "")) == Fault("", "")

    def test_unchecked_values_that_the_engine_can_hold(self):
        back = hooks.lifecycle_roundtrip(NodeStatus("active", 2**64 - 1, None, {"big": 2**70}))
        assert back.lifecycle is LifecycleState.ACTIVE
        assert back.status_sequence == 2**64 - 1
        assert back.metrics == {"big": float(2**70)}

    @pytest.mark.parametrize(
        ("status", "error"),
        [
            (NodeStatus(LifecycleState.IDLE, -1), ValueError),
            (NodeStatus(LifecycleState.IDLE, 2**64), ValueError),
            (NodeStatus(LifecycleState.IDLE, "0"), TypeError),
            (NodeStatus("sleeping", 0), ValueError),
            (NodeStatus(LifecycleState.IDLE, 0, None, {"m": "1"}), TypeError),
            (NodeStatus(LifecycleState.IDLE, 0, None, {1: 1}), TypeError),
            (NodeStatus(LifecycleState.IDLE, 0, None, {"m": 10**400}), ValueError),
            (NodeStatus(LifecycleState.FAULT, 0, Fault(1, "x")), TypeError),
        ],
    )
    def test_values_the_engine_cannot_hold_are_refused(self, status, error):
        with pytest.raises(error):
            hooks.lifecycle_roundtrip(status)


def test_root_exports_the_unit_objects():
    for name in [
        "Fault",
        "InvalidLifecycleTransitionError",
        "LifecycleState",
        "NodeConfigurationError",
        "NodeOperationError",
        "NodeRuntimeError",
        "NodeStatus",
    ]:
        assert getattr(vorn_node, name) is getattr(lifecycle, name)
