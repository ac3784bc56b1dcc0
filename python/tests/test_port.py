import threading
import time

import pytest

from vorn_node import (
    CallbackInputPort,
    FieldContract,
    Message,
    OverflowPolicy,
    PayloadContract,
    PayloadValidationError,
    PolledInputPort,
    PortError,
    PortNotBoundError,
    ReceivedMessage,
    RequestClientPort,
    RequestServerPort,
    StreamOutputPort,
    AudioValue,
    ImageValue,
    MediaBuffer,
    TensorValue,
    TransportMode,
    ValueKind,
)
from vorn_node import port as port_unit
from vorn_node.transport import ReceiveBufferPolicy, unconnected_provider_binding
from vorn_node.contract import PortDirection

DROP = OverflowPolicy.DROP_OLDEST


def contract(**kinds):
    return PayloadContract(fields={name: FieldContract(kind=kind) for name, kind in kinds.items()})


X = contract(x=ValueKind.SCALAR)


# ---- duck-typed bindings: no base class, only the operations ----


class Output:
    def __init__(self):
        self.messages = []
        self.closed = 0
        self.error = None

    def publish(self, message):
        if self.error is not None:
            raise self.error
        self.messages.append(message)

    def close(self):
        self.closed += 1


class Polled:
    def __init__(self, *messages):
        self.queue = list(messages)
        self.started = []
        self.closed = 0
        self.dropped_count = 0

    def start(self, policy):
        self.started.append(policy)

    def try_receive(self):
        return self.queue.pop(0) if self.queue else None

    def close(self):
        self.closed += 1


class Callback:
    dropped_count = 2

    def __init__(self, error=None):
        self.error = error
        self.started = []
        self.closed = 0

    def start(self, receiver, policy):
        self.started.append((receiver, policy))
        if self.error is not None:
            raise self.error

    def close(self):
        self.closed += 1


class Client:
    def __init__(self, reply=None):
        self.calls = []
        self.reply = reply

    def request(self, payload, timeout_s=None):
        self.calls.append((payload, timeout_s))
        return self.reply if self.reply is not None else dict(payload)

    def close(self):
        pass


def message(sequence, **payload):
    return Message(timestamp_ns=sequence * 10, sequence=sequence, payload=payload)


def polled(capacity=3):
    return PolledInputPort("scan", X, capacity=capacity, overflow=DROP)


def run(callback, item):
    return callback(item)


# ---- construction ----


@pytest.mark.parametrize(
    "build, error, text",
    [
        (lambda: StreamOutputPort("Bad", X), ValueError, "port_name must use lowercase snake case"),
        (lambda: PolledInputPort("Bad", X, capacity=0, overflow="x"), ValueError,
         "port_name must use lowercase snake case"),
        (lambda: PolledInputPort("ok", X, capacity=0, overflow=DROP), ValueError,
         "input buffer capacity must be at least 1"),
        (lambda: PolledInputPort("ok", X, capacity=1, overflow="drop_oldest"), ValueError,
         "stream input only supports DROP_OLDEST overflow"),
        (lambda: StreamOutputPort("Bad", None), ValueError, None),  # the contract's rule comes first
    ],
)
def test_construction_checks_in_order(build, error, text):
    with pytest.raises(error) as excinfo:
        build()
    if text is not None:
        assert str(excinfo.value) == text
    else:
        assert "stream contract requires payload" in str(excinfo.value)


def test_ports_build_their_contracts():
    output = StreamOutputPort("out", X, transport=TransportMode.ZENOH_NETWORK)
    assert output.name == "out"
    assert output.contract.direction is PortDirection.OUTPUT
    assert output.contract.payload == X
    assert output.contract.transport is TransportMode.ZENOH_NETWORK
    port = polled(5)
    assert (port.capacity, port.overflow) == (5, DROP)
    assert port._receive_policy == ReceiveBufferPolicy(5, DROP)
    client = RequestClientPort("plan", X, contract())
    assert client.contract.direction is PortDirection.REQUEST_CLIENT
    assert client.contract.response == contract()


# ---- base rules ----


