import threading

import pydantic
import pytest

from vorn_node import (
    EmptyConfig,
    Fault,
    FieldContract,
    InvalidLifecycleTransitionError,
    LifecycleState,
    Message,
    Node,
    NodeConfigurationError,
    NodeOperationError,
    NodeRuntime,
    OverflowPolicy,
    PayloadContract,
    PortDirection,
    ValueKind,
)
from vorn_node import runtime as runtime_unit
from vorn_node.transport import unconnected_provider_binding

S = LifecycleState
DROP = OverflowPolicy.DROP_OLDEST
X = PayloadContract(fields={"x": FieldContract(kind=ValueKind.SCALAR)})
Z = PayloadContract(fields={"z": FieldContract(kind=ValueKind.SCALAR)})


# ---- duck-typed bindings that log what is done to them ----


class Binding:
    def __init__(self, log, name, start_error=None, close_error=None):
        self.log, self.name = log, name
        self.start_error, self.close_error = start_error, close_error

    def _started(self):
        self.log.append("start " + self.name)
        if self.start_error is not None:
            raise self.start_error

    def close(self):
        self.log.append("close " + self.name)
        if self.close_error is not None:
            raise self.close_error


class Output(Binding):
    def publish(self, message):
        pass


class Polled(Binding):
    dropped_count = 0

    def start(self, policy):
        self._started()

    def try_receive(self):
        return None


class Client(Binding):
    def request(self, payload, timeout_s=None):
        return payload


class Gains(pydantic.BaseModel):
    model_config = pydantic.ConfigDict(extra="forbid")
    gain: float = 1.0


class Harness:
    """A Node whose callbacks log and run what a test puts in `hooks`."""

    def __init__(self, config_type=Gains):
        self.log = []
        self.hooks = {}
        self.configs = []
        self.node = Node(
            config_type=config_type,
            on_configure=self._on_configure,
            on_start=lambda: self._call("start"),
            on_stop=lambda: self._call("stop"),
            on_reset_fault=lambda: self._call("reset_fault"),
            on_shutdown=lambda: self._call("shutdown"),
        )
        self.runtime = NodeRuntime(self.node)

    def _on_configure(self, config):
        self.configs.append(config)
        self._call("configure")

    def _call(self, name):
        self.log.append("on_" + name)
        hook = self.hooks.get(name)
        if hook is not None:
            hook()

    def reach(self, state):
        if state is S.FAULT:
            self.runtime.report_fault("boom", "it broke")
        elif state is S.FINALIZED:
            self.runtime.shutdown()
        elif state is not S.IDLE:
            self.runtime.configure({})
            if state is S.ACTIVE:
                self.runtime.start({})
        self.log.clear()

    @property
    def state(self):
        return self.runtime.status.lifecycle

    @property
    def sequence(self):
        return self.runtime.status.status_sequence


def raiser(error):
    def hook():
        raise error

    return hook


OPERATIONS = {
    "configure": lambda r: r.configure({}),
    "start": lambda r: r.start({}),
    "stop": lambda r: r.stop(),
    "reset fault": lambda r: r.reset_fault(),
    "shutdown": lambda r: r.shutdown(),
    "report fault": lambda r: r.report_fault("c", "m"),
}

# (from, operation, state after or None when refused, sequence steps)
MATRIX = [
    (S.IDLE, "configure", S.CONFIGURED, 2),
    (S.IDLE, "start", None, 0),
    (S.IDLE, "stop", None, 0),
    (S.IDLE, "reset fault", None, 0),
    (S.IDLE, "shutdown", S.FINALIZED, 1),
    (S.IDLE, "report fault", S.FAULT, 1),
    (S.CONFIGURED, "configure", S.CONFIGURED, 2),
    (S.CONFIGURED, "start", S.ACTIVE, 1),
    (S.CONFIGURED, "stop", S.IDLE, 1),
    (S.CONFIGURED, "reset fault", None, 0),
    (S.CONFIGURED, "shutdown", S.FINALIZED, 1),
    (S.ACTIVE, "configure", None, 0),
    (S.ACTIVE, "start", None, 0),
    (S.ACTIVE, "stop", S.IDLE, 1),
    (S.ACTIVE, "reset fault", None, 0),
    (S.ACTIVE, "shutdown", S.FINALIZED, 2),
    (S.ACTIVE, "report fault", S.FAULT, 1),
    (S.FAULT, "configure", None, 0),
    (S.FAULT, "start", None, 0),
    (S.FAULT, "stop", None, 0),
    (S.FAULT, "reset fault", S.IDLE, 1),
    (S.FAULT, "shutdown", S.FINALIZED, 2),
    (S.FAULT, "report fault", S.FAULT, 1),
    (S.FINALIZED, "configure", None, 0),
    (S.FINALIZED, "start", None, 0),
    (S.FINALIZED, "stop", None, 0),
    (S.FINALIZED, "reset fault", None, 0),
    (S.FINALIZED, "shutdown", S.FINALIZED, 0),
    (S.FINALIZED, "report fault", None, 0),
]


