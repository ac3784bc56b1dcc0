"""Native sessions and sessions of the `zenoh` package talk to each other across processes.

The parent holds one side (kit bindings over a package session, or plain `zenoh`), a child process
the other side over a native session; they meet on a loopback endpoint the parent listens on.
"""

import functools
import json
import subprocess
import sys
import textwrap
import time

import pytest
import zenoh

from vorn_node import codec
from vorn_node import zenoh as vz
from vorn_node.contract import TransportMode
from vorn_node.message import ImageValue, MediaBuffer, Message
from vorn_node.transport import OverflowPolicy, ReceiveBufferPolicy

from support import loopback_endpoint, peer_config, until

NET = TransportMode.ZENOH_NETWORK
SHM = TransportMode.ZENOH_SHARED_MEMORY
POLICY = ReceiveBufferPolicy(16, OverflowPolicy.DROP_OLDEST)
WAIT = 10.0

_CHILD_PRELUDE = """
import json, sys, time
import zenoh
from vorn_node import codec
from vorn_node import zenoh as vz
from vorn_node.message import ImageValue, MediaBuffer, Message
from vorn_node.transport import OverflowPolicy, ReceiveBufferPolicy

def say(**fields):
    print(json.dumps(fields), flush=True)

def config(endpoint, shm=False):
    c = zenoh.Config()
    c.insert_json5("mode", '"peer"')
    c.insert_json5("scouting/multicast/enabled", "false")
    c.insert_json5("connect/endpoints", json.dumps([endpoint]))
    if not shm:
        c.insert_json5("transport/shared_memory/transport_optimization/enabled", "false")
    return c

endpoint, key = sys.argv[1], sys.argv[2]
session = vz.open_native_session(config(endpoint))
"""


def _config(listen, shm=False):
    return peer_config(listen=listen, shm_optimization=shm)


_until = functools.partial(until, timeout=WAIT)