def test_bind_unbind_and_contract_replacement():
    port = StreamOutputPort("camera", X)
    first, second = Output(), Output()
    port.bind(first)
    with pytest.raises(PortError, match=r"^port 'camera' is already bound$"):
        port.bind(second)
    assert port._binding is first
    assert second.closed == 0
    with pytest.raises(PortError, match=r"^cannot change contract while port 'camera' is bound$"):
        port.set_payload_contract(contract())
    assert port.contract.payload == X
    port.unbind()
    port.unbind()
    assert first.closed == 1
    port.set_payload_contract(contract(y=ValueKind.STRING))
    assert port.contract.payload == contract(y=ValueKind.STRING)
    assert port.contract.direction is PortDirection.OUTPUT


def test_unbind_whose_close_fails_leaves_the_port_unbound():
    class Failing(Output):
        def close(self):
            raise OSError("close failed")

    port = StreamOutputPort("out", X)
    port.bind(Failing())
    with pytest.raises(OSError, match="close failed"):
        port.unbind()
    port.bind(Output())


def test_plain_port_only_closes_its_binding():
    from vorn_node.port import Port

    plain = Port("plain", StreamOutputPort("x", X).contract)
    binding = Output()
    plain.bind(binding)
    assert plain._binding is binding
    plain.unbind()
    assert binding.closed == 1 and plain._binding is None


def test_engine_bindings_keep_their_object():
    port = StreamOutputPort("out", X)
    binding = unconnected_provider_binding(PortDirection.OUTPUT)
    port.bind(binding)
    assert port._binding is binding


def test_bind_stores_any_object_and_fails_on_first_use():
    port = StreamOutputPort("out", X)
    port.bind(object())
    with pytest.raises(AttributeError):
        port.publish(timestamp_ns=0, payload={"x": 1})
    assert port._next_sequence == 0


@pytest.mark.parametrize("make", [
    lambda: (polled(), Polled),
    lambda: (CallbackInputPort("cam", X, capacity=1, overflow=DROP, callback=print, dispatcher=run), Callback),
])
def test_failed_start_is_rolled_back_for_any_exception(make):
    port, kind = make()
    interrupt = KeyboardInterrupt()

    class Failing(kind):
        def start(self, *args):
            raise interrupt

    binding = Failing()
    with pytest.raises(KeyboardInterrupt) as excinfo:
        port.bind(binding)
    assert excinfo.value is interrupt
    assert binding.closed == 1
    assert port._binding is None
    port.bind(kind())


def test_failed_close_in_rollback_replaces_the_start_error():
    class Failing(Polled):
        def start(self, policy):
            raise ValueError("start failed")

        def close(self):
            raise OSError("close failed")

    port = polled()
    with pytest.raises(OSError, match="close failed"):
        port.bind(Failing())
    assert port._binding is None


# ---- stream input ----


def test_polled_port_polls_and_remembers():
    port = polled(5)
    with pytest.raises(PortNotBoundError, match=r"^input port 'scan' is not bound$"):
        port.poll_next()
    assert port.dropped_count == 0
    binding = Polled(message(0, x=1), message(1, x=2, extra="kept"), message(2, x=3))
    binding.dropped_count = 7
    port.bind(binding)
    assert binding.started == [ReceiveBufferPolicy(5, DROP)]
    assert port.dropped_count == 7
    before = time.monotonic_ns()
    first = port.poll_next()
    assert before <= first.received_at_ns <= time.monotonic_ns()
    assert isinstance(first, ReceivedMessage)
    assert (first.timestamp_ns, first.sequence, first.payload) == (0, 0, {"x": 1})
    last = port.poll_latest()
    assert last.sequence == 2
    assert port.latest() is last
    assert port.poll_latest() is last
    assert port.poll_next() is None

    port.unbind()
    assert port.dropped_count == 0
    assert port.latest() is last
    port.bind(Polled())
    assert port.poll_latest() is last
    port.unbind()
    port.set_payload_contract(X)
    assert port.latest() is None


def test_polled_port_keeps_undeclared_fields_and_loses_invalid_messages():
    port = polled()
    binding = Polled(message(0, x=1, extra=True), message(1), message(2, x=3))
    port.bind(binding)
    with pytest.raises(PayloadValidationError, match=r"^missing required payload fields: x$"):
        port.poll_latest()
    assert port.latest().payload == {"x": 1, "extra": True}
    assert port.poll_next().sequence == 2