@pytest.mark.parametrize("start, operation, after, steps", MATRIX)
def test_transition_matrix(start, operation, after, steps):
    h = Harness()
    h.node.declare_stream_output("out", payload_contract=X)
    h.reach(start)
    before = h.sequence
    if after is None:
        with pytest.raises(InvalidLifecycleTransitionError) as caught:
            OPERATIONS[operation](h.runtime)
        assert str(caught.value) == f"cannot {operation} while node is {start.value}"
        assert (caught.value.operation, caught.value.state) == (operation, start)
        assert h.state is start
    else:
        OPERATIONS[operation](h.runtime)
        assert h.state is after
    assert h.sequence == before + steps


def test_a_new_runtime_reports_idle_and_the_metrics():
    class Metered(Node):
        @property
        def status_metrics(self):
            return {"fps": 30, "load": 0.5}

    runtime = NodeRuntime(Metered(config_type=EmptyConfig))
    status = runtime.status
    assert (status.lifecycle, status.status_sequence, status.fault) == (S.IDLE, 0, None)
    assert status.metrics == {"fps": 30, "load": 0.5}
    assert runtime._state is S.IDLE and runtime._status_sequence == 0 and runtime._fault is None
    assert runtime._configured_contracts is None


@pytest.mark.parametrize(
    "code, message, text",
    [("", "m", "Node fault code must not be empty"), ("c", "", "Node fault message must not be empty")],
)
def test_fault_texts_are_checked_before_the_state(code, message, text):
    h = Harness()
    h.reach(S.FINALIZED)
    with pytest.raises(ValueError, match=f"^{text}$"):
        h.runtime.report_fault(code, message)


def test_two_reports_keep_the_second():
    h = Harness()
    h.runtime.report_fault("a", "first")
    h.node.report_fault("b", "second")
    assert h.runtime.status.fault == Fault("b", "second")
    assert h.sequence == 2


# ---- callbacks that fail ----

CALLBACK_FAILURES = [
    ("configure", S.IDLE, lambda r: r.configure({}), "configure failed: ", S.IDLE),
    ("start", S.CONFIGURED, lambda r: r.start({}), "start failed: ", S.IDLE),
    ("stop", S.ACTIVE, lambda r: r.stop(), "stop failed: ", S.ACTIVE),
    ("reset_fault", S.FAULT, lambda r: r.reset_fault(), "reset fault failed: ", S.FAULT),
    ("shutdown", S.CONFIGURED, lambda r: r.shutdown(), "shutdown failed: ", S.CONFIGURED),
]


@pytest.mark.parametrize("hook, start, run, prefix, after", CALLBACK_FAILURES)
def test_a_failing_callback_is_wrapped_with_itself_as_cause(hook, start, run, prefix, after):
    h = Harness()
    h.reach(start)
    error = LookupError("bad gain")
    h.hooks[hook] = raiser(error)
    with pytest.raises(NodeOperationError) as caught:
        run(h.runtime)
    assert str(caught.value) == prefix + "bad gain"
    assert caught.value.__cause__ is error
    assert h.state is after