class Child:
    """A Python child process running `body` after the prelude; it speaks in JSON lines."""

    def __init__(self, body, endpoint, key):
        self.process = subprocess.Popen(
            [sys.executable, "-c", _CHILD_PRELUDE + textwrap.dedent(body), endpoint, key],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def read(self):
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError("child ended: " + self.process.stderr.read())
        return json.loads(line)

    def tell(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def finish(self):
        out, err = self.process.communicate(timeout=WAIT)  # closes the child's input
        assert self.process.returncode == 0, err
        return [json.loads(line) for line in out.splitlines() if line]


@pytest.fixture
def listener():
    endpoint = loopback_endpoint()
    session = zenoh.open(_config(endpoint))
    yield session, endpoint
    session.close()


_keys = iter(range(1_000_000))


@pytest.fixture
def key():
    return f"vorn/interop/k{next(_keys)}"


def _wait_subscriber(session, key):
    probe = session.declare_publisher(key)
    try:
        _until(lambda: probe.matching_status.matching)
    finally:
        probe.undeclare()


def test_native_publisher_reaches_a_plain_zenoh_subscriber(listener, key):
    session, endpoint = listener
    got = []
    sub = session.declare_subscriber(key, lambda s: got.append((str(s.encoding), s.attachment, s.payload.to_bytes())))
    child = Child("""
        out = vz.ZenohStreamOutputBinding(session, key, mode="zenoh_network")
        say(ready=True)
        sys.stdin.readline()
        for i in range(5):
            out.publish(Message(7, i, {"x": float(i), "name": "n%d" % i}))
        say(sent=5)
        sys.stdin.readline()
        out.close()
        session.close()
    """, endpoint, key)
    assert child.read() == {"ready": True}
    time.sleep(0.3)  # the child's publisher learns of this subscriber
    child.tell("go")
    assert child.read() == {"sent": 5}
    _until(lambda: len(got) == 5)
    child.finish()
    sub.undeclare()
    assert {(e, a) for e, a, _ in got} == {("application/protobuf", None)}
    messages = [codec.decode_message(p) for _, _, p in got]
    assert [(m.sequence, m.payload["x"], m.payload["name"]) for m in messages] == [
        (i, float(i), f"n{i}") for i in range(5)]


def test_plain_zenoh_publisher_reaches_a_native_input(listener, key):
    session, endpoint = listener
    child = Child("""
        got = []
        binding = vz.ZenohCallbackInputBinding(session, key, print, mode="zenoh_network")
        binding.start(lambda m: got.append(m), ReceiveBufferPolicy(16, OverflowPolicy.DROP_OLDEST))
        say(ready=True)
        deadline = time.monotonic() + 10
        while len(got) < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        binding.close()
        say(got=[[m.sequence, m.payload["x"]] for m in got])
        session.close()
    """, endpoint, key)
    assert child.read() == {"ready": True}
    _wait_subscriber(session, key)
    publisher = session.declare_publisher(key, encoding=zenoh.Encoding.APPLICATION_PROTOBUF)
    time.sleep(0.1)
    for i in range(3):
        publisher.put(codec.encode_message(Message(1, i, {"x": i})))
    assert child.read() == {"got": [[0, 0], [1, 1], [2, 2]]}
    child.finish()
    publisher.undeclare()


def _image(size=64 * 1024):
    return ImageValue("mono8", size // 256, 256, MediaBuffer.from_bytes(bytes(range(256)) * (size // 256)))


@pytest.mark.parametrize("loaned", [False, True], ids=["copied", "loaned"])
def test_shared_memory_from_native_to_package(key, loaned):
    endpoint = loopback_endpoint()
    session = zenoh.open(_config(endpoint, shm=True))
    try:
        polled = vz.ZenohPolledInputBinding(session, key, mode=SHM)
        polled.start(POLICY)
        child = Child("""
            out = vz.ZenohStreamOutputBinding(session, key, mode="zenoh_shared_memory",
                                              shared_memory_pool_size_bytes=1 << 20)
            time.sleep(0.3)
            data = bytes(range(256)) * 256
            if LOANED:  # written into the pool, sent without a copy
                loan = out.loan_buffer(len(data))
                loan[:] = data
                data = loan
            image = ImageValue("mono8", 256, 256, MediaBuffer.from_bytes(data))
            out.publish(Message(0, 3, {"img": image}))
            say(sent=True)
            sys.stdin.readline()
            out.close()
            session.close()
        """.replace("LOANED", str(loaned)), endpoint, key)
        assert child.read() == {"sent": True}
        box = []
        _until(lambda: box.append(polled.try_receive()) or box[-1] is not None)
        received = box[-1]
        child.tell("done")
        child.finish()
        assert received.payload["img"].data.to_bytes() == _image().data.to_bytes()
        polled.close()
    finally:
        session.close()


def test_shared_memory_from_package_to_native(key):
    endpoint = loopback_endpoint()
    session = zenoh.open(_config(endpoint, shm=True))
    try:
        child = Child("""
            session.close()
            session = vz.open_native_session(config(endpoint, shm=True))
            samples = vz.ZenohShmPolledSubscriber(session, key)
            samples.start(4)
            say(ready=True)
            deadline = time.monotonic() + 10
            sample = None
            while sample is None and time.monotonic() < deadline:
                sample = samples.try_receive_sample()
                time.sleep(0.005)
            payload = sample.payload
            view = memoryview(payload)
            say(shm=payload.is_shm, size=len(view), head=list(view[:4]))
            samples.close()
            session.close()
        """, endpoint, key)
        assert child.read() == {"ready": True}
        _wait_subscriber(session, key)
        out = vz.ZenohStreamOutputBinding(session, key, mode=SHM, shared_memory_pool_size_bytes=1 << 20)
        time.sleep(0.2)
        out.publish(Message(0, 3, {"img": _image()}))
        report = child.read()
        child.finish()
        out.close()
        assert report["shm"] is True
        assert report["size"] == 64 * 1024 and report["head"] == [0, 1, 2, 3]
    finally:
        session.close()


_NODE_CHILD = """
import sys, threading, time
from vorn_node import EmptyConfig, FieldContract, Node, NodeConnectionConfig, PayloadContract, ValueKind

endpoint = sys.argv[1]
active = threading.Event()
node = Node(config_type=EmptyConfig, on_start=active.set, on_stop=active.clear)
out = node.declare_stream_output("count", payload_contract=PayloadContract(
    fields={"value": FieldContract(kind=ValueKind.SCALAR)}))


def publish():
    value = 0
    while node.is_running:
        if active.is_set():
            try:
                out.publish(timestamp_ns=time.monotonic_ns(), payload={"value": value})
                value += 1
            except Exception as error:  # unbound between the check and the call
                print("publish:", repr(error), file=sys.stderr, flush=True)
        time.sleep(0.01)


node.start(node_id="interop_counter", connection=NodeConnectionConfig(vorn_endpoint=endpoint, status_period_ms=100))
threading.Thread(target=publish, daemon=True).start()
try:
    while node.is_running:
        node.process_control(timeout_s=0.05)
finally:
    node.close()
print("session:", type(node._host._session).__name__ if hasattr(node, "_host") else "?", flush=True)
"""


def test_hosted_node_in_another_process_driven_over_the_package(listener):
    from vorn_node.control import PortBindingSpec
    from vorn_node.routing import REGISTRATION_KEY_PREFIX, node_key_prefix
    from vorn_node.zenoh_control import ZenohNodeControlClient, ZenohNodeRegistrationServer

    session, endpoint = listener
    registered = []
    server = ZenohNodeRegistrationServer(session, REGISTRATION_KEY_PREFIX, lambda r: registered.append(r.node_id),
                                         capacity=4)
    server.start()
    got = []
    data = vz.ZenohCallbackInputBinding(session, "vorn/interop/count", print, mode=NET)
    data.start(lambda m: got.append(m.payload["value"]), POLICY)
    child = subprocess.Popen([sys.executable, "-c", _NODE_CHILD, endpoint], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    client = ZenohNodeControlClient(session, node_key_prefix("interop_counter"))
    try:
        _until(lambda: "interop_counter" in registered)
        assert list(client.describe(timeout_s=5).port_contracts) == ["count"]
        client.configure({}, timeout_s=5)
        spec = PortBindingSpec(transport=NET, endpoint="vorn/interop/count", selection_reason="interop test")
        client.start({"count": spec}, timeout_s=5)
        try:
            _until(lambda: len(got) >= 5)
        except AssertionError:
            child.kill()
            raise AssertionError(child.communicate()[1]) from None
        client.stop(timeout_s=5)
        client.shutdown(timeout_s=5)
        out, err = child.communicate(timeout=WAIT)
    finally:
        if child.poll() is None:
            child.kill()
        client.close()
        data.close()
        server.close()
    assert child.returncode == 0, err
    assert "Traceback" not in err and "ERROR" not in err, err
    assert got[:5] == list(range(5))
    assert "session: NativeSession" in out  # the Node's own session is native