def test_callback_port_delivers_through_its_dispatcher():
    seen = []

    def dispatcher(callback, received):
        seen.append(("dispatch", callback))
        callback(received)

    port = CallbackInputPort("cam", X, capacity=2, overflow=DROP, callback=seen.append, dispatcher=dispatcher)
    binding = Callback()
    port.bind(binding)
    [(receiver, policy)] = binding.started
    assert receiver == port._accept
    assert policy == ReceiveBufferPolicy(2, DROP)
    assert port.dropped_count == 2

    receiver(message(3, x=1.5))
    assert seen[0] == ("dispatch", seen.append)
    assert isinstance(seen[1], ReceivedMessage) and seen[1].sequence == 3
    with pytest.raises(PayloadValidationError):
        receiver(message(4))
    assert len(seen) == 2

    failure = RuntimeError("callback failed")

    def failing(received):
        raise failure

    port = CallbackInputPort("cam", X, capacity=1, overflow=DROP, callback=failing, dispatcher=run)
    with pytest.raises(RuntimeError) as excinfo:
        port._accept(message(0, x=1))
    assert excinfo.value is failure


def test_received_messages_carry_the_delivered_map_itself():
    from vorn_node.testing import InMemoryStream

    def deliveries():
        stream = InMemoryStream()
        polled_port = polled()
        polled_port.bind(stream.polled_input_binding())
        got = []
        callback_port = CallbackInputPort("cam", X, capacity=3, overflow=DROP, callback=got.append, dispatcher=run)
        callback_port.bind(stream.callback_input_binding())
        sent = message(1, x=1, extra="kept")
        stream.output_binding().publish(sent)
        yield "in-memory polled", sent, polled_port.poll_next()
        deadline = time.monotonic() + 5  # the callback binding delivers on its own thread
        while not got and time.monotonic() < deadline:
            time.sleep(0.001)
        yield "in-memory callback", sent, got[0]

        sent = message(2, x=2)
        polled_port = polled()
        polled_port.bind(Polled(sent))
        yield "polled", sent, polled_port.poll_next()
        callback_port = CallbackInputPort("cam", X, capacity=1, overflow=DROP, callback=got.append, dispatcher=run)
        callback_port._accept(sent)
        yield "callback", sent, got[-1]

    for name, sent, received in deliveries():
        assert isinstance(received, ReceivedMessage), name
        assert received.payload is sent.payload, name


def test_in_memory_receivers_get_the_published_message_map_not_the_callers():
    from vorn_node.testing import InMemoryStream

    stream = InMemoryStream()
    sink = polled()
    sink.bind(stream.polled_input_binding())
    source = StreamOutputPort("camera", X)
    source.bind(stream.output_binding())
    payload = {"x": 1}
    sent = source.publish(timestamp_ns=0, payload=payload)
    payload["x"] = 2  # the caller reuses its dict for the next message
    received = sink.poll_next()
    assert received.payload is sent.payload
    assert received.payload is not payload and received.payload == {"x": 1}


def test_an_output_lends_through_its_binding():
    from vorn_node.testing import InMemoryStream

    images = contract(img=ValueKind.IMAGE)
    source = StreamOutputPort("camera", images)
    with pytest.raises(PortNotBoundError, match=r"^output port 'camera' is not bound$"):
        source.loan_buffer(6)
    stream = InMemoryStream()
    sink = PolledInputPort("frames", images, capacity=1, overflow=DROP)
    sink.bind(stream.polled_input_binding())
    source.bind(stream.output_binding())
    loan = source.loan_buffer(6)  # ordinary memory here
    assert bytes(loan) == bytes(6)
    loan[:] = b"abcdef"
    source.publish(timestamp_ns=0, payload={"img": ImageValue("rgb24", 2, 1, MediaBuffer.from_bytes(loan))})
    assert sink.poll_next().payload["img"].data.to_bytes() == b"abcdef"
    with pytest.raises(TypeError, match="^byte_size must be an integer$"):
        source.loan_buffer(1.5)


# ---- stream output ----


