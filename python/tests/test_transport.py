import copy
import pickle

import pytest

from vorn_node import OverflowPolicy, PortDirection
from vorn_node import transport
from vorn_node.transport import ReceiveBufferPolicy, unconnected_provider_binding

DROP = OverflowPolicy.DROP_OLDEST


@pytest.mark.parametrize(
    "capacity, overflow, text",
    [
        (0, DROP, "input buffer capacity must be at least 1"),
        (-(2**70), DROP, "input buffer capacity must be at least 1"),
        (1, "drop_oldest", "stream input only supports DROP_OLDEST overflow"),
        (1, None, "stream input only supports DROP_OLDEST overflow"),
        (0, "drop_oldest", "input buffer capacity must be at least 1"),
    ],
)
def test_policy_refusals_capacity_first(capacity, overflow, text):
    with pytest.raises(ValueError, match=f"^{text}$"):
        ReceiveBufferPolicy(capacity, overflow)


def test_policy_is_an_immutable_value():
    policy = ReceiveBufferPolicy(capacity=1, overflow=DROP)
    assert (policy.capacity, policy.overflow) == (1, DROP)
    assert policy.overflow is DROP
    assert policy == ReceiveBufferPolicy(1, DROP)
    assert policy != ReceiveBufferPolicy(2, DROP)
    assert hash(policy) == hash(ReceiveBufferPolicy(1, DROP))
    with pytest.raises(AttributeError):
        policy.capacity = 5
    assert policy.capacity == 1
    assert "capacity=1" in repr(policy)
    assert pickle.loads(pickle.dumps(policy)) == policy
    assert copy.copy(policy) == policy


def test_policy_capacity_is_an_integer():
    with pytest.raises(TypeError):
        ReceiveBufferPolicy(2.5, DROP)
    assert ReceiveBufferPolicy(2**70, DROP).capacity == 2**63 - 1


def test_overflow_policy_has_one_text_member():
    assert [m.value for m in OverflowPolicy] == ["drop_oldest"]
    assert isinstance(DROP, str)


@pytest.mark.parametrize(
    "direction, value", [(PortDirection.INPUT, "input"), (PortDirection.REQUEST_CLIENT, "request_client")]
)
def test_unconnected_binding_refuses_consumers(direction, value):
    with pytest.raises(ValueError) as excinfo:
        unconnected_provider_binding(direction)
    assert str(excinfo.value) == f"Port direction '{value}' is not a Provider"


def test_unconnected_binding_compares_directions_by_identity():
    with pytest.raises(ValueError, match="is not a Provider"):
        unconnected_provider_binding("output")


def test_unconnected_bindings_by_direction():
    first = unconnected_provider_binding(PortDirection.OUTPUT)
    second = unconnected_provider_binding(PortDirection.OUTPUT)
    assert first is not second
    assert type(first) is transport._UnconnectedStreamOutputBinding
    server = unconnected_provider_binding(PortDirection.REQUEST_SERVER)
    assert type(server) is transport._UnconnectedRequestServerBinding


def test_unconnected_bindings_accept_anything_in_any_order():
    output = transport._UnconnectedStreamOutputBinding()
    output.publish(object())
    output.close()
    output.close()
    output.publish("not even a message")

    calls = []
    server = transport._UnconnectedRequestServerBinding()
    server.start(calls.append)
    server.close()
    server.start(calls.append)
    server.close()
    assert calls == []


def test_interfaces_are_structural():
    class Output(transport.StreamOutputBinding):
        pass

    assert Output().publish(None) is None  # an explicit subclass inherits the empty operations
    assert transport.PolledStreamInputBinding in transport.PortBinding.__args__
