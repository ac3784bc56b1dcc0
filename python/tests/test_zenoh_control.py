"""The Zenoh control plane between Nodes and an Orchestrator-side driver, on loopback sessions."""

import gc
import itertools
import json
import logging
import os
import subprocess
import sys
import threading
import time
import weakref

import pytest
import zenoh

from vorn_node import (
    EmptyConfig,
    FieldContract,
    LifecycleState,
    Message,
    Node,
    NodeConnectionConfig,
    OverflowPolicy,
    PayloadContract,
    TransportMode,
    ValueKind,
)
from vorn_node.control import (
    ControlPlaneProtocolError,
    ControlTransportError,
    PortBindingSpec,
    RegistrationRejection,
    RemoteControlOperationError,
    encode_register_response,
)
from vorn_node.codec import encode_message
from vorn_node.control_queue import CooperativeControlQueue
from vorn_node.gen.v1 import control_plane_pb2 as pb
from vorn_node.lifecycle import NodeConfigurationError
from vorn_node.message import Message
from vorn_node.routing import REGISTRATION_KEY_PREFIX, node_key_prefix
from vorn_node.runtime import NodeRuntime
from vorn_node.zenoh import ZenohStreamOutputBinding
from vorn_node.zenoh_control import (
    ZenohDataPlaneBindingFactory,
    ZenohNodeControlClient,
    ZenohNodeControlServer,
    ZenohNodeRegistrationClient,
    ZenohNodeRegistrationServer,
    ZenohNodeStatusPublisher,
    ZenohNodeStatusSubscriber,
)
from vorn_node.zenoh import open_native_session

from support import excepthook, loopback_endpoint, peer_config, queryable_known, until  # noqa: F401

X = PayloadContract(fields={"x": FieldContract(kind=ValueKind.SCALAR)})
NET = TransportMode.ZENOH_NETWORK
SHM = TransportMode.ZENOH_SHARED_MEMORY
WAIT = 5.0  # upper bound for what happens at once on loopback
_ids = itertools.count()


class Orchestrator:
    """One listening session with a registration server whose answers the tests choose per Node."""

    def __init__(self, kind="package"):
        self.endpoint = loopback_endpoint()
        config = peer_config(listen=self.endpoint)
        if kind == "native":
            self.session = open_native_session(config)
            # raw operations of the tests go through a package session beside it
            self.raw = zenoh.open(peer_config(connect=self.endpoint))
        else:
            self.session = zenoh.open(config)
            self.raw = self.session
        self.registrations = []
        self.decisions = {}
        self.server = ZenohNodeRegistrationServer(
            self.session, REGISTRATION_KEY_PREFIX, self._receive, capacity=16
        )
        self.server.start()

    def _receive(self, registration):
        self.registrations.append(registration)
        decision = self.decisions.get(registration.node_id)
        if isinstance(decision, Exception):
            raise decision
        return decision

    def connection(self, **options):
        return NodeConnectionConfig(vorn_endpoint=self.endpoint, **options)

    def registered(self, node_id):
        return [r for r in self.registrations if r.node_id == node_id]


@pytest.fixture(scope="module", params=["package", "native"])
def orch(request):
    o = Orchestrator(request.param)
    yield o
    o.server.close()
    if o.raw is not o.session:
        o.raw.close()
    o.session.close()