def test_output_numbers_only_accepted_messages():
    port = StreamOutputPort("camera", X)
    with pytest.raises(PortNotBoundError, match=r"^output port 'camera' is not bound$"):
        port.publish(timestamp_ns=0, payload={"undeclared": 1})
    binding = Output()
    port.bind(binding)
    payload = {"x": 1}
    sent = port.publish(timestamp_ns=-5, payload=payload)
    assert (sent.timestamp_ns, sent.sequence, sent.payload) == (-5, 0, {"x": 1})
    assert binding.messages[0] is sent
    assert sent.payload is not payload
    payload["x"] = 2
    assert sent.payload == {"x": 1}

    with pytest.raises(PayloadValidationError, match=r"^payload contains undeclared fields: y$"):
        port.publish(timestamp_ns=0, payload={"x": 1, "y": 2})
    failure = ConnectionError("transport down")
    binding.error = failure
    with pytest.raises(ConnectionError) as excinfo:
        port.publish(timestamp_ns=0, payload={"x": 1})
    assert excinfo.value is failure
    binding.error = None
    assert port.publish(timestamp_ns=2**62, payload={"x": 1}).sequence == 1

    port.unbind()
    port.bind(unconnected_provider_binding(PortDirection.OUTPUT))
    assert [port.publish(timestamp_ns=0, payload={"x": i}).sequence for i in range(3)] == [2, 3, 4]


def test_output_publish_takes_every_call_form():
    # by keyword in either order, with names made at run time, through the class and on a subclass all
    # publish; the refusals are pybind11's own texts for the arguments
    class Sub(StreamOutputPort):
        pass

    port, sub = StreamOutputPort("out", X), Sub("out", X)
    binding = Output()
    port.bind(binding)
    sub.bind(binding)
    names = {"".join(["time", "stamp_ns"]): 0, "".join(["pay", "load"]): {"x": 5}}
    for send in (lambda: port.publish(timestamp_ns=0, payload={"x": 1}),
                 lambda: port.publish(payload={"x": 2}, timestamp_ns=0),
                 lambda: port.publish(**names),
                 lambda: StreamOutputPort.publish(port, timestamp_ns=0, payload={"x": 3}),
                 lambda: sub.publish(timestamp_ns=0, payload={"x": 4})):
        send()
    assert [m.payload["x"] for m in binding.messages] == [1, 2, 5, 3, 4]
    incompatible = r"^publish\(\): incompatible function arguments"
    for call in (lambda: port.publish(), lambda: port.publish(0, {"x": 1}),
                 lambda: port.publish(timestamp_ns=0), lambda: port.publish(timestamp_ns=0, payload={}, other=1),
                 lambda: StreamOutputPort.publish(42, timestamp_ns=0, payload={"x": 1})):
        with pytest.raises(TypeError, match=incompatible):
            call()
    with pytest.raises(TypeError, match="^timestamp_ns must be an integer$"):
        port.publish(timestamp_ns="0", payload={"x": 1})