@pytest.mark.parametrize("hook, start, run, prefix, after", CALLBACK_FAILURES)
def test_a_fault_reported_by_the_callback_fails_the_operation(hook, start, run, prefix, after):
    h = Harness()
    h.reach(start)
    h.hooks[hook] = lambda: h.node.report_fault("late", "sensor lost")
    with pytest.raises(NodeOperationError, match=f"^{prefix}sensor lost$"):
        run(h.runtime)
    assert h.runtime.status.fault == Fault("late", "sensor lost")


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)], ids=["interrupt", "exit"])
def test_interruptions_pass_unchanged_without_rollback(error):
    h = Harness()
    out = h.node.declare_stream_output("out", payload_contract=X)
    h.reach(S.CONFIGURED)
    h.hooks["start"] = raiser(error)
    with pytest.raises(BaseException) as caught:
        h.runtime.start({})
    assert caught.value is error
    assert h.state is S.CONFIGURED
    assert out._binding is not None
    assert not h.runtime._operation_lock.locked()


# ---- configure ----


def test_configure_hands_the_validated_config_to_the_callback():
    h = Harness()
    description = h.runtime.configure({"gain": 2})
    assert h.configs == [Gains(gain=2.0)]
    assert description == h.node.describe()
    assert h.runtime._configured_contracts == {}
    assert h.runtime._validate_config({"gain": 3}) == Gains(gain=3.0)


def test_a_refused_config_is_a_configuration_error_with_the_library_text():
    h = Harness()
    h.reach(S.CONFIGURED)
    before = h.sequence
    with pytest.raises(NodeConfigurationError) as caught:
        h.runtime.configure({"speed": 1})
    assert isinstance(caught.value.__cause__, pydantic.ValidationError)
    assert str(caught.value) == str(caught.value.__cause__)
    assert h.state is S.IDLE and h.sequence == before + 1
    assert h.runtime._configured_contracts is None
    with pytest.raises(InvalidLifecycleTransitionError, match="cannot start while node is idle"):
        h.runtime.start({})


def test_a_config_that_is_no_map_fails_unchanged():
    h = Harness()
    with pytest.raises(TypeError):
        h.runtime.configure(42)
    assert h.state is S.IDLE


def test_empty_config_accepts_only_an_empty_map():
    runtime = NodeRuntime(Node(config_type=EmptyConfig))
    runtime.configure({})
    with pytest.raises(NodeConfigurationError, match="Extra inputs are not permitted"):
        runtime.configure({"a": 1})


def test_configure_may_change_payloads_but_not_names_or_kinds():
    h = Harness()
    port = h.node.declare_polled_input("in", payload_contract=X, capacity=1, overflow=DROP)
    h.hooks["configure"] = lambda: port.set_payload_contract(Z)
    description = h.runtime.configure({})
    assert description.port_contracts["in"].payload == Z
    assert h.runtime._configured_contracts["in"].payload == Z

    h.hooks["configure"] = lambda: h.node.declare_stream_output("late", payload_contract=X)
    with pytest.raises(NodeConfigurationError, match="^Configure may change payload contracts, not Port names or kinds$"):
        h.runtime.configure({})
    assert h.state is S.IDLE


@pytest.mark.parametrize("change", ["payload", "port"])
def test_start_refuses_contracts_changed_after_configure(change):
    h = Harness()
    out = h.node.declare_stream_output("out", payload_contract=X)
    h.reach(S.CONFIGURED)
    if change == "payload":
        out.set_payload_contract(Z)
    else:
        h.node.declare_stream_output("more", payload_contract=X)
    factory_calls = []
    with pytest.raises(
        NodeConfigurationError, match="^Port contracts changed after Configure; configure and validate again$"
    ):
        h.runtime._start_with(lambda: factory_calls.append(1) or {})
    assert factory_calls == []
    assert h.state is S.IDLE and h.runtime._configured_contracts is None


# ---- binding ----


def test_a_refused_start_leaves_the_bindings_alone():
    h = Harness()
    h.node.declare_stream_output("out", payload_contract=X)
    with pytest.raises(InvalidLifecycleTransitionError):
        h.runtime.start({"out": Output(h.log, "out")})
    assert h.log == []


