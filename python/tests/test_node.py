import gc
import threading
import typing
import weakref

import pydantic
import pytest

from vorn_node import (
    EmptyConfig,
    FieldContract,
    Node,
    NodeConnectionConfig,
    NodeDescription,
    NodeRuntime,
    OverflowPolicy,
    PayloadContract,
    ReceivedMessage,
    TransportMode,
    ValueKind,
)
from vorn_node import node as node_unit

DROP = OverflowPolicy.DROP_OLDEST
X = PayloadContract(fields={"x": FieldContract(kind=ValueKind.SCALAR)})
XY = PayloadContract(fields={"x": FieldContract(kind=ValueKind.SCALAR), "y": FieldContract(kind=ValueKind.BOOL)})
CONNECTION = NodeConnectionConfig(vorn_endpoint="tcp/127.0.0.1:7447")

DECLARE = {
    "polled": lambda n, name: n.declare_polled_input(name, payload_contract=X, capacity=1, overflow=DROP),
    "callback": lambda n, name: n.declare_callback_input(
        name, payload_contract=X, capacity=1, overflow=DROP, callback=lambda m: None
    ),
    "output": lambda n, name: n.declare_stream_output(name, payload_contract=X),
    "client": lambda n, name: n.declare_request_client(name, request=X, response=X),
    "server": lambda n, name: n.declare_request_server(name, request=X, response=X, handler=lambda p: p),
}


def test_a_new_node_has_nothing_yet():
    node = Node(config_type=EmptyConfig)
    assert dict(node.ports) == {}
    assert node.describe() == NodeDescription(EmptyConfig.model_json_schema(), {})
    assert node.status_metrics == {} and node.status_metrics is not node.status_metrics
    assert node.is_running is False
    assert node._host is None and node._fault_reporter is None
    assert EmptyConfig.model_json_schema() == {
        "additionalProperties": False,
        "properties": {},
        "title": "EmptyConfig",
        "type": "object",
    }


def test_the_constructor_is_keyword_only_and_checks_nothing():
    with pytest.raises(TypeError):
        Node(EmptyConfig)
    node = Node(config_type=42, on_start="not callable")
    assert node.config_type == 42 and node._start_callback == "not callable"
    assert node._configure_callback is None


@pytest.mark.parametrize("first", DECLARE)
@pytest.mark.parametrize("second", DECLARE)
def test_port_names_are_unique_across_kinds(first, second):
    node = Node(config_type=EmptyConfig)
    port = DECLARE[first](node, "camera")
    DECLARE["output"](node, "later")
    with pytest.raises(ValueError, match="^duplicate port name: 'camera'$"):
        DECLARE[second](node, "camera")
    assert list(node.ports) == ["camera", "later"]
    assert node.ports["camera"] is port


def test_a_broken_port_rule_wins_over_a_taken_name():
    node = Node(config_type=EmptyConfig)
    DECLARE["output"](node, "camera")
    with pytest.raises(ValueError, match="input buffer capacity must be at least 1"):
        node.declare_polled_input("camera", payload_contract=X, capacity=0, overflow=DROP)
    with pytest.raises(ValueError, match="port_name must use lowercase snake case"):
        node.declare_stream_output("Camera", payload_contract=X)
    assert list(node.ports) == ["camera"]


def test_the_ports_view_is_live_and_read_only():
    node = Node(config_type=EmptyConfig)
    view = node.ports
    for name in ("b", "a", "c"):
        DECLARE["output"](node, name)
    assert list(view) == ["b", "a", "c"]
    with pytest.raises(TypeError):
        view["d"] = None


def test_declarations_pass_their_settings_to_the_port():
    node = Node(config_type=EmptyConfig)
    port = node.declare_polled_input("p", payload_contract=X, capacity=3, overflow=DROP)
    assert port.capacity == 3 and port.overflow is DROP
    assert port.contract.transport is TransportMode.AUTO
    shm = node.declare_stream_output("o", payload_contract=X, transport=TransportMode.ZENOH_SHARED_MEMORY)
    assert shm.contract.transport is TransportMode.ZENOH_SHARED_MEMORY
    with pytest.raises(TypeError):
        node.declare_request_server("s", request=X, response=X)  # the handler is required


def test_describe_follows_the_current_contracts_in_order():
    node = Node(config_type=EmptyConfig)
    out = node.declare_stream_output("out", payload_contract=X)
    node.declare_request_client("ask", request=X, response=X)
    before = node.describe()
    assert list(before.port_contracts) == ["out", "ask"]
    assert before.port_contracts["out"] is out.contract
    out.set_payload_contract(XY)
    after = node.describe()
    assert after.port_contracts["out"].payload == XY
    assert before != after


def test_describe_passes_the_schema_error_on():
    class Broken(pydantic.BaseModel):
        @classmethod
        def model_json_schema(cls, *args, **kwargs):
            raise LookupError("no schema")

    with pytest.raises(LookupError, match="no schema"):
        Node(config_type=Broken).describe()


def test_node_description_is_a_plain_immutable_record():
    d = NodeDescription(config_schema={"a": 1}, port_contracts={})
    assert d == NodeDescription({"a": 1}, {})
    with pytest.raises(AttributeError):
        d.config_schema = {}