def test_concurrent_publishers_through_a_python_binding_get_distinct_numbers():
    port = StreamOutputPort("out", X)
    binding = Output()
    port.bind(binding)

    def publish():
        for i in range(300):
            port.publish(timestamp_ns=i, payload={"x": i})

    threads = [threading.Thread(target=publish) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(m.sequence for m in binding.messages) == list(range(1200))


def test_unbind_while_publishing_never_calls_a_closed_binding():
    class Watched(Output):
        after_close = 0
        closed_flag = False

        def publish(self, message):
            if self.closed_flag:
                self.after_close += 1

        def close(self):
            self.closed_flag = True

    port = StreamOutputPort("out", X)
    binding = Watched()
    port.bind(binding)
    started = threading.Event()

    def publish():
        started.set()
        try:
            while True:
                port.publish(timestamp_ns=0, payload={"x": 1})
        except PortNotBoundError:
            pass

    threads = [threading.Thread(target=publish) for _ in range(3)]
    for t in threads:
        t.start()
    started.wait()
    port.unbind()
    for t in threads:
        t.join()
    assert binding.closed_flag and binding.after_close == 0


# ---- request ports ----


def test_request_client_checks_in_order_and_passes_objects_through():
    port = RequestClientPort("plan", X, X)
    with pytest.raises(PortNotBoundError, match=r"^request client port 'plan' is not bound$"):
        port.request({"bad": 1}, timeout_s=0)
    reply = {"x": 1, "extra": True}
    binding = Client(reply)
    port.bind(binding)
    for timeout in (0, -1.0, float("nan")):
        with pytest.raises(ValueError, match=r"^request timeout must be positive$"):
            port.request({"bad": 1}, timeout_s=timeout)
    with pytest.raises(PayloadValidationError, match=r"^payload contains undeclared fields: bad$"):
        port.request({"x": 1, "bad": 1})
    assert binding.calls == []

    payload = {"x": 2}
    assert port.request(payload) is reply
    assert port.request(payload, timeout_s=1e-9) is reply
    assert binding.calls[0][0] is payload
    assert [t for _, t in binding.calls] == [None, 1e-9]

    binding.reply = {}
    with pytest.raises(PayloadValidationError, match=r"^missing required payload fields: x$"):
        port.request(payload)

    with pytest.raises(PortError):
        port.set_request_contract(contract())
    port.unbind()
    port.set_request_contract(contract())
    assert port.contract.request == contract() and port.contract.response == X


def test_request_server_serves_through_its_dispatcher():
    handled = []
    replies = {"reply": {"x": 1}}

    def handler(request):
        handled.append(request)
        return replies["reply"]

    def dispatcher(h, request):
        assert h is handler
        return h(request)

    port = RequestServerPort("srv", X, X, handler=handler, dispatcher=dispatcher)
    captured = {}

    class Server:
        def start(self, receiver):
            captured["receiver"] = receiver

        def close(self):
            pass

    port.bind(Server())
    receiver = captured["receiver"]
    assert receiver == port._accept
    request = {"x": 1, "extra": True}
    assert receiver(request) is replies["reply"]
    assert handled[0] is request
    with pytest.raises(PayloadValidationError, match=r"^missing required payload fields: x$"):
        receiver({})
    assert len(handled) == 1
    replies["reply"] = {"x": 1, "y": 2}
    with pytest.raises(PayloadValidationError, match=r"^payload contains undeclared fields: y$"):
        receiver(request)
    assert len(handled) == 2

    failure = LookupError("no plan")

    def failing(request):
        raise failure

    replies["reply"] = None
    port = RequestServerPort("srv", X, X, handler=failing, dispatcher=run)
    with pytest.raises(LookupError) as excinfo:
        port._accept({"x": 1})
    assert excinfo.value is failure
    port.bind(unconnected_provider_binding(PortDirection.REQUEST_SERVER))


# ---- payload checks ----

DEPTH = PayloadContract(fields={"depth": FieldContract(kind=ValueKind.TENSOR, dtype="float32", shape=(None, 3))})


def tensor(dtype, shape):
    return TensorValue(dtype, shape, memoryview(b""))


@pytest.mark.parametrize(
    "payload, produced, consumed",
    [
        ({"depth": tensor("float32", (500, 3))}, None, None),
        ({"depth": tensor("float32", (3,))}, "payload tensor 'depth' has shape (3,), expected (None, 3)", "same"),
        ({"depth": tensor("Float32", (2, 3, 1))}, "payload tensor 'depth' has dtype Float32, expected float32", "same"),
        ({"depth": None}, "payload field 'depth' does not match tensor", "same"),
        ({"depth": tensor("float32", (1, 3)), "b": 1, "a": 2}, "payload contains undeclared fields: a, b", None),
        ({}, "missing required payload fields: depth", "same"),
    ],
)
def test_payload_checks(payload, produced, consumed):
    for check, text in ((port_unit._validate_produced_payload, produced),
                        (port_unit._validate_consumed_payload, produced if consumed == "same" else consumed)):
        if text is None:
            check(DEPTH, payload)
        else:
            with pytest.raises(PayloadValidationError) as excinfo:
                check(DEPTH, payload)
            assert str(excinfo.value) == text


@pytest.mark.parametrize(
    "kind, value, matches",
    [
        (ValueKind.SCALAR, 3, True),
        (ValueKind.SCALAR, 2**80, True),
        (ValueKind.SCALAR, float("inf"), True),
        (ValueKind.SCALAR, True, False),
        (ValueKind.BOOL, 1, False),
        (ValueKind.BOOL, False, True),
        (ValueKind.STRING, "x", True),
        (ValueKind.STRING, None, False),
        (ValueKind.TENSOR, object(), False),
        (ValueKind.TENSOR, TensorValue("float32", (-1,), memoryview(b"")), True),
        (ValueKind.AUDIO, AudioValue("pcm", 1, 1, -1, MediaBuffer.from_bytes(b"")), True),
        (ValueKind.IMAGE, AudioValue("pcm", 1, 1, -1, MediaBuffer.from_bytes(b"")), False),
        ("not a kind", 3, False),
    ],
)
def test_matches_kind(kind, value, matches):
    assert port_unit._matches_kind(kind, value) is matches


# Values with a negative dimension or frame count have no wire form, yet ports still check them by
# their shape: against a dynamic dimension they pass, against a fixed one the shape is reported.
SIGNED = PayloadContract(fields={
    "depth": FieldContract(kind=ValueKind.TENSOR, dtype="float32", shape=(None, 3)),
    "mic": FieldContract(kind=ValueKind.AUDIO, required=False),
})


@pytest.mark.parametrize(
    "payload, text",
    [
        ({"depth": tensor("float32", (-1, 3))}, None),
        ({"depth": tensor("float32", [-(2**63), 3])}, None),
        ({"depth": tensor("float32", (-1, 3)), "mic": AudioValue("pcm", 1, 1, -1, MediaBuffer.from_bytes(b""))}, None),
        ({"depth": tensor("float32", (2, -3))}, "payload tensor 'depth' has shape (2, -3), expected (None, 3)"),
        ({"depth": tensor("float32", (-1,))}, "payload tensor 'depth' has shape (-1,), expected (None, 3)"),
        ({"depth": tensor("int8", (-1, 3))}, "payload tensor 'depth' has dtype int8, expected float32"),
        # Beyond signed 64 bits with a negative dimension beside it: no tensor the ports can read.
        ({"depth": tensor("float32", (-1, 2**63))}, "payload field 'depth' does not match tensor"),
        ({"depth": TensorValue("float32", (-1, 3), None)}, "payload field 'depth' does not match tensor"),
        ({"depth": tensor("float32", (1, 3)), "mic": AudioValue("pcm", 1, 1, -1, b"")},
         "payload field 'mic' does not match audio"),
    ],
)
def test_ports_check_negative_dimensions_and_frame_counts_by_shape(payload, text):
    output = StreamOutputPort("out", SIGNED)
    binding = Output()
    output.bind(binding)
    received = []
    callback_port = CallbackInputPort("in", SIGNED, capacity=1, overflow=DROP, callback=received.append, dispatcher=run)
    checks = [
        lambda: output.publish(timestamp_ns=0, payload=payload),
        lambda: callback_port._accept(message(0, **payload)),
        lambda: port_unit._validate_produced_payload(SIGNED, payload),
        lambda: port_unit._validate_consumed_payload(SIGNED, payload),
    ]
    for check in checks:
        if text is None:
            check()
        else:
            with pytest.raises(PayloadValidationError) as excinfo:
                check()
            assert str(excinfo.value) == text
    if text is None:
        assert binding.messages[0].payload["depth"] is payload["depth"]
        assert received[0].payload["depth"] is payload["depth"]
    else:
        assert binding.messages == [] and received == []


@pytest.mark.parametrize(
    "shape, text",
    [
        ((2**64 - 1, 2**63), None),
        ((2**64 - 1, 2**63 - 1), "payload tensor 't' has shape (18446744073709551615, 9223372036854775807), "
                                 "expected (18446744073709551615, 9223372036854775808)"),
        # -1 would read as 2**64 - 1 if it wrapped.
        ((-1, 2**63), "payload field 't' does not match tensor"),
        ((-1, -(2**63)), "payload tensor 't' has shape (-1, -9223372036854775808), "
                         "expected (18446744073709551615, 9223372036854775808)"),
    ],
)
def test_fixed_contract_dimensions_use_the_whole_unsigned_range(shape, text):
    edge = PayloadContract(fields={"t": FieldContract(kind=ValueKind.TENSOR, dtype="u8", shape=(2**64 - 1, 2**63))})
    if text is None:
        port_unit._validate_produced_payload(edge, {"t": tensor("u8", shape)})
    else:
        with pytest.raises(PayloadValidationError) as excinfo:
            port_unit._validate_produced_payload(edge, {"t": tensor("u8", shape)})
        assert str(excinfo.value) == text


def test_port_errors_are_runtime_errors():
    assert issubclass(port_unit.PortError, RuntimeError)
    assert issubclass(PortNotBoundError, PortError) and issubclass(PayloadValidationError, PortError)