@pytest.mark.parametrize(
    "given, text",
    [
        (["video"], "missing_consumers=['alpha', 'camera', 'zeta'], unknown=[]"),
        (["zeta", "lidar", "camera", "alpha", "it's"], "missing_consumers=[], unknown=[\"it's\", 'lidar']"),
        (["lidar", "zeta", "video"], "missing_consumers=['alpha', 'camera'], unknown=['lidar']"),
    ],
    ids=["missing", "unknown", "both"],
)
def test_a_binding_mismatch_closes_every_binding(given, text):
    h = Harness()
    h.node.declare_stream_output("video", payload_contract=X)
    h.node.declare_polled_input("zeta", payload_contract=X, capacity=1, overflow=DROP)
    h.node.declare_request_client("alpha", request=X, response=X)
    h.node.declare_polled_input("camera", payload_contract=X, capacity=1, overflow=DROP)
    h.reach(S.CONFIGURED)
    bindings = {name: Output(h.log, name, close_error=OSError("stuck") if name == "video" else None) for name in given}
    with pytest.raises(NodeConfigurationError) as caught:
        h.runtime.start(bindings)
    assert str(caught.value) == "port binding mismatch: " + text
    assert h.log == ["close " + name for name in given]
    assert h.state is S.CONFIGURED
    assert all(port._binding is None for port in h.node.ports.values())


def test_binding_names_must_be_text():
    h = Harness()
    h.reach(S.CONFIGURED)
    with pytest.raises(TypeError, match="port binding names must be strings"):
        h.runtime.start({1: Output(h.log, "x")})


def test_providers_take_given_bindings_or_unconnected_ones():
    h = Harness()
    out = h.node.declare_stream_output("out", payload_contract=X)
    served = h.node.declare_request_server("served", request=X, response=X, handler=lambda p: p)
    other = h.node.declare_stream_output("other", payload_contract=X)
    ask = h.node.declare_request_client("ask", request=X, response=X)
    h.reach(S.CONFIGURED)
    engine_binding = unconnected_provider_binding(PortDirection.OUTPUT)
    client = Client(h.log, "ask")
    h.runtime.start({"other": engine_binding, "ask": client})
    assert h.state is S.ACTIVE
    assert other._binding is engine_binding
    assert ask._binding is client
    assert type(out._binding).__name__ == "_UnconnectedStreamOutputBinding"
    assert type(served._binding).__name__ == "_UnconnectedRequestServerBinding"
    assert ask.request({"x": 1.0}) == {"x": 1.0}


def three_inputs(h):
    return [h.node.declare_polled_input(n, payload_contract=X, capacity=1, overflow=DROP) for n in "abc"]


def test_a_failed_bind_rolls_back_and_raises_the_bind_error_itself():
    h = Harness()
    ports = three_inputs(h)
    h.reach(S.CONFIGURED)
    error = OSError("no device")
    bindings = {"c": Polled(h.log, "c"), "a": Polled(h.log, "a"), "b": Polled(h.log, "b", start_error=error)}
    with pytest.raises(OSError) as caught:
        h.runtime.start(bindings)
    assert caught.value is error
    assert h.log == ["start a", "start b", "close b", "close a", "close c", "close b"]
    assert h.state is S.CONFIGURED and h.runtime._configured_contracts is not None
    assert all(port._binding is None for port in ports)


def test_a_failed_rollback_faults_with_every_cleanup_error():
    h = Harness()
    three_inputs(h)
    h.reach(S.CONFIGURED)
    error = OSError("no device")
    bindings = {
        "a": Polled(h.log, "a", close_error=OSError("a stuck")),
        "b": Polled(h.log, "b", start_error=error),
        "c": Polled(h.log, "c", close_error=ValueError("c stuck")),
    }
    text = "port binding failed: no device; cleanup failed: a stuck; c stuck"
    with pytest.raises(NodeOperationError) as caught:
        h.runtime.start(bindings)
    assert str(caught.value) == text
    assert caught.value.__cause__ is error
    assert h.runtime.status.fault == Fault("port_binding_cleanup_failed", text)


def test_a_failed_start_callback_unbinds_and_forgets():
    h = Harness()
    out = h.node.declare_stream_output("out", payload_contract=X)
    h.reach(S.CONFIGURED)
    h.hooks["start"] = raiser(ValueError("no camera"))
    with pytest.raises(NodeOperationError, match="^start failed: no camera$"):
        h.runtime.start({"out": Output(h.log, "out")})
    assert h.log == ["on_start", "close out"]
    assert out._binding is None and h.runtime._configured_contracts is None