def test_fault_reports_need_a_runtime():
    node = Node(config_type=EmptyConfig)
    with pytest.raises(RuntimeError, match="^Node is not attached to a Node Runtime$"):
        node.report_fault("code", "message")
    runtime = NodeRuntime(node)
    node.report_fault("code", "message")
    assert runtime.status.fault.code == "code"
    assert node._fault_reporter == runtime.report_fault


def test_an_attached_reporter_is_called_with_the_texts():
    node = Node(config_type=EmptyConfig)
    seen = []
    node._attach_fault_reporter(lambda code, message: seen.append((code, message)))
    node.report_fault("a", "b")
    assert seen == [("a", "b")]
    with pytest.raises(RuntimeError, match="already attached"):
        NodeRuntime(node)


def test_a_second_runtime_is_refused_and_faults_go_to_the_first():
    node = Node(config_type=EmptyConfig)
    first = NodeRuntime(node)
    with pytest.raises(RuntimeError, match="^Node is already attached to a Node Runtime$"):
        NodeRuntime(node)
    node.report_fault("c", "m")
    assert first.status.fault.message == "m"
    with pytest.raises(RuntimeError, match="^Node is already attached to a Node Runtime$"):
        node.start(node_id="robot", connection=CONNECTION)
    assert node._host is None


@pytest.mark.parametrize(
    "operation",
    [
        lambda n: n.status,
        lambda n: n.process_control(timeout_s=0.0),
        lambda n: n.shutdown(),
        lambda n: n.close(),
    ],
    ids=["status", "process_control", "shutdown", "close"],
)
@pytest.mark.parametrize("driven", [False, True], ids=["alone", "driven"])
def test_connection_operations_before_start(operation, driven):
    node = Node(config_type=EmptyConfig)
    if driven:
        NodeRuntime(node)
    with pytest.raises(RuntimeError, match="^Node is not started$"):
        operation(node)


@pytest.mark.parametrize("node_id", ["Robot", "robot-arm", "robot\n", ""])
def test_start_refuses_a_bad_node_id_and_keeps_no_host(node_id):
    node = Node(config_type=EmptyConfig)
    with pytest.raises(ValueError, match="^node_id must use lowercase snake case$"):
        node.start(node_id=node_id, connection=CONNECTION)
    assert node._host is None and node.is_running is False


def test_a_failed_start_keeps_the_host_and_leaves_nothing_running():
    import zenoh

    node = Node(config_type=EmptyConfig)
    with pytest.raises(zenoh.ZError):
        node.start(node_id="robot", connection=NodeConnectionConfig(vorn_endpoint="nonsense"))
    host = node._host
    assert host is not None and node.is_running is False
    with pytest.raises(RuntimeError, match="^Node connection is not started$"):
        node.close()
    # The runtime stays attached: a second driver is refused.
    with pytest.raises(RuntimeError, match="^Node is already attached to a Node Runtime$"):
        NodeRuntime(node)


def test_dispatchers_hold_the_lock_of_their_kind():
    node = Node(config_type=EmptyConfig)
    seen = {}

    def callback(message):
        seen["callback"] = node._callback_execution_lock.locked()
        seen["request"] = node._request_execution_lock.locked()
        seen["message"] = message

    message = ReceivedMessage(1, 2, {}, 3)
    assert node._dispatch_callback(callback, message) is None
    assert seen == {"callback": True, "request": False, "message": message}

    odd = object()
    assert node._dispatch_request(lambda payload: odd, {"x": 1}) is odd


def test_a_raising_callback_releases_the_lock_and_passes_as_itself():
    node = Node(config_type=EmptyConfig)
    error = ValueError("boom")

    def fail(_):
        raise error

    with pytest.raises(ValueError) as caught:
        node._dispatch_callback(fail, None)
    assert caught.value is error
    assert not node._callback_execution_lock.locked()
    with pytest.raises(KeyboardInterrupt):
        node._dispatch_request(lambda p: (_ for _ in ()).throw(KeyboardInterrupt()), {})
    assert not node._request_execution_lock.locked()


def test_a_request_handler_runs_while_a_callback_holds_its_lock():
    node = Node(config_type=EmptyConfig)
    replies = []
    with node._callback_execution_lock:
        thread = threading.Thread(target=lambda: replies.append(node._dispatch_request(lambda p: p, {"x": 1})))
        thread.start()
        thread.join()
    assert replies == [{"x": 1}]


def test_execution_locks_behave_as_plain_locks():
    lock = Node(config_type=EmptyConfig)._callback_execution_lock
    assert lock.acquire() is True
    assert lock.acquire(blocking=False) is False
    assert lock.acquire(timeout=0) is False
    with pytest.raises(ValueError):
        lock.acquire(blocking=False, timeout=1)
    threading.Thread(target=lock.release).start()  # released by another thread, as a plain lock may be
    assert lock.acquire(timeout=1e300) is True
    lock.release()
    with pytest.raises(RuntimeError, match="release unlocked lock"):
        lock.release()


