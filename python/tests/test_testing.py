import subprocess
import sys
import threading

import pytest

from vorn_node import (
    CallbackInputPort,
    FieldContract,
    Message,
    OverflowPolicy,
    PayloadContract,
    PayloadValidationError,
    PolledInputPort,
    RequestClientPort,
    RequestServerPort,
    StreamOutputPort,
    ValueKind,
)
from vorn_node import testing
from vorn_node.testing import (
    InMemoryCallbackInputBinding,
    InMemoryPolledInputBinding,
    InMemoryRequest,
    InMemoryRequestClientBinding,
    InMemoryRequestServerBinding,
    InMemoryStream,
    InMemoryStreamOutputBinding,
)
from vorn_node.transport import ReceiveBufferPolicy

from support import excepthook  # noqa: F401  (a fixture)

DROP = OverflowPolicy.DROP_OLDEST
X = PayloadContract(fields={"x": FieldContract(kind=ValueKind.SCALAR)})


def policy(capacity=8):
    return ReceiveBufferPolicy(capacity, DROP)


def message(sequence, **payload):
    return Message(timestamp_ns=sequence * 10, sequence=sequence, payload=payload or {"x": sequence})


class Collector:
    """A receiver that records what it gets and lets a test wait for a count."""

    def __init__(self, block_on=None):
        self.items = []
        self.threads = set()
        self.cond = threading.Condition()
        self.busy = threading.Event()
        self.release = threading.Event()
        self.block_on = block_on

    def __call__(self, item):
        self.threads.add(threading.current_thread().name)
        if self.block_on is not None and item.sequence == self.block_on:
            self.busy.set()
            self.release.wait()
        with self.cond:
            self.items.append(item)
            self.cond.notify_all()

    def wait_for(self, count):
        with self.cond:
            assert self.cond.wait_for(lambda: len(self.items) >= count, timeout=30)

    @property
    def sequences(self):
        return [m.sequence for m in self.items]


# ---- the module ----