@pytest.mark.parametrize(
    "start, run, operation",
    [
        (S.ACTIVE, lambda r: r.stop(), "stop"),
        (S.FAULT, lambda r: r.reset_fault(), "reset fault"),
    ],
    ids=["stop", "reset"],
)
def test_failed_unbinds_fault_and_every_port_is_still_unbound(start, run, operation):
    h = Harness()
    ports = [h.node.declare_stream_output(n, payload_contract=X) for n in "abd"]
    h.reach(S.CONFIGURED)
    h.runtime.start(
        {
            "a": Output(h.log, "a"),
            "b": Output(h.log, "b", close_error=OSError("b stuck")),
            "d": Output(h.log, "d", close_error=OSError("d stuck")),
        }
    )
    if start is S.FAULT:
        h.runtime.report_fault("boom", "it broke")
    h.log.clear()
    with pytest.raises(NodeOperationError, match="^d stuck; b stuck$"):
        run(h.runtime)
    assert h.log[1:] == ["close d", "close b", "close a"]
    assert h.runtime.status.fault == Fault("port_cleanup_failed", operation + ": d stuck; b stuck")
    assert all(port._binding is None for port in ports)


def test_a_failed_stop_callback_keeps_the_ports_bound():
    h = Harness()
    out = h.node.declare_stream_output("out", payload_contract=X)
    h.reach(S.ACTIVE)
    h.hooks["stop"] = raiser(ValueError("motor busy"))
    with pytest.raises(NodeOperationError):
        h.runtime.stop()
    assert h.state is S.ACTIVE and out._binding is not None
    del h.hooks["stop"]
    h.runtime.stop()
    assert h.state is S.IDLE and out._binding is None


def test_shutdown_from_active_and_fault_runs_the_way_out():
    h = Harness()
    h.reach(S.ACTIVE)
    h.runtime.shutdown()
    assert h.log == ["on_stop", "on_shutdown"]
    g = Harness()
    g.reach(S.FAULT)
    g.runtime.shutdown()
    assert g.log == ["on_reset_fault", "on_shutdown"]
    assert g.runtime.describe() == g.node.describe()  # describe works in FINALIZED


# ---- the binding factory ----


def test_the_factory_error_passes_as_itself():
    h = Harness()
    h.reach(S.CONFIGURED)
    error = ConnectionError("no route")
    with pytest.raises(ConnectionError) as caught:
        h.runtime._start_with(raiser(error))
    assert caught.value is error
    assert h.state is S.CONFIGURED


def test_the_factory_map_is_bound():
    h = Harness()
    out = h.node.declare_stream_output("out", payload_contract=X)
    h.reach(S.CONFIGURED)
    binding = Output(h.log, "out")
    h.runtime._start_with(lambda: {"out": binding})
    assert out._binding is binding


# ---- calls back into the runtime ----


def test_an_operation_from_its_own_callback_is_refused():
    h = Harness()
    h.reach(S.CONFIGURED)
    h.hooks["start"] = h.runtime.describe
    with pytest.raises(NodeOperationError, match="^start failed: Node Runtime operation called from inside") as caught:
        h.runtime.start({})
    assert type(caught.value.__cause__) is RuntimeError


def test_status_metrics_may_report_but_not_read_the_status():
    runtime = None

    class Reading(Node):
        @property
        def status_metrics(self):
            runtime.status
            return {}

    runtime = NodeRuntime(Reading(config_type=EmptyConfig))
    with pytest.raises(RuntimeError, match="status_metrics must not read the status"):
        runtime.status

    class Reporting(Node):
        @property
        def status_metrics(self):
            if runtime._state is not S.FAULT:
                self.report_fault("metrics", "overheated")
            return {}

    runtime = NodeRuntime(Reporting(config_type=EmptyConfig))
    assert runtime.status.lifecycle is S.FAULT


def test_a_fault_from_another_thread_never_waits_for_the_operation():
    h = Harness()
    h.reach(S.CONFIGURED)
    seen = []

    def report_elsewhere():
        thread = threading.Thread(target=lambda: (h.node.report_fault("remote", "link down"), seen.append(h.state)))
        thread.start()
        thread.join()

    h.hooks["start"] = report_elsewhere
    with pytest.raises(NodeOperationError, match="^start failed: link down$"):
        h.runtime.start({})
    assert seen == [S.FAULT]