class Gains(pydantic.BaseModel):
    gain: float = 1.0


class Camera(Node[Gains]):
    def __init__(self):
        super().__init__(config_type=Gains, on_configure=self._on_configure, on_start=self._on_start)
        self.frames = 0
        self.gain = None

    @property
    def status_metrics(self):
        return {"frames": self.frames, "gain": self.gain or 0.0}

    def _on_configure(self, config):
        self.gain = config.gain

    def _on_start(self):
        self.frames += 1


def test_a_subclass_is_generic_and_overrides_status_metrics():
    assert typing.get_args(Node[Gains]) == (Gains,)
    assert Node.__parameters__ == (node_unit.ConfigT,)
    assert node_unit.ConfigT.__bound__ is pydantic.BaseModel
    camera = Camera()
    runtime = NodeRuntime[Gains](camera)
    runtime.configure({"gain": 2.5})
    runtime.start({})
    assert runtime.status.metrics == {"frames": 1, "gain": 2.5}


def test_a_node_referring_to_itself_is_collected():
    camera = Camera()
    runtime = NodeRuntime(camera)
    runtime.configure({})
    gone = weakref.ref(camera)
    del camera, runtime
    gc.collect()
    assert gone() is None


class Relay(Node):
    def __init__(self):
        super().__init__(config_type=EmptyConfig)
        self.seen = threading.Semaphore(0)
        self.declare_callback_input("inp", payload_contract=X, capacity=4, overflow=DROP, callback=self._on_message)
        self.declare_request_server("ask", request=X, response=X, handler=self._on_request)

    def _on_message(self, message):
        self.seen.release()

    def _on_request(self, payload):
        return {"x": payload["x"] + 1}


def test_a_node_whose_ports_call_its_own_methods_is_collected():
    from vorn_node import Message
    from vorn_node.testing import InMemoryRequest, InMemoryStream

    relay = Relay()
    # The port object holds what it calls (in a cell the engine finds through one weak reference).
    assert relay.ports["inp"]._callback.func == relay._on_message
    assert relay.ports["ask"]._handler.func == relay._on_request
    runtime = NodeRuntime(relay)
    runtime.configure({})
    stream, channel = InMemoryStream(), InMemoryRequest()
    bindings = {"inp": stream.callback_input_binding(), "ask": channel.server_binding()}
    runtime.start(bindings)
    output, client = stream.output_binding(), channel.client_binding()
    output.publish(Message(1, 1, {"x": 1}))
    assert relay.seen.acquire(timeout=30)
    assert client.request({"x": 1}, timeout_s=30.0) == {"x": 2}
    gone = weakref.ref(relay)
    del relay, runtime
    gc.collect()
    assert gone() is None
    # Still bound, and nobody left to answer: a request is refused, a message runs nothing.
    with pytest.raises(RuntimeError, match="^request server port no longer exists$"):
        client.request({"x": 1}, timeout_s=30.0)
    output.publish(Message(2, 2, {"x": 2}))
    for binding in bindings.values():
        binding.close()


def test_callbacks_are_read_when_they_run():
    calls = []
    node = Node(config_type=EmptyConfig, on_start=lambda: calls.append("first"))
    runtime = NodeRuntime(node)
    runtime.configure({})
    node._start_callback = lambda: calls.append("second")
    runtime.start({})
    assert calls == ["second"]


class FakeHost:
    """Stands in for the connection host: records how the Node uses it."""

    def __init__(self, node, *, node_id, connection):
        from vorn_node.routing import validate_node_id

        validate_node_id(node_id)
        self.runtime = NodeRuntime(node)
        self.args = (node_id, connection)
        self.failures = [ConnectionError("no route to the Vorn instance")]
        self.started = False
        self.calls = []

    def start(self):
        if self.failures:
            raise self.failures.pop()
        self.started = True

    @property
    def is_running(self):
        return self.started

    @property
    def status(self):
        return self.runtime.status

    def process_control(self, *, timeout_s):
        self.calls.append(("process_control", timeout_s))
        return False

    def shutdown(self):
        self.calls.append("shutdown")

    def close(self):
        self.calls.append("close")


def test_start_creates_the_host_once_and_forwards_to_it(monkeypatch):
    from vorn_node import host as host_unit

    monkeypatch.setattr(host_unit, "_NodeHost", FakeHost, raising=False)
    node = Node(config_type=EmptyConfig)
    with pytest.raises(ValueError, match="node_id"):
        node.start(node_id="Bad", connection=CONNECTION)
    assert node._host is None

    with pytest.raises(ConnectionError):
        node.start(node_id="robot", connection=CONNECTION)
    host = node._host
    assert host is not None and node.is_running is False
    assert node.status.lifecycle.value == "idle"

    other = NodeConnectionConfig(vorn_endpoint="tcp/10.0.0.1:7447")
    node.start(node_id="other", connection=other)
    assert node._host is host and host.args == ("robot", CONNECTION)
    assert node.is_running is True
    assert node.process_control(timeout_s=0.5) is False
    node.shutdown()
    node.close()
    assert host.calls == [("process_control", 0.5), "shutdown", "close"]