def _drive(node, call):
    """Runs `call` on a thread while this thread serves the Node's control queue; returns its result."""
    box = {}

    def run():
        try:
            box["result"] = call()
        except BaseException as error:  # handed back to the test
            box["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    while thread.is_alive():
        node.process_control(timeout_s=0.02)
    thread.join()
    if "error" in box:
        raise box["error"]
    return box.get("result")


@pytest.fixture
def hosted(orch):
    started = []

    def start(node=None, **options):
        node = node or Node(config_type=EmptyConfig)
        node_id = f"node_{next(_ids)}"
        node.start(node_id=node_id, connection=orch.connection(**options))
        started.append(node)
        client = ZenohNodeControlClient(orch.session, node_key_prefix(node_id))
        return node, node_id, client

    yield start
    for node in started:
        node.close()


def test_a_node_registers_publishes_and_follows_remote_control(orch, hosted):
    statuses = []
    node = Node(config_type=EmptyConfig)
    received = []
    node.declare_callback_input(
        "inp", payload_contract=X, capacity=4, overflow=OverflowPolicy.DROP_OLDEST, callback=received.append
    )
    node.declare_stream_output("out", payload_contract=X)
    node, node_id, client = hosted(node)
    subscriber = ZenohNodeStatusSubscriber(orch.session, node_key_prefix(node_id) + "/status")
    subscriber.start(statuses.append)
    try:
        until(lambda: orch.registered(node_id) and statuses)
        registration = orch.registered(node_id)[0]
        assert registration.protocol_version == 2
        assert registration.node_key_prefix == f"vorn/nodes/{node_id}"
        assert node.is_running
        assert list(client.describe(timeout_s=WAIT).port_contracts) == ["inp", "out"]
        _drive(node, lambda: client.configure({}, timeout_s=WAIT))
        specs = {
            "inp": PortBindingSpec(transport=NET, endpoint=f"test/{node_id}/loop"),
            "out": PortBindingSpec(transport=NET, endpoint=f"test/{node_id}/loop"),
        }
        _drive(node, lambda: client.start(specs, timeout_s=WAIT))
        assert node.status.lifecycle is LifecycleState.ACTIVE
        until(lambda: statuses[-1].lifecycle is LifecycleState.ACTIVE)
        _drive(node, lambda: client.stop(timeout_s=WAIT))
        with pytest.raises(RemoteControlOperationError) as refused:
            _drive(node, lambda: client.stop(timeout_s=WAIT))
        assert refused.value.code == "invalid_lifecycle_transition"
        _drive(node, lambda: client.shutdown(timeout_s=WAIT))
        assert node.status.lifecycle is LifecycleState.FINALIZED
        # The finalizing reply ends the worker without an error.
        until(lambda: not node.is_running)
        assert node.process_control(timeout_s=0.0) is False
    finally:
        subscriber.close()
        client.close()


def test_a_refused_first_registration_ends_the_worker_with_one_error(orch, hosted):
    node = Node(config_type=EmptyConfig)
    node_id = f"node_{next(_ids)}"
    orch.decisions[node_id] = RegistrationRejection(code="duplicate_node", message="taken")
    node.start(node_id=node_id, connection=orch.connection())
    try:
        until(lambda: not node.is_running)
        with pytest.raises(RemoteControlOperationError) as first:
            node.process_control(timeout_s=0.0)
        with pytest.raises(RemoteControlOperationError) as second:
            node.process_control(timeout_s=0.0)
        assert first.value is second.value
        assert (first.value.code, first.value.message) == ("duplicate_node", "taken")
        assert node.status.lifecycle is LifecycleState.IDLE
    finally:
        node.close()
    assert node.is_running is False


def test_a_failing_registration_receiver_is_retried_as_a_transport_failure(orch, hosted, caplog):
    node = Node(config_type=EmptyConfig)
    node_id = f"node_{next(_ids)}"
    busy, other = RuntimeError(f"orchestrator busy with {node_id}"), KeyError(node_id)
    orch.decisions[node_id] = busy
    with caplog.at_level("INFO", logger="vorn_node"):
        node.start(node_id=node_id, connection=orch.connection())
        try:
            until(lambda: len(orch.registered(node_id)) >= 3)
            orch.decisions[node_id] = other
            before = len(orch.registered(node_id))
            until(lambda: len(orch.registered(node_id)) >= before + 2)
            orch.decisions[node_id] = None
            before = len(orch.registered(node_id))
            until(lambda: len(orch.registered(node_id)) > before)
            assert node.is_running
        finally:
            node.close()
    messages = [r.getMessage() for r in caplog.records if r.name == "vorn_node.host"]
    assert messages[0] == (
        f"Vorn Orchestrator is unavailable for Node '{node_id}'; registration will keep retrying: "
        f"control_transport_error: orchestrator busy with {node_id}"
    )
    assert messages[1:] == [f"Node '{node_id}' registered after waiting for the Vorn Orchestrator"]
    # The Orchestrator side says so too, where the receiver failed: each distinct failure once, with
    # its traceback.
    logged = [r for r in caplog.records if r.name == "vorn_node.zenoh_control" and node_id in r.getMessage()]
    assert [(r.levelname, r.exc_info[1]) for r in logged] == [("ERROR", busy), ("ERROR", other)]
    assert logged[0].getMessage() == (
        f"Vorn registration receiver failed for Node '{node_id}': orchestrator busy with {node_id} (the Node got "
        "an error reply and retries; each distinct failure is logged once)"
    )
    assert "in _receive" in caplog.text  # the traceback reaches the receiver's own frame


def test_close_ends_a_worker_that_cannot_reach_the_orchestrator():
    endpoint = loopback_endpoint()  # nobody listens here
    node = Node(config_type=EmptyConfig)
    node.start(node_id="lonely", connection=NodeConnectionConfig(vorn_endpoint=endpoint))
    assert node.is_running and node.process_control(timeout_s=0.0) is False
    node.close()
    assert not node.is_running
    assert node.process_control(timeout_s=0.0) is False
    node.close()  # a second close returns at once
    with pytest.raises(RuntimeError, match="^Node connection is closed$"):
        node.start(node_id="lonely", connection=NodeConnectionConfig(vorn_endpoint=endpoint))
    node.shutdown()  # still runs the lifecycle after close
    assert node.status.lifecycle is LifecycleState.FINALIZED


def test_start_and_close_cycles_keep_no_shared_memory_of_their_sessions(orch):
    def segment_fds():
        return sum(os.path.realpath(f"/proc/self/fd/{fd}").endswith(".zenoh") for fd in os.listdir("/proc/self/fd"))

    def cycle():
        node = Node(config_type=EmptyConfig)
        node_id = f"node_{next(_ids)}"
        node.start(node_id=node_id, connection=orch.connection())
        until(lambda: orch.registered(node_id))
        node.close()

    cycle()
    before = segment_fds()
    for _ in range(8):
        cycle()
    # A closed session still held keeps its segment open: one more for every cycle. Zenoh lets go of
    # the others a little after close, and this process's own peers may hold one or two for a while.
    until(lambda: segment_fds() - before <= 2)


def test_host_misuse(orch, hosted):
    node = Node(config_type=EmptyConfig)
    with pytest.raises(RuntimeError, match="^Node is not started$"):
        node.close()
    driven = Node(config_type=EmptyConfig)
    NodeRuntime(driven)
    with pytest.raises(RuntimeError, match="^Node is already attached to a Node Runtime$"):
        driven.start(node_id="driven", connection=orch.connection())
    assert driven._host is None
    node, node_id, client = hosted(node)
    with pytest.raises(RuntimeError, match="^Node connection is already started$"):
        node.start(node_id=node_id, connection=orch.connection())
    for bad in (-1.0, True, "0"):
        with pytest.raises(ValueError, match="^timeout_s must be a finite non-negative number$"):
            node.process_control(timeout_s=bad)
    worker = [t for t in threading.enumerate() if t.name == f"vorn-node-host-{node_id}"]
    assert len(worker) == 1 and not worker[0].daemon
    client.close()


def test_a_stalled_application_thread_refuses_extra_queries_at_once_while_data_keeps_flowing(orch, hosted):
    capacity = 4
    received = []
    node = Node(config_type=EmptyConfig)
    node.declare_callback_input(
        "inp", payload_contract=X, capacity=64, overflow=OverflowPolicy.DROP_OLDEST, callback=received.append
    )
    node, node_id, client = hosted(node, control_request_capacity=capacity)
    key = f"test/{node_id}/data"
    data = ZenohStreamOutputBinding(orch.session, key)  # from the session that sends the queries
    stop_key = f"{node_key_prefix(node_id)}/control/stop"

    def send_stop():
        return orch.raw.get(
            stop_key, payload=pb.StopRequest().SerializeToString(),
            encoding=zenoh.Encoding.APPLICATION_PROTOBUF, timeout=WAIT,
        )

    try:
        until(lambda: orch.registered(node_id))
        _drive(node, lambda: client.configure({}, timeout_s=WAIT))
        _drive(node, lambda: client.start({"inp": PortBindingSpec(transport=NET, endpoint=key)}, timeout_s=WAIT))
        # From here on the application thread does not call process_control.
        waiting = [send_stop()]
        until(lambda: node._host._control_queue_pending() == 1)  # the serving thread waits with it
        waiting += [send_stop() for _ in range(capacity)]
        sent = time.monotonic()
        refused = [send_stop() for _ in range(3)]
        for replies in refused:
            reply = replies.recv()
            assert reply.err.payload.to_bytes().decode() == f"Zenoh Queryable queue is full: {stop_key}"
        assert time.monotonic() - sent < WAIT / 2
        for value in range(50):
            data.publish(Message(time.monotonic_ns(), value + 1, {"x": value}))
            time.sleep(0.005)
        until(lambda: len(received) == 50, timeout=2.0)
        assert node.status.lifecycle is LifecycleState.ACTIVE

        # Back on the application thread: the first stop runs, the others find the Node stopped.
        results = []
        collector = threading.Thread(target=lambda: results.extend(r.recv() for r in waiting))
        collector.start()
        while collector.is_alive():
            node.process_control(timeout_s=0.02)
        collector.join()
        outcomes = [pb.StopResponse.FromString(r.ok.payload.to_bytes()).result for r in results]
        assert [o.accepted for o in outcomes] == [True] + [False] * capacity
        assert {o.error.code for o in outcomes[1:]} == {"invalid_lifecycle_transition"}
        assert node.status.lifecycle is LifecycleState.IDLE
    finally:
        data.close()
        client.close()


def test_a_queued_operation_is_answered_internal_error_when_the_node_closes(orch, hosted):
    node, node_id, client = hosted()
    until(lambda: orch.registered(node_id))
    box = {}

    def configure():
        try:
            client.configure({}, timeout_s=WAIT)
        except RemoteControlOperationError as error:
            box["error"] = error

    thread = threading.Thread(target=configure)
    thread.start()
    until(lambda: node._host._control_queue_pending() == 1)
    node.close()
    thread.join()
    assert box["error"].code == "internal_error"
    assert node.status.lifecycle is LifecycleState.IDLE
    client.close()


def _open_fds():
    return len(os.listdir("/proc/self/fd"))


class _SelfReferringNode(Node):
    """A Node as applications write them: its callbacks are its own methods."""

    def __init__(self):
        super().__init__(config_type=EmptyConfig, on_start=self._started)
        self.declare_callback_input(
            "inp", payload_contract=X, capacity=4, overflow=OverflowPolicy.DROP_OLDEST, callback=self._received
        )

    def _started(self):
        pass

    def _received(self, message):
        pass


def test_a_closed_node_is_released_with_everything_it_opened(orch):
    def cycle():
        node = _SelfReferringNode()
        node.start(node_id=f"node_{next(_ids)}", connection=orch.connection())
        node.close()
        return weakref.ref(node), weakref.ref(node._host), weakref.ref(node._host._runtime)

    cycle()  # what the library sets up once
    gc.collect()
    fds, threads = _open_fds(), threading.active_count()
    left = [cycle() for _ in range(30)]
    gc.collect()
    assert [ref for refs in left for ref in refs if ref() is not None] == []
    until(lambda: _open_fds() <= fds)  # each Node's session and shared memory went with it
    assert threading.active_count() <= threads


def test_a_started_node_closes_quietly_and_is_released(orch, caplog):
    node = Node(config_type=EmptyConfig)
    node.declare_callback_input(
        "inp", payload_contract=X, capacity=4, overflow=OverflowPolicy.DROP_OLDEST, callback=print
    )
    node.declare_request_server("ask", request=X, response=X, handler=lambda payload: payload)
    node_id = f"node_{next(_ids)}"
    node.start(node_id=node_id, connection=orch.connection())
    client = ZenohNodeControlClient(orch.session, node_key_prefix(node_id))
    until(lambda: orch.registered(node_id))
    specs = {
        "inp": PortBindingSpec(transport=NET, endpoint=f"test/{node_id}/in"),
        "ask": PortBindingSpec(transport=NET, response_transport=NET, endpoint=f"test/{node_id}/ask"),
    }
    _drive(node, lambda: client.configure({}, timeout_s=WAIT))
    _drive(node, lambda: client.start(specs, timeout_s=WAIT))
    client.close()
    with caplog.at_level(logging.DEBUG, logger="vorn_node"):
        # The ports stay bound: their queryable and subscriber see the session end under them.
        node.close()
        until(lambda: not [t for t in threading.enumerate() if node_id in t.name])
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []
    released = weakref.ref(node)
    del node
    gc.collect()
    assert released() is None


# ---- the parts on their own ----


@pytest.fixture
def runtime():
    return NodeRuntime(Node(config_type=EmptyConfig))


def test_control_server_state_rules(orch, runtime):
    options = dict(control_request_capacity=4, data_request_capacity=4, status_period_s=0.25, control_queue=None)
    for prefix in ("", "vorn/nodes/x/"):
        with pytest.raises(ValueError, match="^Node key prefix must be non-empty and must not end with '/'$"):
            ZenohNodeControlServer(orch.session, prefix, runtime, **options)
    with pytest.raises(ValueError, match="^Node Status period must be positive$"):
        ZenohNodeControlServer(orch.session, "vorn/nodes/s", runtime, **{**options, "status_period_s": 0})
    with pytest.raises(ValueError, match="^Data Plane Request capacity must be at least 1$"):
        ZenohNodeControlServer(orch.session, "vorn/nodes/s", runtime, **{**options, "data_request_capacity": 0})
    server = ZenohNodeControlServer(orch.session, "vorn/nodes/s", runtime, **options)
    with pytest.raises(RuntimeError, match="^Node Control Server is not started$"):
        server.start_status_publishing()
    server.start(publish_status=False)
    with pytest.raises(RuntimeError, match="^Node Control Server is already started$"):
        server.start()
    server.start_status_publishing()
    with pytest.raises(RuntimeError, match="^Node Status publisher is already started$"):
        server.start_status_publishing()
    assert server.wait_for_shutdown_response(0.01) is False
    server.close()
    server.close()
    assert server.wait_for_shutdown_response(0.01) is True
    with pytest.raises(RuntimeError, match="^Node Control Server is closed$"):
        server.start()
    with pytest.raises(RuntimeError, match="^Node Control Server is closed$"):
        server.start_status_publishing()


def test_control_server_answers_without_a_queue_and_marks_a_finalizing_shutdown(orch, runtime):
    server = ZenohNodeControlServer(
        orch.session, "vorn/nodes/direct", runtime,
        control_request_capacity=4, data_request_capacity=4, status_period_s=0.25,
        control_queue=CooperativeControlQueue(),
    )
    queue_less = ZenohNodeControlClient(orch.session, "vorn/nodes/direct")
    server.start(publish_status=False)
    try:
        # Not protobuf: an error reply, and the event stays clear even on a finalized Node.
        runtime.shutdown()
        queryable_known(orch.raw, "vorn/nodes/direct/control/shutdown")
        reply = next(iter(orch.raw.get(
            "vorn/nodes/direct/control/shutdown", payload=b"", encoding=zenoh.Encoding.TEXT_PLAIN, timeout=WAIT
        )))
        assert reply.err is not None
        assert server.wait_for_shutdown_response(0.05) is False
        # The probe is served by the server; a peer without one is a result, not an error.
        result = queue_less.check_shared_memory("peer", pool_size_bytes=4096, timeout_s=0.1)
        assert result.available is False and result.reason.startswith("SHM probe failed: ")
        assert queue_less.describe(timeout_s=WAIT).port_contracts == {}
    finally:
        queue_less.close()
        server.close()


def test_status_publisher_rules(orch, runtime):
    for period in (0, -1.0):
        with pytest.raises(ValueError, match="^Node Status period must be positive$"):
            ZenohNodeStatusPublisher(orch.session, "vorn/test/status", runtime, period_s=period)
    got = []
    sub = orch.raw.declare_subscriber("vorn/test/status_a", lambda s: got.append(s))
    if orch.raw is not orch.session:
        time.sleep(0.2)  # the native session learns of the subscriber beside it
    publisher = ZenohNodeStatusPublisher(orch.session, "vorn/test/status_a", runtime, period_s=60.0)
    publisher.start()
    with pytest.raises(RuntimeError, match="^Node Status publisher is already started$"):
        publisher.start()
    until(lambda: len(got) == 1)
    publisher.notify()
    until(lambda: len(got) == 2)
    publisher.close()
    publisher.close()
    with pytest.raises(RuntimeError, match="^Node Status publisher is closed$"):
        publisher.start()
    publisher.notify()
    sub.undeclare()
    assert got[0].encoding == zenoh.Encoding.APPLICATION_PROTOBUF


def test_registration_client_failures(orch):
    client = ZenohNodeRegistrationClient(orch.session, "vorn/nowhere")
    status = NodeRuntime(Node(config_type=EmptyConfig)).status
    with pytest.raises(ControlTransportError) as missing:
        client.register("a", "vorn/nodes/a", status, timeout_s=0.2)
    assert missing.value.message == "Zenoh Queryable did not become available: vorn/nowhere/register"
    assert isinstance(missing.value.__cause__, Exception)
    with pytest.raises(ValueError, match="^Zenoh Query matching timeout must be positive$"):
        client.register("a", "vorn/nodes/a", status, timeout_s=0)
    assert client.is_available() is False
    client.close()
    for call in (lambda: client.register("a", "p", status, timeout_s=1.0), client.is_available):
        with pytest.raises(ControlTransportError, match="^control_transport_error: Zenoh Query client is closed$"):
            call()


def test_registration_server_refuses_a_request_without_status(orch):
    calls = []
    server = ZenohNodeRegistrationServer(orch.session, "vorn/regtest", calls.append, capacity=1)
    request = pb.RegisterNodeRequest(node_id="a", protocol_version=2, node_key_prefix="vorn/nodes/a")
    reply = pb.RegisterNodeResponse.FromString(server._register(request.SerializeToString()))
    assert (reply.result.accepted, reply.result.error.code) == (False, "invalid_registration")
    assert reply.result.error.message == "RegisterNodeRequest does not contain NodeStatus"
    assert calls == []
    with pytest.raises(ValueError, match="^Queryable capacity must be at least 1$"):
        ZenohNodeRegistrationServer(orch.session, "vorn/regtest", calls.append, capacity=0)
    server.start()
    from vorn_node.zenoh import ZenohBindingError

    with pytest.raises(ZenohBindingError, match="^Zenoh Queryable binding is already started$"):
        server.start()
    server.close()
    server.close()


@pytest.mark.parametrize("failing", ["undecodable status", "receiver bug"])
def test_status_subscriber_ends_at_its_first_failure_and_says_so(orch, failing, excepthook):
    got = []

    def receiver(status):
        got.append(status)
        if failing == "receiver bug" and status.status_sequence == 4:
            status.node_id  # no such field: the bug ends delivery, and threading.excepthook shows it

    subscriber = ZenohNodeStatusSubscriber(orch.session, "vorn/test/status_b")
    subscriber.start(receiver, capacity=8)  # deep enough that nothing is dropped
    pub = orch.raw.declare_publisher("vorn/test/status_b", encoding=zenoh.Encoding.APPLICATION_PROTOBUF)
    until(lambda: pub.matching_status.matching)
    pub.put(pb.NodeStatus(lifecycle=pb.LIFECYCLE_STATE_IDLE, status_sequence=3).SerializeToString())
    until(lambda: got)
    assert got[0].status_sequence == 3
    if failing == "undecodable status":
        pub.put(pb.NodeStatus().SerializeToString())  # unspecified lifecycle: delivery ends
    else:
        pub.put(pb.NodeStatus(lifecycle=pb.LIFECYCLE_STATE_IDLE, status_sequence=4).SerializeToString())
    assert excepthook.done.wait(10)
    pub.put(pb.NodeStatus(lifecycle=pb.LIFECYCLE_STATE_IDLE, status_sequence=5).SerializeToString())
    subscriber.close()
    pub.undeclare()
    [report] = excepthook
    assert report.thread.name == "zenoh-stream-callback:vorn/test/status_b"
    if failing == "undecodable status":
        assert isinstance(report.exc_value, ControlPlaneProtocolError)
        assert [s.status_sequence for s in got] == [3]
    else:
        assert isinstance(report.exc_value, AttributeError) and "node_id" in str(report.exc_value)
        assert [s.status_sequence for s in got] == [3, 4]


def test_control_client_checks_before_sending(orch):
    for prefix in ("", "vorn/nodes/a/"):
        with pytest.raises(ValueError, match="^Node key prefix must be non-empty and must not end with '/'$"):
            ZenohNodeControlClient(orch.session, prefix)
    client = ZenohNodeControlClient(orch.session, "elsewhere/a")
    with pytest.raises(ValueError, match="^Zenoh Query timeout must be positive$"):
        client.describe(timeout_s=0)
    with pytest.raises(ValueError, match="^Node fault code must not be empty$"):
        client.report_fault("", "m")
    with pytest.raises(ValueError, match="^node_id must use lowercase snake case$"):
        client.check_shared_memory("Peer", pool_size_bytes=1, timeout_s=1.0)
    with pytest.raises(ControlTransportError, match="^control_transport_error: Zenoh Query completed without"):
        client.stop(timeout_s=0.1)
    # A Node that matches and never answers: the time-out is a transport failure, not a refusal.
    held = []
    silent = orch.raw.declare_queryable("elsewhere/a/control/*", zenoh.handlers.Callback(held.append))
    queryable_known(orch.session, "elsewhere/a/control/stop")
    try:
        with pytest.raises(ControlTransportError,
                           match="^control_transport_error: Zenoh Query completed without a response: Timeout$"):
            client.stop(timeout_s=0.3)
    finally:
        silent.undeclare()
        held.clear()
    client.close()
    client.close()
    with pytest.raises(ControlTransportError, match="^control_transport_error: Zenoh Query client is closed$"):
        client.describe()


# ---- binding factory ----


def _factory_node():
    node = Node(config_type=EmptyConfig)
    node.declare_polled_input("camera", payload_contract=X, capacity=1, overflow=OverflowPolicy.DROP_OLDEST)
    node.declare_stream_output("out", payload_contract=X, transport=NET)
    node.declare_request_server(
        "plan", request=X, response=X, handler=lambda payload: payload
    )
    node.declare_request_server(
        "status", request=X, response=X, handler=lambda payload: payload
    )
    return node


CAM = PortBindingSpec(transport=NET, endpoint="t/cam")


@pytest.mark.parametrize(
    "specs, message",
    [
        ({"foo": CAM}, r"port binding mismatch: missing_consumers=['camera'], unknown=['foo']"),
        (
            {"camera": PortBindingSpec(transport=NET, endpoint="t/cam", response_transport=NET)},
            "Stream Port 'camera' cannot have a response transport",
        ),
        (
            {"camera": CAM, "out": PortBindingSpec(transport=SHM, endpoint="t/o", shared_memory_pool_size_bytes=4096)},
            "Port 'out' does not allow 'zenoh_shared_memory'",
        ),
        ({"camera": CAM, "plan": PortBindingSpec(transport=NET, endpoint="t/srv/plan")},
         "Port 'plan' requires a response transport"),
        (
            {"camera": CAM, "plan": PortBindingSpec(transport=NET, endpoint="t/srv/other", response_transport=NET)},
            "Request Server Port 'plan' endpoint must end with '/plan': 't/srv/other'",
        ),
        (
            {
                "camera": CAM,
                "plan": PortBindingSpec(transport=NET, endpoint="a/plan", response_transport=NET),
                "status": PortBindingSpec(transport=NET, endpoint="b/status", response_transport=NET),
            },
            "all Request Server Ports must share one Zenoh key prefix",
        ),
    ],
)
def test_binding_factory_refusals(orch, specs, message):
    node = _factory_node()
    factory = ZenohDataPlaneBindingFactory(orch.session, node, request_capacity=1)
    with pytest.raises(NodeConfigurationError) as refused:
        factory(specs)
    assert str(refused.value) == message


def test_a_failed_input_delivery_is_a_node_fault_and_no_log_record(orch, caplog):
    def callback(message):
        raise KeyError("lost")

    node = Node(config_type=EmptyConfig)
    node.declare_callback_input("inp", payload_contract=X, capacity=4, overflow=OverflowPolicy.DROP_OLDEST,
                                callback=callback)
    runtime = NodeRuntime(node)
    runtime.configure({})
    key = f"t/fail/{next(_ids)}"
    factory = ZenohDataPlaneBindingFactory(orch.session, node, request_capacity=1)
    runtime._start_with(lambda: factory({"inp": PortBindingSpec(transport=NET, endpoint=key)}))
    publisher = orch.raw.declare_publisher(key)
    until(lambda: publisher.matching_status.matching)
    with caplog.at_level(logging.DEBUG, logger="vorn_node"):
        publisher.put(encode_message(Message(1, 1, {"x": 1})), encoding=zenoh.Encoding.APPLICATION_PROTOBUF)
        until(lambda: runtime.status.fault is not None)
    assert (runtime.status.fault.code, runtime.status.fault.message) == ("input_dispatch_failed", "KeyError: 'lost'")
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []
    runtime.reset_fault()
    publisher.undeclare()


def test_binding_factory_builds_and_logs(orch, caplog):
    node = _factory_node()
    with pytest.raises(ValueError, match="^Data Plane Request capacity must be at least 1$"):
        ZenohDataPlaneBindingFactory(orch.session, node, request_capacity=0)
    factory = ZenohDataPlaneBindingFactory(orch.session, node, request_capacity=2)
    specs = {
        "camera": CAM,
        "plan": PortBindingSpec(transport=NET, endpoint="t/srv/plan", response_transport=NET, selection_reason="r"),
    }
    assert factory._request_server_prefix(specs) == "t/srv"
    with caplog.at_level("INFO", logger="vorn_node.zenoh_control"):
        built = factory(specs)
    assert list(built) == ["camera", "plan"]
    for binding in built.values():
        binding.close()
    assert [r.getMessage() for r in caplog.records if r.name == "vorn_node.zenoh_control"] == [
        "Port camera: transport=zenoh_network response=None reason= response_reason=",
        "Port plan: transport=zenoh_network response=TransportMode.ZENOH_NETWORK reason=r response_reason=",
    ]


# ---- shared-memory probe ----


def test_shared_memory_checks_between_nodes(orch, hosted):
    a, a_id, client = hosted()
    b, b_id, _ = hosted()
    until(lambda: orch.registered(a_id) and orch.registered(b_id))
    result = client.check_shared_memory(b_id, pool_size_bytes=5000, timeout_s=2.0)
    assert (result.available, result.reason) in {
        (True, "Both peers verified actual SHM buffers"),
        (False, "Peer received ordinary bytes; shared memory is inaccessible on this route"),
    }
    missing = client.check_shared_memory("nobody_here", pool_size_bytes=4096, timeout_s=0.2)
    assert (missing.available, missing.reason) == (
        False,
        "SHM probe failed: ZenohQueryError: Zenoh Queryable did not become available: "
        "vorn/nodes/nobody_here/transport/probe",
    )
    zero = client.check_shared_memory(b_id, pool_size_bytes=0, timeout_s=1.0)
    assert zero.available is False and zero.reason.startswith("SHM probe failed: ")
    assert zero.reason.endswith("Zenoh SHM pool_size_bytes must be a positive integer")
    with pytest.raises(ControlTransportError) as refused:
        client.check_shared_memory(b_id, pool_size_bytes=1024, timeout_s=0)
    assert refused.value.message == "SHM probe requires a peer prefix and positive timeout"
    client.close()


_NODE_PROCESS = """
import json, sys, threading
from vorn_node import EmptyConfig, Node, NodeConnectionConfig
from vorn_node.zenoh import _shm_segments

node = Node(config_type=EmptyConfig)
node.start(node_id=sys.argv[2], connection=NodeConnectionConfig(vorn_endpoint=sys.argv[1]))
done = threading.Thread(target=sys.stdin.read, daemon=True)
done.start()
while done.is_alive() and node.is_running:
    node.process_control(timeout_s=0.05)
print(json.dumps(_shm_segments()), flush=True)
node.close()
"""


def test_nodes_in_processes_of_their_own_leave_no_segment_of_their_pools_behind(orch, tmp_path):
    program = tmp_path / "node.py"
    program.write_text(_NODE_PROCESS)
    ids = [f"node_{next(_ids)}" for _ in range(2)]
    children = [
        subprocess.Popen([sys.executable, str(program), orch.endpoint, node_id], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
        for node_id in ids
    ]
    try:
        until(lambda: all(orch.registered(node_id) for node_id in ids), timeout=3 * WAIT)
        client = ZenohNodeControlClient(orch.session, node_key_prefix(ids[0]))
        result = client.check_shared_memory(ids[1], pool_size_bytes=4096, timeout_s=2.0)
        client.close()
    finally:
        outputs = [child.communicate(timeout=3 * WAIT)[0] for child in children]
    assert [child.returncode for child in children] == [0, 0]
    segments = [name for output in outputs for name in json.loads(output.splitlines()[-1])]
    if result.available:  # both pools were made: the requester's and the responder's
        assert len(segments) == 2
    left = [name for name in segments if os.path.exists("/dev/shm" + name)]
    assert left == []


def test_probe_refuses_bad_probes_and_caches_capped_pools(orch):
    from vorn_node.zenoh_probe import ZenohSharedMemoryProbe

    probe = ZenohSharedMemoryProbe(orch.session, "vorn/nodes/prober")
    for prefix, timeout in (("", 1.0), ("vorn/nodes/x/", 1.0), ("vorn/nodes/x", 0.0)):
        with pytest.raises(ValueError, match="^SHM probe requires a peer prefix and positive timeout$"):
            probe.check(prefix, 1024, timeout)
    assert probe._pool(8192) is probe._pool(4096)
    probe.start()
    queryable_known(orch.raw, "vorn/nodes/prober/transport/probe")
    try:
        bad = [
            (b"x" * 32, None, "SHM probe is missing its payload or metadata"),
            (b"x" * 16, pb.SharedMemoryProbe(nonce=b"x" * 16, pool_size_bytes=64), "Invalid SHM probe nonce"),
            (b"y" * 32, pb.SharedMemoryProbe(nonce=b"x" * 32, pool_size_bytes=64), "Invalid SHM probe nonce"),
        ]
        for payload, attachment, text in bad:
            options = {} if attachment is None else {"attachment": attachment.SerializeToString()}
            reply = next(iter(orch.raw.get("vorn/nodes/prober/transport/probe", payload=payload, timeout=WAIT, **options)))
            assert reply.err.payload.to_bytes().decode() == text
        ordinary = pb.SharedMemoryProbe(nonce=b"z" * 32, pool_size_bytes=64)
        reply = next(iter(orch.raw.get(
            "vorn/nodes/prober/transport/probe", payload=b"z" * 32, attachment=ordinary.SerializeToString(), timeout=WAIT
        )))
        result = pb.SharedMemoryProbeResult.FromString(reply.ok.attachment.to_bytes())
        assert reply.ok.payload.to_bytes() == b"z" * 32
        assert (result.request_shared_memory, result.reason) == (
            False, "Peer received ordinary bytes; shared memory is inaccessible on this route"
        )
    finally:
        probe.close()
        probe.close()


def test_a_node_re_registers_after_the_orchestrator_comes_back(orch, hosted, caplog):
    with caplog.at_level("INFO", logger="vorn_node.host"):
        node, node_id, client = hosted()
        until(lambda: orch.registered(node_id))
        lost = f"Vorn Orchestrator became unavailable for Node '{node_id}'; waiting to re-register"
        synced = f"Node '{node_id}' synchronized registration with the Vorn Orchestrator"

        def logged():
            return [r.getMessage() for r in caplog.records if r.name == "vorn_node.host" and node_id in r.getMessage()]

        orch.server.close()
        try:
            until(lambda: lost in logged())
            # A re-registration counts "duplicate_node" as success.
            orch.decisions[node_id] = RegistrationRejection(code="duplicate_node", message="known")
        finally:
            orch.server.start()
        until(lambda: synced in logged())
        assert logged() == [lost, synced]
        assert node.is_running
        client.close()


@pytest.mark.parametrize("shutdown_first", [False, True], ids=["close", "shutdown then close"])
def test_threads_publishing_while_the_node_closes_see_only_the_ports_own_errors(orch, hosted, shutdown_first):
    from vorn_node.port import PortNotBoundError
    from vorn_node.zenoh import ZenohBindingError

    node = Node(config_type=EmptyConfig)
    out = node.declare_stream_output("out", payload_contract=X)
    node, node_id, client = hosted(node)
    try:
        _drive(node, lambda: client.configure({}, timeout_s=WAIT))
        _drive(node, lambda: client.start({"out": PortBindingSpec(transport=NET, endpoint=f"test/{node_id}/race")},
                                          timeout_s=WAIT))
    finally:
        client.close()
    go = threading.Event()
    errors = []

    def publish():
        go.wait()
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                out.publish(timestamp_ns=time.monotonic_ns(), payload={"x": 1})
            except Exception as error:  # the one this thread ends with
                errors.append(error)
                return
        errors.append(None)  # never refused

    threads = [threading.Thread(target=publish) for _ in range(8)]
    for thread in threads:
        thread.start()
    go.set()
    time.sleep(0.05)  # all of them publishing
    if shutdown_first:
        node.shutdown()
    node.close()
    for thread in threads:
        thread.join()
    kinds = {(type(e).__name__, str(e)) for e in errors if e is not None}
    assert None not in errors and len(errors) == 8
    allowed = {("PortNotBoundError", "output port 'out' is not bound"),
               ("ZenohBindingError", "Zenoh Stream output binding is closed")}
    assert kinds <= allowed, kinds
    assert all(isinstance(e, (PortNotBoundError, ZenohBindingError)) and not isinstance(e, zenoh.ZError) for e in errors)
    if shutdown_first:
        assert kinds == {("PortNotBoundError", "output port 'out' is not bound")}