class ThreadedInput:
    """Delivers one message from a thread of its own once released; close joins that thread."""

    dropped_count = 0

    def __init__(self):
        self.go = threading.Event()
        self.thread = None

    def start(self, receiver, policy):
        def deliver():
            self.go.wait()
            receiver(Message(0, 0, {"x": 1.0}))

        self.thread = threading.Thread(target=deliver)
        self.thread.start()

    def close(self):
        self.go.set()
        if self.thread is not None:
            self.thread.join()


def test_a_callback_waiting_for_the_runtime_while_it_unbinds_is_refused():
    h = Harness()
    seen = []

    def callback(message):
        try:
            h.runtime.describe()
        except RuntimeError as error:
            seen.append(str(error))

    h.node.declare_callback_input("in", payload_contract=X, capacity=1, overflow=DROP, callback=callback)
    h.reach(S.CONFIGURED)
    binding = ThreadedInput()
    h.runtime.start({"in": binding})
    h.hooks["stop"] = binding.go.set
    h.runtime.stop()
    assert seen == ["Node Runtime operation called from a port callback while the runtime releases the ports"]


# ---- the internal members ----


def test_internal_state_operations():
    h = Harness()
    assert runtime_unit._CONSUMER_DIRECTIONS == frozenset({PortDirection.INPUT, PortDirection.REQUEST_CLIENT})
    h.runtime._require_state("start", S.IDLE, S.CONFIGURED)
    with pytest.raises(InvalidLifecycleTransitionError, match="^cannot start while node is idle$"):
        h.runtime._require_state("start", S.ACTIVE)
    assert h.runtime._complete_transition(S.CONFIGURED) is None
    h.runtime._set_fault("x", "y")
    assert h.runtime._complete_transition(S.IDLE) == Fault("x", "y")
    assert h.runtime._lifecycle_state() is S.FAULT
    h.runtime._set_state(S.IDLE)
    assert h.runtime.status.fault is None and h.sequence == 3


def test_close_bindings_returns_the_errors_themselves():
    log = []
    first, second = OSError("a"), ValueError("b")
    errors = NodeRuntime(Node(config_type=EmptyConfig))._close_bindings(
        [Output(log, "a", close_error=first), Output(log, "b"), Output(log, "c", close_error=second)]
    )
    assert list(errors) == [first, second]
    assert log == ["close a", "close b", "close c"]


def test_describe_waits_for_nothing_while_idle_and_status_never_waits():
    h = Harness()
    with h.runtime._operation_lock:
        assert h.runtime.status.lifecycle is S.IDLE
        with pytest.raises(RuntimeError, match="called from inside"):
            h.runtime.describe()  # on the thread that holds the lock: refused, not a hang


def test_waiting_for_an_operation_leaves_the_interpreter_free():
    h = Harness()
    h.reach(S.CONFIGURED)
    entered, release = threading.Event(), threading.Event()
    h.hooks["start"] = lambda: (entered.set(), release.wait())
    starter = threading.Thread(target=h.runtime.start, args=({},))
    starter.start()
    entered.wait()
    described = []
    waiter = threading.Thread(target=lambda: described.append(h.runtime.describe()))
    waiter.start()
    assert h.runtime.status.lifecycle is S.CONFIGURED  # status never waits for the operation
    release.set()  # runs only while the waiting thread leaves the interpreter lock free
    starter.join()
    waiter.join()
    assert described == [h.node.describe()]
    assert h.state is S.ACTIVE


def test_a_status_read_that_waits_for_the_status_lock_leaves_the_interpreter_free():
    h = Harness()
    read = []
    lock = h.runtime._status_lock
    lock.acquire()
    reader = threading.Thread(target=lambda: read.append(h.runtime.status.lifecycle))
    reader.start()
    reader.join(0.05)  # the reader is waiting for the lock, or about to
    lock.release()  # runs only while the waiting reader leaves the interpreter lock free
    reader.join(10)
    assert not reader.is_alive() and read == [S.IDLE]


def test_a_failing_status_metrics_reaches_the_status_reader_as_itself():
    error = LookupError("sensor offline")

    class Failing(Node):
        @property
        def status_metrics(self):
            raise error

    runtime = NodeRuntime(Failing(config_type=EmptyConfig))
    with pytest.raises(LookupError) as caught:
        runtime.status
    assert caught.value is error
    runtime.report_fault("still", "reported")  # the status lock was released
    assert runtime._state is S.FAULT