def test_import_after_root_needs_nothing_more():
    code = (
        "import sys\n"
        "import vorn_node\n"
        "assert 'vorn_node.testing' not in sys.modules\n"
        "import vorn_node.testing as t\n"
        "assert sys.modules['vorn_node.testing'] is t\n"
        "s = t.InMemoryStream(); s.output_binding().publish(vorn_node.Message(timestamp_ns=0, sequence=0, payload={}))\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_module_names_and_description():
    names = [n for n in vars(testing) if n.startswith(("InMemory", "_append"))]
    assert sorted(names) == sorted(
        [
            "InMemoryStream",
            "InMemoryPolledInputBinding",
            "InMemoryCallbackInputBinding",
            "InMemoryStreamOutputBinding",
            "InMemoryRequest",
            "InMemoryRequestClientBinding",
            "InMemoryRequestServerBinding",
            "_append_with_policy",
        ]
    )
    assert testing.__doc__ == "In-memory bindings for Node unit tests and transport-independent prototypes."
    assert InMemoryStream.__module__ == "vorn_node.testing"


def test_append_with_policy_drops_the_oldest():
    from collections import deque

    buffer = deque()
    for item in range(5):
        testing._append_with_policy(buffer, item, policy(3))
    assert list(buffer) == [2, 3, 4]


# ---- stream and output ----


def test_message_reaches_every_started_input_as_the_same_object():
    stream = InMemoryStream()
    output = stream.output_binding()
    output.publish(message(0))  # nobody listens yet: lost without error

    polled = stream.polled_input_binding()
    callback = stream.callback_input_binding()
    received = Collector()
    polled.start(policy())
    callback.start(received, policy())
    sent = message(1)
    output.publish(sent)
    received.wait_for(1)
    assert polled.try_receive() is sent
    assert received.items[0] is sent
    assert polled.try_receive() is None

    polled.close()
    output.publish(message(2))
    received.wait_for(2)
    assert polled.try_receive() is None and polled.dropped_count == 0
    callback.close()
    assert received.sequences == [1, 2]
    assert received.threads == {"in-memory-input-callback"}


def test_outputs_feed_the_same_inputs_and_close_alone():
    stream = InMemoryStream()
    first, second = stream.output_binding(), InMemoryStreamOutputBinding(stream)
    assert first is not second and second._stream is stream
    polled = InMemoryPolledInputBinding(stream)
    polled.start(policy())
    first.publish(message(1))
    second.publish(message(2))
    first.close()
    first.close()
    with pytest.raises(RuntimeError, match="^in-memory output binding is closed$"):
        first.publish(message(3))
    second.publish(message(4))
    assert [polled.try_receive().sequence for _ in range(3)] == [1, 2, 4]


def test_fan_out_registers_polled_then_callback_inputs_in_order():
    stream = InMemoryStream()
    c1 = stream.callback_input_binding()
    p1, p2 = stream.polled_input_binding(), stream.polled_input_binding()
    c1.start(lambda m: None, policy())
    p1.start(policy())
    p2.start(policy())
    assert stream._polled_inputs == (p1, p2)
    assert stream._callback_inputs == (c1,)
    for binding in (p1, c1, p2):
        binding.close()
    assert stream._polled_inputs == () and stream._callback_inputs == ()


# ---- polled input ----


@pytest.mark.parametrize(
    "capacity, published, kept, dropped",
    [(3, 5, [3, 4, 5], 2), (1, 4, [4], 3), (3, 2, [1, 2], 0), (3, 3, [1, 2, 3], 0)],
)
def test_polled_buffer_drops_oldest_and_counts(capacity, published, kept, dropped):
    stream = InMemoryStream()
    polled = stream.polled_input_binding()
    polled.start(policy(capacity))
    output = stream.output_binding()
    for sequence in range(1, published + 1):
        output.publish(message(sequence))
    assert polled.dropped_count == dropped
    assert [polled.try_receive().sequence for _ in kept] == kept
    assert polled.try_receive() is None


def test_polled_close_keeps_buffer_and_count():
    stream = InMemoryStream()
    polled = stream.polled_input_binding()
    polled.start(policy(2))
    output = stream.output_binding()
    for sequence in range(1, 4):
        output.publish(message(sequence))
    polled.close()
    output.publish(message(4))
    polled._enqueue(message(5))  # a publish that took its snapshot before the close
    assert polled.dropped_count == 1 and polled._closed
    assert [polled.try_receive().sequence, polled.try_receive().sequence] == [2, 3]


@pytest.mark.parametrize("kind", ["polled", "callback"])
def test_input_start_states(kind):
    stream = InMemoryStream()
    make = getattr(stream, f"{kind}_input_binding")

    def start(binding):
        if kind == "polled":
            binding.start(policy())
        else:
            binding.start(lambda m: received.append(m), policy())

    received = []
    fresh = make()
    assert fresh.dropped_count == 0
    with pytest.raises(RuntimeError, match="^in-memory input binding is not started$"):
        fresh._enqueue(message(1))
    with pytest.raises(RuntimeError, match="^in-memory input binding is not started$"):
        fresh._require_policy()
    start(fresh)
    assert fresh._require_policy() == policy()
    with pytest.raises(RuntimeError, match="^in-memory input binding is already started$"):
        start(fresh)
    fresh.close()
    with pytest.raises(RuntimeError, match="^in-memory input binding is already started$"):
        start(fresh)

    # Closed before its first start: registers, but ignores every message.
    early = make()
    early.close()
    start(early)
    stream.output_binding().publish(message(1))
    early.close()
    assert early.dropped_count == 0 and received == []
    if kind == "polled":
        assert early.try_receive() is None
    assert stream._polled_inputs == () and stream._callback_inputs == ()


# ---- callback input ----


def test_callback_drops_oldest_while_the_receiver_is_busy():
    stream = InMemoryStream()
    callback = stream.callback_input_binding()
    received = Collector(block_on=0)
    callback.start(received, policy(3))
    output = stream.output_binding()
    output.publish(message(0))
    assert received.busy.wait(30)
    for sequence in range(1, 6):
        output.publish(message(sequence))
    assert callback.dropped_count == 2
    received.release.set()
    received.wait_for(4)
    callback.close()
    assert received.sequences == [0, 3, 4, 5]


def test_callback_close_delivers_what_is_buffered():
    stream = InMemoryStream()
    callback = stream.callback_input_binding()
    received = Collector(block_on=0)
    callback.start(received, policy())
    output = stream.output_binding()
    output.publish(message(0))
    assert received.busy.wait(30)
    for sequence in range(1, 4):
        output.publish(message(sequence))
    closing = threading.Thread(target=callback.close)
    closing.start()
    while not callback._closed:
        pass
    output.publish(message(4))  # after the close: neither delivered nor counted
    received.release.set()
    closing.join()
    assert received.sequences == [0, 1, 2, 3] and callback.dropped_count == 0


def test_failing_receiver_ends_delivery_and_is_reported(excepthook):
    stream = InMemoryStream()
    callback = stream.callback_input_binding()
    error = ValueError("bad message")
    delivered = []

    def receiver(m):
        delivered.append(m.sequence)
        raise error

    callback.start(receiver, policy(2))
    output = stream.output_binding()
    output.publish(message(1))
    assert excepthook.done.wait(30)
    report = excepthook[0]
    assert report.exc_value is error
    assert report.thread.name == "in-memory-input-callback" and report.thread.daemon
    for sequence in range(2, 7):
        output.publish(message(sequence))
    # Nothing delivers any more: nothing is kept or counted, though it stays registered until closed.
    assert callback.dropped_count == 0
    assert stream._callback_inputs == (callback,)
    callback.close()  # the thread has ended: returns at once
    assert delivered == [1]


def test_a_failing_receiver_lets_go_of_what_was_buffered(excepthook):
    stream = InMemoryStream()
    callback = stream.callback_input_binding()
    receiver = Collector(block_on=0)
    failing = []

    def fail_after_block(m):
        receiver(m)
        failing.append(m)
        raise ValueError("bad message")

    callback.start(fail_after_block, policy(4))
    output = stream.output_binding()
    output.publish(message(0))
    assert receiver.busy.wait(30)
    queued = message(1)
    unheld = sys.getrefcount(queued)
    output.publish(queued)
    assert sys.getrefcount(queued) == unheld + 1  # the buffer holds it
    receiver.release.set()
    assert excepthook.done.wait(30)
    assert sys.getrefcount(queued) == unheld
    callback.close()
    assert [m.sequence for m in failing] == [0]


def test_close_from_within_the_receiver_raises_instead_of_waiting():
    stream = InMemoryStream()
    callback = stream.callback_input_binding()
    outcome = []
    done = threading.Event()

    def receiver(m):
        try:
            callback.close()
        except RuntimeError as e:
            outcome.append(str(e))
        done.set()

    callback.start(receiver, policy())
    stream.output_binding().publish(message(1))
    assert done.wait(30)
    assert outcome == ["cannot join current thread"]
    assert callback._closed and stream._callback_inputs == ()
    callback.close()


# ---- ports over in-memory bindings ----


def dispatch(callback, item):
    return callback(item)


def test_ports_exchange_messages_through_a_stream():
    stream = InMemoryStream()
    out = StreamOutputPort("out", X)
    polled = PolledInputPort("polled", X, capacity=2, overflow=DROP)
    received = Collector()
    callback = CallbackInputPort("cb", X, capacity=4, overflow=DROP, callback=received, dispatcher=dispatch)
    output = stream.output_binding()
    out.bind(output)
    polled.bind(stream.polled_input_binding())
    callback.bind(stream.callback_input_binding())
    for value in range(3):
        out.publish(timestamp_ns=value, payload={"x": value})
    received.wait_for(3)
    assert [m.payload["x"] for m in received.items] == [0, 1, 2]
    assert polled.dropped_count == 1
    assert polled.poll_next().payload == {"x": 1}

    # A stopped producer keeps its closed binding: every publish through it fails and numbers nothing.
    out.unbind()
    out.bind(output)
    with pytest.raises(RuntimeError, match="^in-memory output binding is closed$"):
        out.publish(timestamp_ns=9, payload={"x": 9})
    out.unbind()
    out.bind(stream.output_binding())
    assert out.publish(timestamp_ns=9, payload={"x": 9}).sequence == 3
    callback.unbind()
    polled.unbind()


def test_a_dispatcher_calls_the_callback_the_port_owns():
    stream = InMemoryStream()
    received = Collector()
    handed = []

    def run(callback, item):
        handed.append(callback)
        return callback(item)

    before = sys.getrefcount(received)
    port = CallbackInputPort("cb", X, capacity=4, overflow=DROP, callback=received, dispatcher=run)
    assert sys.getrefcount(received) - before == 1  # one owner: the dispatcher keeps no copy
    port.bind(stream.callback_input_binding())
    stream.output_binding().publish(message(1))
    received.wait_for(1)
    port.unbind()
    assert len(handed) == 1 and handed[0] is received


def test_callback_port_contract_failure_ends_its_delivery(excepthook):
    stream = InMemoryStream()
    received = Collector()
    callback = CallbackInputPort("cb", X, capacity=4, overflow=DROP, callback=received, dispatcher=dispatch)
    callback.bind(stream.callback_input_binding())
    output = stream.output_binding()
    output.publish(message(1, y=1))  # no "x"
    assert excepthook.done.wait(30)
    assert isinstance(excepthook[0].exc_value, PayloadValidationError)
    output.publish(message(2))
    callback.unbind()
    assert received.items == []


def test_request_ports_through_a_channel():
    channel = InMemoryRequest()
    threads = []

    def handler(payload):
        threads.append(threading.current_thread().name)
        return {"x": payload["x"] * 2}

    server = RequestServerPort("serve", X, X, handler=handler, dispatcher=dispatch)
    client = RequestClientPort("ask", X, X)
    server.bind(channel.server_binding())
    client.bind(channel.client_binding())
    assert client.request({"x": 21}, timeout_s=5.0) == {"x": 42}
    assert threads == ["in-memory-request"]
    server.unbind()
    with pytest.raises(RuntimeError, match="^in-memory request server is not bound$"):
        client.request({"x": 1})
    client.unbind()


def test_a_request_dispatcher_calls_the_handler_the_port_owns():
    channel = InMemoryRequest()
    handed = []

    def handler(payload):
        return {"x": payload["x"] + 1}

    def run(function, payload):
        handed.append(function)
        return function(payload)

    before = sys.getrefcount(handler)
    server = RequestServerPort("serve", X, X, handler=handler, dispatcher=run)
    assert sys.getrefcount(handler) - before == 1  # one owner: the dispatcher keeps no copy
    client = RequestClientPort("ask", X, X)
    server.bind(channel.server_binding())
    client.bind(channel.client_binding())
    assert client.request({"x": 1}, timeout_s=5.0) == {"x": 2}
    client.unbind()
    server.unbind()
    assert len(handed) == 1 and handed[0] is handler


# ---- request channel ----


def test_server_registration():
    channel = InMemoryRequest()
    client = channel.client_binding()
    with pytest.raises(RuntimeError, match="^in-memory request server is not bound$"):
        client.request({"x": 1})
    first = channel.server_binding()
    first.start(lambda p: {"first": p["x"]})
    with pytest.raises(RuntimeError, match="^in-memory request server is already started$"):
        first.start(lambda p: p)
    refused = InMemoryRequestServerBinding(channel)
    with pytest.raises(RuntimeError, match="^in-memory request server is already bound$"):
        refused.start(lambda p: {"refused": 1})
    assert client.request({"x": 2}) == {"first": 2}
    first.close()
    with pytest.raises(RuntimeError, match="^in-memory request server is already started$"):
        refused.start(lambda p: p)  # must be closed before it can start
    refused.close()
    refused.start(lambda p: {"refused": p["x"]})
    assert channel._server is refused
    assert client.request({"x": 3}) == {"refused": 3}
    refused.close()
    first.start(lambda p: {"again": p["x"]})
    assert client.request({"x": 4}) == {"again": 4}
    first.close()
    with pytest.raises(RuntimeError, match="^in-memory request server is not started$"):
        first._request({})


def test_payloads_and_errors_cross_as_themselves():
    channel = InMemoryRequest()
    server = channel.server_binding()
    seen = []
    reply = {"ok": True}
    error = ValueError("no such pose")

    def receiver(payload):
        seen.append(payload)
        if payload.get("fail"):
            raise error
        return reply

    server.start(receiver)
    client = InMemoryRequestClientBinding(channel)
    request = {"x": 1}
    assert client.request(request, 5.0) is reply
    assert seen[0] is request
    with pytest.raises(ValueError) as excinfo:
        client.request({"fail": True})
    assert excinfo.value is error
    server.close()


def test_closed_client_refuses_but_a_waiting_request_completes():
    channel = InMemoryRequest()
    entered, release = threading.Event(), threading.Event()

    def receiver(payload):
        entered.set()
        release.wait()
        return payload

    channel.server_binding().start(receiver)
    client = channel.client_binding()
    result = []
    waiter = threading.Thread(target=lambda: result.append(client.request({"x": 7})))
    waiter.start()
    assert entered.wait(30)
    client.close()
    client.close()
    with pytest.raises(RuntimeError, match="^in-memory request client is closed$"):
        client.request({"x": 1})
    release.set()
    waiter.join()
    assert result == [{"x": 7}]


def test_time_out_leaves_the_handler_running():
    channel = InMemoryRequest()
    release, finished = threading.Event(), threading.Event()

    def receiver(payload):
        if payload["x"] == 1:
            release.wait()
            finished.set()
        return payload

    channel.server_binding().start(receiver)
    client = channel.client_binding()
    with pytest.raises(TimeoutError, match="^in-memory request timed out$"):
        client.request({"x": 1}, 0.05)
    assert client.request({"x": 2}) == {"x": 2}
    release.set()
    assert finished.wait(30)


def test_timed_out_requests_do_not_pile_up_threads():
    channel = InMemoryRequest()
    release = threading.Event()
    channel.server_binding().start(lambda p: release.wait() and p)
    client = channel.client_binding()
    limit = InMemoryRequest._max_workers
    for _ in range(limit + 8):
        with pytest.raises(TimeoutError):
            client.request({"x": 1}, 0.001)
    assert channel._running_workers == limit
    assert sum(t.name == "in-memory-request" for t in threading.enumerate()) <= limit
    release.set()
    assert client.request({"x": 2}) == {"x": 2}


def test_concurrent_requests_run_on_their_own_threads():
    channel = InMemoryRequest()
    both = threading.Barrier(2, timeout=30)
    names = []

    def receiver(payload):
        names.append(threading.current_thread())
        both.wait()  # both are inside at once
        return payload

    channel.server_binding().start(receiver)
    client = channel.client_binding()
    results = {}
    callers = [threading.Thread(target=lambda i=i: results.setdefault(i, client.request({"x": i}))) for i in (1, 2)]
    for t in callers:
        t.start()
    for t in callers:
        t.join()
    assert results == {1: {"x": 1}, 2: {"x": 2}}
    assert len(set(names)) == 2 and {t.name for t in names} == {"in-memory-request"}
    assert all(t.daemon for t in names)


def test_interrupted_handler_is_not_taken_for_a_reply(excepthook):
    channel = InMemoryRequest()
    stop = SystemExit(3)

    def receiver(payload):
        raise stop

    channel.server_binding().start(receiver)
    with pytest.raises(RuntimeError, match="^in-memory request was interrupted$"):
        channel.client_binding().request({"x": 1}, 30.0)
    assert excepthook.done.wait(30)  # the interruption ends the worker thread
    assert excepthook[0].exc_value is stop


@pytest.mark.parametrize("timeout", ["soon", object()])
def test_client_refuses_a_time_out_that_is_no_number(timeout):
    channel = InMemoryRequest()
    with pytest.raises(TypeError):
        channel.client_binding().request({}, timeout)


def test_bindings_need_their_parent():
    for cls in (InMemoryStreamOutputBinding, InMemoryPolledInputBinding, InMemoryCallbackInputBinding):
        with pytest.raises(TypeError):
            cls(InMemoryRequest())
    for cls in (InMemoryRequestClientBinding, InMemoryRequestServerBinding):
        with pytest.raises(TypeError):
            cls(InMemoryStream())


def test_stub_names_exist_at_runtime():
    import ast
    import pathlib

    stub = pathlib.Path(testing.__file__).parent / "_vorn" / "testing.pyi"
    tree = ast.parse(stub.read_text())
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            cls = getattr(testing, node.name)
            for member in node.body:
                if isinstance(member, ast.FunctionDef):
                    assert hasattr(cls, member.name), f"{node.name}.{member.name}"
        elif isinstance(node, ast.FunctionDef):
            assert hasattr(testing, node.name), node.name


# ---- Nodes driven by their runtimes over in-memory bindings ----


def node_runtime(node):
    from vorn_node import NodeRuntime

    runtime = NodeRuntime(node)
    runtime.configure({})
    return runtime


@pytest.fixture
def graph():
    """A producer, a callback consumer, a polled consumer, a server and a client Node."""
    from vorn_node import EmptyConfig, Node

    class Graph:
        pass

    g = Graph()
    g.stream, g.channel = InMemoryStream(), InMemoryRequest()
    g.received = Collector()
    g.release = threading.Event()
    g.release.set()

    def handler(payload):
        g.release.wait()
        return {"x": payload["x"] + 1}

    producer, consumer, poller = Node(config_type=EmptyConfig), Node(config_type=EmptyConfig), Node(config_type=EmptyConfig)
    g.out = producer.declare_stream_output("out", payload_contract=X)
    consumer.declare_callback_input("cb", payload_contract=X, capacity=16, overflow=DROP, callback=g.received)
    consumer.declare_request_server("serve", request=X, response=X, handler=handler)
    g.polled = poller.declare_polled_input("polled", payload_contract=X, capacity=2, overflow=DROP)
    g.ask = poller.declare_request_client("ask", request=X, response=X)
    g.producer, g.consumer, g.poller = (node_runtime(n) for n in (producer, consumer, poller))
    g.output_binding = g.stream.output_binding()
    g.server_binding = g.channel.server_binding()
    g.consumer.start({"cb": g.stream.callback_input_binding(), "serve": g.server_binding})
    g.poller.start({"polled": g.stream.polled_input_binding(), "ask": g.channel.client_binding()})
    g.producer.start({"out": g.output_binding})
    yield g
    g.release.set()
    for runtime in (g.producer, g.consumer, g.poller):
        runtime.shutdown()


def test_nodes_exchange_messages_and_requests(graph):
    for value in range(5):
        graph.out.publish(timestamp_ns=value, payload={"x": value})
    graph.received.wait_for(5)
    assert [m.payload["x"] for m in graph.received.items] == list(range(5))
    assert graph.received.threads == {"in-memory-input-callback"}
    assert [graph.polled.poll_next().payload["x"] for _ in range(2)] == [3, 4]
    assert graph.polled.poll_next() is None and graph.polled.dropped_count == 3
    assert graph.ask.request({"x": 41}, timeout_s=30.0) == {"x": 42}

    graph.release.clear()  # a handler slower than the caller's limit
    with pytest.raises(TimeoutError, match="^in-memory request timed out$"):
        graph.ask.request({"x": 1}, timeout_s=0.05)
    graph.release.set()
    assert graph.ask.request({"x": 2}, timeout_s=30.0) == {"x": 3}


def test_a_stopped_producer_needs_a_new_output_binding(graph):
    graph.producer.stop()
    assert graph.output_binding._closed
    graph.producer.configure({})
    graph.producer.start({"out": graph.output_binding})
    with pytest.raises(RuntimeError, match="^in-memory output binding is closed$"):
        graph.out.publish(timestamp_ns=1, payload={"x": 1})
    graph.producer.stop()
    graph.producer.configure({})
    graph.producer.start({"out": graph.stream.output_binding()})
    assert graph.out.publish(timestamp_ns=2, payload={"x": 2}).sequence == 0
    graph.received.wait_for(1)


def test_a_stopped_client_needs_a_new_binding_a_server_may_serve_again(graph):
    client = graph.ask._binding
    graph.poller.stop()
    graph.consumer.stop()
    graph.consumer.configure({})
    graph.consumer.start({"cb": graph.stream.callback_input_binding(), "serve": graph.server_binding})
    graph.poller.configure({})
    graph.poller.start({"polled": graph.stream.polled_input_binding(), "ask": client})
    with pytest.raises(RuntimeError, match="^in-memory request client is closed$"):
        graph.ask.request({"x": 1})
    graph.poller.stop()
    graph.poller.configure({})
    graph.poller.start({"polled": graph.stream.polled_input_binding(), "ask": graph.channel.client_binding()})
    assert graph.ask.request({"x": 1}, timeout_s=30.0) == {"x": 2}


def test_a_failing_callback_ends_its_delivery_without_a_fault(excepthook):
    from vorn_node import EmptyConfig, LifecycleState, Node

    error = KeyError("lost")

    def callback(message):
        raise error

    node = Node(config_type=EmptyConfig)
    port = node.declare_callback_input("cb", payload_contract=X, capacity=2, overflow=DROP, callback=callback)
    runtime = node_runtime(node)
    stream = InMemoryStream()
    runtime.start({"cb": stream.callback_input_binding()})
    output = stream.output_binding()
    output.publish(message(1))
    assert excepthook.done.wait(30)
    assert excepthook[0].exc_value is error
    for sequence in range(2, 6):
        output.publish(message(sequence))
    assert port.dropped_count == 0  # an input that delivers nothing more takes nothing more
    status = runtime.status
    assert status.lifecycle is LifecycleState.ACTIVE and status.fault is None
    runtime.stop()


def test_stopping_a_node_from_its_own_callback_raises_instead_of_deadlocking():
    from vorn_node import EmptyConfig, LifecycleState, Node, NodeOperationError

    outcome = []
    done = threading.Event()

    def callback(message):
        try:
            runtime.stop()
        except NodeOperationError as e:
            outcome.append(str(e))
        done.set()

    node = Node(config_type=EmptyConfig)
    node.declare_callback_input("cb", payload_contract=X, capacity=2, overflow=DROP, callback=callback)
    runtime = node_runtime(node)
    stream = InMemoryStream()
    runtime.start({"cb": stream.callback_input_binding()})
    stream.output_binding().publish(message(1))
    assert done.wait(30)
    assert len(outcome) == 1 and "cannot join current thread" in outcome[0]
    status = runtime.status
    assert status.lifecycle is LifecycleState.FAULT
    assert (status.fault.code, status.fault.message) == ("port_cleanup_failed", "stop: cannot join current thread")
    assert stream._callback_inputs == ()  # unregistered and closed nonetheless


def test_a_refused_binding_map_closes_the_in_memory_bindings():
    from vorn_node import EmptyConfig, Node, NodeConfigurationError

    node = Node(config_type=EmptyConfig)
    node.declare_stream_output("out", payload_contract=X)
    node.declare_polled_input("polled", payload_contract=X, capacity=1, overflow=DROP)
    runtime = node_runtime(node)
    stream = InMemoryStream()
    output = stream.output_binding()
    with pytest.raises(NodeConfigurationError, match="missing_consumers=\\['polled'\\]"):
        runtime.start({"out": output})
    assert output._closed
