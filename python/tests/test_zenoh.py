"""The Zenoh data plane over real Zenoh sessions on loopback: one session listens, one connects."""

import dataclasses
import functools
import gc
import json
import logging
import socket
import threading
import time

import pytest
import zenoh
import zenoh.shm

import vorn_node
from vorn_node import codec, host
from vorn_node import zenoh as vz
from vorn_node.contract import TransportMode
from vorn_node.host import NodeConnectionConfig
from vorn_node.message import ImageValue, MediaBuffer, Message, TensorValue
from vorn_node.transport import OverflowPolicy, ReceiveBufferPolicy

from support import excepthook, loopback_endpoint, peer_config, queryable_known, until  # noqa: F401

NET = TransportMode.ZENOH_NETWORK
SHM = TransportMode.ZENOH_SHARED_MEMORY
POLICY = ReceiveBufferPolicy(8, OverflowPolicy.DROP_OLDEST)
PROTOBUF = zenoh.Encoding.APPLICATION_PROTOBUF
OCTET = zenoh.Encoding.APPLICATION_OCTET_STREAM
SAMPLE = (zenoh.Sample, vz._NativeSample)  # what a subscriber hands over, per implementation
WAIT = 5.0  # upper bound for things that happen at once on loopback


def _config(**endpoints):
    # Large ordinary payloads must stay ordinary bytes, as the Node's own sessions keep them.
    return peer_config(shm_optimization=False, **endpoints)


_RAW = {}  # a native session -> a package session beside it, for what only the package can do


def plain(session):
    """The `zenoh` package session that stands for `session` in raw operations of a test."""
    return _RAW.get(id(session), session)


def _linked(a, b):
    probe = plain(a).declare_publisher("vorn/test/link")
    check = plain(b).declare_subscriber("vorn/test/link", lambda sample: None)
    _until(lambda: probe.matching_status.matching)
    check.undeclare()
    probe.undeclare()


@pytest.fixture(scope="module", params=["package", "native"])
def sessions(request):
    """Two kit sessions on loopback, one listening and one connecting: sessions of the `zenoh`
    package, or native ones (each with a package session beside it for raw operations)."""
    endpoint = loopback_endpoint()
    if request.param == "package":
        a = zenoh.open(_config(listen=endpoint))
        b = zenoh.open(_config(connect=endpoint))
        _linked(a, b)
        yield a, b
        b.close()
        a.close()
        return
    a = vz.open_native_session(_config(listen=endpoint))
    b = vz.open_native_session(_config(connect=endpoint))
    ra = zenoh.open(_config(connect=endpoint))
    rb = zenoh.open(_config(connect=endpoint))
    _linked(ra, rb)
    _RAW[id(a)], _RAW[id(b)] = ra, rb
    yield a, b
    del _RAW[id(a)], _RAW[id(b)]
    for s in (rb, ra, b, a):
        s.close()


_keys = iter(range(1_000_000))


@pytest.fixture
def key():
    return f"vorn/test/k{next(_keys)}"


_until = functools.partial(until, timeout=WAIT, every=0.002)


def _subscribed(session, key):
    """Returns once `session` knows a subscriber on `key`. Call it after declaring the publishers
    that will send: a publisher learns of subscribers in the order in which it was declared, and may
    drop what it sends before."""
    probe = plain(session).declare_publisher(key)
    try:
        _until(lambda: probe.matching_status.matching)
    finally:
        probe.undeclare()
    if plain(session) is not session:
        time.sleep(0.05)  # the native session learns of it at about the same time


def _take(binding):
    box = []
    _until(lambda: box.append(binding.try_receive()) or box[-1] is not None)
    return box[-1]


def _image(data=b"abcdef", width=2, height=1):
    return ImageValue("rgb24", width, height, MediaBuffer.from_bytes(data))


def _threads(prefix):
    return [t for t in threading.enumerate() if t.name.startswith(prefix)]


# ---- vocabulary ----


@pytest.mark.parametrize(
    "error, bases",
    [
        (vz.ZenohBindingError, [RuntimeError]),
        (vz.ZenohShmError, [vz.ZenohBindingError]),
        (vz.ZenohShmProviderError, [vz.ZenohShmError]),
        (vz.ZenohShmAllocationError, [vz.ZenohShmError]),
        (vz.ZenohShmProtocolError, [vz.ZenohShmError, vz.ZenohBindingError]),
        (vz.ZenohRequestError, [vz.ZenohBindingError]),
        (vz.ZenohRemoteRequestError, [vz.ZenohRequestError]),
        (vz.ZenohQueryError, [vz.ZenohBindingError]),
        (vz.ZenohRemoteQueryError, [vz.ZenohQueryError, vz.ZenohBindingError, RuntimeError]),
    ],
)
def test_error_family(error, bases):
    assert all(issubclass(error, base) for base in bases)
    assert not issubclass(error, ValueError)
    assert str(error("text")) == "text"


@pytest.mark.parametrize("size", [0, -1, True, False, 4096.0, "64", None])
def test_profile_refuses_what_is_no_positive_integer(size):
    with pytest.raises(ValueError, match="^Zenoh SHM pool_size_bytes must be a positive integer$"):
        vz.ZenohShmStreamProfile(size)


def test_records_are_immutable():
    assert vz.ZenohShmStreamProfile(1).pool_size_bytes == 1
    huge = vz.ZenohShmStreamProfile(2**80)
    assert huge.pool_size_bytes == 2**80  # only making the pool can fail
    record = vz._QueryPayload(b"x", PROTOBUF)
    assert record.attachment is None
    for obj, field in ((huge, "pool_size_bytes"), (record, "payload")):
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(obj, field, 2)


def test_default_reporter_raises_the_error_itself():
    error = KeyError("k")
    with pytest.raises(KeyError) as raised:
        vz._raise_dispatch_failure(error)
    assert raised.value is error


# ---- shared-memory pool and data codec ----


@pytest.mark.parametrize("size", [True, 0, -1, 64.0])
def test_pool_refuses_bad_sizes_before_zenoh(size):
    with pytest.raises(ValueError, match="^Zenoh SHM pool_size_bytes must be a positive integer$"):
        vz._ZenohShmPool(size)


def test_pool_reports_zenoh_failures_and_closes():
    with pytest.raises(vz.ZenohShmProviderError, match=r"^failed to create 1125899906842624-byte Zenoh SHM pool: ") as raised:
        vz._ZenohShmPool(2**50)
    assert isinstance(raised.value.__cause__, zenoh.ZError)
    pool = vz._ZenohShmPool(4096)
    envelope = codec.encode_shared_memory_payload({"t": TensorValue("uint8", [2], b"ab"), "img": _image(b"xyz", 1, 1)})
    allocation = pool.allocate(envelope)
    assert isinstance(allocation, zenoh.shm.ZShmMut)
    assert bytes(allocation) == envelope.buffer.to_bytes()  # every packed field, in order
    big = codec.encode_shared_memory_payload({"img": _image(bytes(8192), 8192, 1)})
    with pytest.raises(vz.ZenohShmAllocationError, match="^failed to allocate 8192 bytes from the bounded Zenoh SHM pool: "):
        pool.allocate(big)
    pool.close()
    pool.close()
    with pytest.raises(vz.ZenohShmProviderError, match="^Zenoh SHM provider is closed$"):
        pool.allocate(envelope)


def test_codec_forms():
    network = vz._DataCodec("zenoh_network", 0)  # the size is never looked at in network mode
    assert network.mode is NET and network._pool is None
    plain = network.encode_message(Message(1, 2, {"x": 1, "t": TensorValue("uint8", [1], b"a")}))
    assert plain.payload == codec.encode_message(Message(1, 2, {"x": 1, "t": TensorValue("uint8", [1], b"a")}))
    assert plain.encoding == PROTOBUF and plain.attachment is None
    packed = network.encode(dict(img=_image()))
    assert packed.encoding == OCTET and isinstance(packed.attachment, bytes)
    assert bytes(packed.payload) == b"abcdef"

    shm = vz._DataCodec(SHM, 4096)
    in_shm = shm.encode({"x": 1.0})
    assert in_shm.payload.as_shm() is not None and len(in_shm.payload) == 1
    shm.close()
    shm.close()
    assert shm._pool is not None
    with pytest.raises(vz.ZenohShmProviderError, match="^Zenoh SHM provider is closed$"):
        shm.encode({})
    network.close()
    network.encode({})

    with pytest.raises(ValueError, match="^Data bindings require a concrete transport mode$"):
        vz._DataCodec(TransportMode.AUTO)
    with pytest.raises(ValueError, match="^SHM output requires a pool size$"):
        vz._DataCodec("zenoh_shared_memory")
    with pytest.raises(ValueError):
        vz._resolved_transport("zenoh")
    assert vz._resolved_transport("zenoh_shared_memory") is SHM
    assert vz._has_images({"a": 1, "b": _image()}) and not vz._has_images({})


# ---- malformed samples reaching a fixed-mode input ----


def _shm_bytes(data):
    provider = zenoh.shm.ShmProvider.default_backend(4096)
    buffer = provider.alloc(len(data), zenoh.shm.GarbageCollect())
    buffer[:] = data
    return zenoh.ZBytes(buffer), provider


_IMAGE_MESSAGE = Message(1, 1, {"img": _image()})
_PACKED = codec.encode_shared_memory_message(_IMAGE_MESSAGE)


@pytest.mark.parametrize(
    "mode, send, error, text",
    [
        (NET, lambda p, _: p.delete(), vz.ZenohBindingError, "Data stream received a non-PUT sample"),
        (SHM, lambda p, _: p.put(codec.encode_message(Message(1, 1, {})), encoding=PROTOBUF), vz.ZenohShmProtocolError,
         "Unexpected protobuf message for the fixed transfer mode"),
        (NET, lambda p, _: p.put(codec.encode_message(Message(1, 1, {})), encoding=PROTOBUF, attachment=b"m"),
         vz.ZenohShmProtocolError, "Unexpected protobuf message for the fixed transfer mode"),
        (NET, lambda p, _: p.put(codec.encode_message(_IMAGE_MESSAGE), encoding=PROTOBUF), vz.ZenohShmProtocolError,
         "Image bytes must be outside the protobuf body"),
        (NET, lambda p, _: p.put(b"\xff\xff", encoding=PROTOBUF), codec.MessageCodecError, "invalid PortMessage protobuf"),
        (NET, lambda p, _: p.put(b"x", encoding=zenoh.Encoding.TEXT_PLAIN, attachment=b"m"), vz.ZenohShmProtocolError,
         "Packed data requires a payload and protobuf metadata attachment"),
        (SHM, lambda p, keep: p.put(keep(_shm_bytes(b"abc")), encoding=OCTET, attachment=_PACKED.metadata),
         codec.MessageCodecError, "shared-memory buffer byte_size mismatch"),  # metadata that lies about sizes
        (NET, lambda p, _: p.put(b"abcdef", encoding=OCTET, attachment=b"\xff\xff"), codec.MessageCodecError,
         "invalid SharedMemoryMetadata protobuf"),
    ],
)
def test_fixed_mode_inputs_refuse_samples_that_do_not_fit(sessions, key, mode, send, error, text):
    a, b = sessions
    polled = vz.ZenohPolledInputBinding(b, key, mode=mode)
    polled.start(POLICY)
    reported = []
    callback = vz.ZenohCallbackInputBinding(b, key, reported.append, mode=mode)
    received = []
    callback.start(received.append, POLICY)
    publisher = plain(a).declare_publisher(key)
    _subscribed(a, key)
    kept = []

    def keep(pair):
        kept.append(pair[1])  # the provider must outlive the put
        return pair[0]

    send(publisher, keep)
    if mode is NET:
        publisher.put(codec.encode_message(Message(2, 9, {"ok": True})), encoding=PROTOBUF)
    with pytest.raises(error, match=f"^{text}$"):
        _take(polled)
    if mode is NET:
        assert _take(polled).sequence == 9  # the failed sample was consumed; the next one decodes
        assert polled.dropped_count == 0
    _until(lambda: reported)
    assert isinstance(reported[0], error) and str(reported[0]) == text
    assert received == []  # the dispatch thread ended at the first failure
    callback.close()
    polled.close()
    publisher.undeclare()


# ---- publishers and subscribers of protobuf bytes ----


def test_polled_subscribers_take_without_waiting(sessions, key):
    a, b = sessions
    subscriber = vz.ZenohPolledSubscriber(b, key)
    with pytest.raises(vz.ZenohBindingError, match="^Zenoh polled subscriber is not started$"):
        subscriber.try_receive()
    with pytest.raises(ValueError, match="^Zenoh polled subscriber capacity must be at least 1$"):
        subscriber.start(0)
    subscriber.close()  # before start: nothing happens, and start still works
    subscriber.start(4)
    assert subscriber.try_receive() is None
    publisher = vz.ZenohStreamPublisher(a, key, congestion_control=zenoh.CongestionControl.DROP)
    raw = plain(a).declare_publisher(key)
    _subscribed(a, key)
    for send, expected in ((lambda: raw.put(b"x", encoding=OCTET),
                            "^Zenoh Stream expected application/protobuf, received application/octet-stream$"),
                           (raw.delete, "^Zenoh Stream received a non-PUT sample$")):
        send()
        with pytest.raises(vz.ZenohBindingError, match=expected):
            _take(subscriber)
    publisher.publish(b"\x08\x01")
    assert _take(subscriber) == b"\x08\x01"
    publisher.close()
    publisher.close()
    with pytest.raises(vz.ZenohBindingError, match="^Zenoh Stream publisher is closed$"):
        publisher.publish(b"x")
    subscriber.close()
    subscriber.close()
    with pytest.raises(vz.ZenohBindingError, match="^Zenoh polled subscriber is not started$"):
        subscriber.try_receive()
    with pytest.raises(vz.ZenohBindingError, match="^Zenoh polled subscriber is already started$"):
        subscriber.start(4)
    raw.undeclare()


def test_shm_polled_subscriber_is_strict_about_shared_memory(sessions, key):
    a, b = sessions
    subscriber = vz.ZenohShmPolledSubscriber(b, key)
    subscriber.start(4)
    raw = plain(a).declare_publisher(key)
    shm_publisher = vz.ZenohShmStreamPublisher(a, key, profile=vz.ZenohShmStreamProfile(1 << 16))
    _subscribed(a, key)
    raw.put(b"abcdef", encoding=OCTET, attachment=_PACKED.metadata)
    with pytest.raises(vz.ZenohShmProtocolError,
                       match="^Zenoh SHM Stream requires a shared-memory payload; bytes fallback is disabled$"):
        _take(subscriber)
    raw.put(b"abcdef", encoding=OCTET, attachment=_PACKED.metadata)
    box = []
    _until(lambda: box.append(subscriber.try_receive_sample()) or box[-1] is not None)
    assert isinstance(box[-1], SAMPLE) and box[-1].payload.to_bytes() == b"abcdef"
    shm_publisher.publish(_PACKED)
    envelope = _take(subscriber)
    assert envelope.metadata == _PACKED.metadata and envelope.buffer.to_bytes() == b"abcdef"
    decoded = codec.decode_shared_memory_message(envelope)
    assert decoded.sequence == 1 and decoded.payload["img"].data.to_bytes() == b"abcdef"
    shm_publisher.close()
    shm_publisher.close()
    with pytest.raises(vz.ZenohBindingError, match="^Zenoh SHM Stream publisher is closed$"):
        shm_publisher.publish(_PACKED)
    subscriber.close()
    raw.undeclare()


def test_callback_subscriber_delivers_in_order_and_drains_on_close(sessions, key):
    a, b = sessions
    if plain(b) is not b:
        pytest.skip("watches the order of deliveries inside the subscriber's own session")
    subscriber = vz.ZenohCallbackSubscriber(b, key)
    with pytest.raises(ValueError, match="^Zenoh callback subscriber capacity must be at least 1$"):
        subscriber.start(print, 0)
    assert _threads("zenoh-stream-callback:" + key) == []
    entered, release = threading.Event(), threading.Event()
    seen = []

    def receiver(payload):
        seen.append(payload)
        if len(seen) == 1:
            entered.set()
            release.wait(WAIT)

    subscriber.start(receiver, 2)
    [thread] = _threads("zenoh-stream-callback:" + key)
    assert thread.name == "zenoh-stream-callback:" + key and thread.daemon
    publisher = vz.ZenohStreamPublisher(a, key, congestion_control=zenoh.CongestionControl.DROP)
    raw = plain(a).declare_publisher(key)
    _subscribed(a, key)
    publisher.publish(b"1")
    assert entered.wait(WAIT)
    # Samples reach every local subscriber in turn on one receiving thread: once this one has the
    # last sample, the subscriber under test has queued all before it.
    counter = plain(b).declare_subscriber(key, zenoh.handlers.RingChannel(16))
    for n in (b"2", b"3", b"4", b"5"):
        publisher.publish(n)
    raw.delete()  # discarded on arrival
    arrived = []
    _until(lambda: arrived.append(counter.try_recv()) or len([x for x in arrived if x is not None]) == 5)
    release.set()
    subscriber.close()  # delivers what is queued before it returns
    assert seen == [b"1", b"4", b"5"]
    assert not thread.is_alive()
    with pytest.raises(vz.ZenohBindingError, match="^Zenoh callback subscriber is already started$"):
        subscriber.start(print, 1)
    publisher.close()
    raw.undeclare()
    counter.undeclare()


def test_callback_subscriber_stops_at_the_first_failed_delivery(sessions, key, excepthook):
    a, b = sessions
    failure = RuntimeError("second fails")
    seen, reported = [], []

    def receiver(payload):
        seen.append(payload)
        if len(seen) == 2:
            raise failure

    subscriber = vz.ZenohCallbackSubscriber(b, key)
    subscriber.start(receiver, 8, reported.append)  # a reporter that returns still ends the thread
    publisher = vz.ZenohStreamPublisher(a, key, congestion_control=zenoh.CongestionControl.DROP)
    _subscribed(a, key)
    for n in range(5):
        publisher.publish(bytes([n]))
    _until(lambda: reported)
    subscriber.close()
    assert reported == [failure] and reported[0] is failure
    assert seen == [b"\x00", b"\x01"]
    assert excepthook == []  # the reporter took it
    publisher.close()


@pytest.mark.parametrize("reporter", ["default", "explicit default", "raising"])
def test_a_failure_its_reporter_raises_leaves_the_dispatch_thread(sessions, key, reporter, excepthook, caplog):
    # Unhandled, it reaches threading.excepthook, which prints it unless the application set its own.
    a, b = sessions
    failure, broken = ValueError("bad payload"), LookupError("reporter broke")

    def fail(_payload):
        raise failure

    def raise_own(_error):
        raise broken

    subscriber = vz.ZenohCallbackSubscriber(b, key)
    if reporter == "default":
        subscriber.start(fail, 1)
    else:
        subscriber.start(fail, 1, vz._raise_dispatch_failure if reporter == "explicit default" else raise_own)
    publisher = vz.ZenohStreamPublisher(a, key, congestion_control=zenoh.CongestionControl.DROP)
    _subscribed(a, key)
    with caplog.at_level(logging.DEBUG, logger="vorn_node"):
        publisher.publish(b"x")
        assert excepthook.done.wait(10)
        subscriber.close()
    [report] = excepthook
    assert report.exc_value is (broken if reporter == "raising" else failure)
    assert report.thread.name == "zenoh-stream-callback:" + key
    assert caplog.records == []  # shown once, by the hook, not in the log as well
    publisher.close()


@pytest.mark.parametrize("kind", ["wire", "samples", "input"])
def test_a_subscriber_whose_dispatch_thread_failed_stops_taking_samples(sessions, key, kind, caplog):
    a, b = sessions
    reported = []

    def fail(_):
        raise ValueError("no good")

    if kind == "wire":
        subscriber = vz.ZenohCallbackSubscriber(b, key)
        subscriber.start(fail, 64, reported.append)
    elif kind == "samples":
        subscriber = vz.ZenohShmCallbackSubscriber(b, key)
        subscriber.start_samples(fail, 64, reported.append)
    else:
        subscriber = vz.ZenohCallbackInputBinding(b, key, reported.append)
        subscriber.start(fail, ReceiveBufferPolicy(64, OverflowPolicy.DROP_OLDEST))
    publisher = plain(a).declare_publisher(key)
    _subscribed(a, key)
    with caplog.at_level(logging.DEBUG, logger="vorn_node"):
        publisher.put(codec.encode_message(Message(1, 1, {"x": 1})), encoding=PROTOBUF)
        _until(lambda: reported)
        # Undeclared by the ended thread: the publisher sees nobody left to send to.
        _until(lambda: not publisher.matching_status.matching)
        subscriber.close()
    assert [str(e) for e in reported] == ["no good"]
    assert [r.getMessage() for r in caplog.records] == []
    publisher.undeclare()


def test_callback_subscriber_closed_from_its_own_thread(sessions, key):
    a, b = sessions
    reported = []
    subscriber = vz.ZenohShmCallbackSubscriber(b, key)
    subscriber.start_samples(lambda sample: subscriber.close(), 4, reported.append)
    _subscribed(a, key)
    plain(a).put(key, b"x")
    _until(lambda: reported)
    assert isinstance(reported[0], vz.ZenohBindingError)
    assert str(reported[0]) == "Zenoh SHM callback subscriber cannot be closed from its own dispatch thread"
    subscriber.close()


def test_shm_callback_subscriber_strict_and_sample_intakes(sessions, key):
    a, b = sessions
    strict_reported, samples = [], []
    strict = vz.ZenohShmCallbackSubscriber(b, key)
    strict.start(print, 4, strict_reported.append)
    whole = vz.ZenohShmCallbackSubscriber(b, key)
    whole.start_samples(samples.append, 4, print)
    assert [t.name for t in _threads("zenoh-shm-stream-callback:" + key)] == ["zenoh-shm-stream-callback:" + key] * 2
    _subscribed(a, key)
    plain(a).put(key, b"abcdef", encoding=OCTET, attachment=_PACKED.metadata)
    _until(lambda: strict_reported and samples)
    assert isinstance(strict_reported[0], vz.ZenohShmProtocolError)
    assert str(strict_reported[0]) == "Zenoh SHM Stream requires a shared-memory payload; bytes fallback is disabled"
    assert isinstance(samples[0], SAMPLE)
    strict.close()
    whole.close()


# ---- stream port bindings ----


@pytest.mark.parametrize("mode", [NET, SHM])
def test_stream_bindings_carry_messages_and_count_gaps(sessions, key, mode):
    a, b = sessions
    output = vz.ZenohStreamOutputBinding(a, key, mode=mode, shared_memory_pool_size_bytes=1 << 20)
    polled = vz.ZenohPolledInputBinding(b, key, mode=mode)
    assert polled.dropped_count == 0
    polled.start(POLICY)
    received = []
    callback = vz.ZenohCallbackInputBinding(b, key, print, mode=mode)
    callback.start(received.append, POLICY)
    assert [t.daemon for t in _threads("zenoh-shm-stream-callback:" + key)] == [True]
    _subscribed(a, key)
    values = {"x": 1, "f": 2.5, "s": "text", "b": True, "t": TensorValue("float32", [2], b"\x00" * 8)}
    output.publish(Message(10, 1, dict(values, img=_image())))
    output.publish(Message(11, 2, values))
    output.publish(Message(12, 5, {}))
    first, second, third = _take(polled), _take(polled), _take(polled)
    assert (first.timestamp_ns, first.sequence) == (10, 1)
    assert first.payload["img"].data.to_bytes() == b"abcdef"
    assert {k: v for k, v in second.payload.items() if k != "t"} == {k: v for k, v in values.items() if k != "t"}
    assert bytes(second.payload["t"].data) == b"\x00" * 8
    assert third.sequence == 5 and polled.dropped_count == 2
    _until(lambda: len(received) == 3)
    assert [m.sequence for m in received] == [1, 2, 5] and callback.dropped_count == 2
    for binding in (output, polled, callback):
        binding.close()
        binding.close()
    with pytest.raises(vz.ZenohBindingError, match="^Zenoh SHM polled subscriber is already started$"):
        polled.start(POLICY)
    with pytest.raises(vz.ZenohBindingError, match="^Zenoh SHM callback subscriber is already started$"):
        callback.start(print, POLICY)
    with pytest.raises(vz.ZenohBindingError if mode is NET else vz.ZenohShmProviderError):
        output.publish(Message(0, 0, {}))


def test_polled_binding_keeps_the_newest_and_counts_what_its_ring_dropped(sessions, key):
    a, b = sessions
    output = vz.ZenohStreamOutputBinding(a, key)
    polled = vz.ZenohPolledInputBinding(b, key)
    polled.start(ReceiveBufferPolicy(3, OverflowPolicy.DROP_OLDEST))
    counter = plain(b).declare_subscriber(key, zenoh.handlers.RingChannel(16))  # sees each sample after the ring
    _subscribed(a, key)
    for sequence in range(1, 6):
        output.publish(Message(0, sequence, {}))
    arrived = []
    _until(lambda: arrived.append(counter.try_recv()) or len([x for x in arrived if x is not None]) == 5)
    assert [polled.try_receive().sequence for _ in range(3)] == [3, 4, 5]
    assert polled.try_receive() is None
    assert polled.dropped_count == 0  # the first message taken sets the baseline
    output.publish(Message(0, 9, {}))
    assert _take(polled).sequence == 9 and polled.dropped_count == 3
    counter.undeclare()
    output.close()
    polled.close()


def test_shared_memory_receiver_values_are_backed_by_the_received_memory(sessions, key):
    a, b = sessions
    image = ImageValue("mono8", 200, 200, MediaBuffer.from_bytes(bytes(range(250)) * 160))
    output = vz.ZenohStreamOutputBinding(a, key, mode=SHM, shared_memory_pool_size_bytes=65536)
    polled = vz.ZenohPolledInputBinding(b, key, mode=SHM)
    polled.start(POLICY)
    _subscribed(a, key)
    output.publish(Message(0, 0, {"img": image}))
    received = _take(polled)
    # The pool holds one image: while the received value lives, its shared memory is still in use.
    with pytest.raises(vz.ZenohShmAllocationError):
        output.publish(Message(0, 1, {"img": image}))
    assert received.payload["img"].data.to_bytes() == image.data.to_bytes()
    del received
    gc.collect()
    output.publish(Message(0, 2, {"img": image}))
    assert _take(polled).sequence == 2
    output.close()
    polled.close()


def test_a_loaned_buffer_is_published_as_it_is(sessions, key):
    np = pytest.importorskip("numpy")
    a, b = sessions
    output = vz.ZenohStreamOutputBinding(a, key, mode=SHM, shared_memory_pool_size_bytes=65536)
    polled = vz.ZenohPolledInputBinding(b, key, mode=SHM)
    polled.start(POLICY)
    _subscribed(a, key)
    loan = output.loan_buffer(200 * 200)
    assert not loan.readonly and len(loan) == 40000  # what it holds is unspecified: all of it is written
    frame = np.frombuffer(loan, dtype=np.uint8).reshape(200, 200)  # filled as a camera driver would
    frame[:] = np.arange(200, dtype=np.uint8)
    image = ImageValue("mono8", 200, 200, MediaBuffer.from_bytes(frame))
    output.publish(Message(0, 0, {"img": image}))
    assert _take(polled).payload["img"].data.to_bytes() == frame.tobytes()
    if plain(a) is not a:
        # Native: the loan fills the pool and goes out again as it is, where a copy finds no room.
        output.publish(Message(0, 1, {"img": image}))
        assert _take(polled).payload["img"].data.to_bytes() == frame.tobytes()
        copy = ImageValue("mono8", 200, 200, MediaBuffer.from_bytes(frame.tobytes()))
        with pytest.raises(vz.ZenohShmAllocationError):
            output.publish(Message(0, 2, {"img": copy}))
    with pytest.raises(ValueError, match="^byte_size must not be negative$"):
        output.loan_buffer(-1)
    output.close()
    polled.close()


def test_a_publish_that_finds_no_room_says_why_and_what_to_do(sessions, key):
    a, b = sessions
    output = vz.ZenohStreamOutputBinding(a, key, mode=SHM, shared_memory_pool_size_bytes=16384)
    polled = vz.ZenohPolledInputBinding(b, key, mode=SHM)
    polled.start(POLICY)
    _subscribed(a, key)
    head = "^failed to allocate {} bytes from the bounded Zenoh SHM pool: "
    with pytest.raises(vz.ZenohShmAllocationError, match=head.format(20000) + (
            "the pool holds only 16384 bytes, so this message never fits; bind the port with a "
            r"shared_memory_pool_size_bytes of at least 20000, and room for the messages in flight$")):
        output.publish(Message(0, 0, {"img": _image(bytes(20000), 20000, 1)}))
    output.publish(Message(0, 1, {"img": _image(bytes(10000), 10000, 1)}))
    held = _take(polled)  # the receiver keeps the frame, and with it its part of the pool
    with pytest.raises(vz.ZenohShmAllocationError, match=head.format(10000) + (
            r"all 16384 bytes of the pool are taken by earlier messages and loans that are still held \(a receiver "
            r"holds a message while any image or audio value decoded from it lives\); let go of them sooner, or "
            "bind the port with a larger shared_memory_pool_size_bytes$")) as raised:
        output.publish(Message(0, 2, {"img": _image(bytes(10000), 10000, 1)}))
    assert raised.value.__cause__ is not None  # Zenoh's own error
    del held
    gc.collect()
    output.publish(Message(0, 3, {"img": _image(bytes(10000), 10000, 1)}))  # room again
    assert _take(polled).sequence == 3
    output.close()
    polled.close()


def test_output_binding_refusals(sessions):
    a, _ = sessions
    with pytest.raises(ValueError, match="^Data bindings require a concrete transport mode$"):
        vz.ZenohStreamOutputBinding(a, "vorn/test/o", mode=TransportMode.AUTO)
    with pytest.raises(ValueError, match="^SHM output requires a pool size$"):
        vz.ZenohStreamOutputBinding(a, "vorn/test/o", mode="zenoh_shared_memory")
    for build in (lambda: vz.ZenohPolledInputBinding(a, "o", mode="auto"),
                  lambda: vz.ZenohStreamObserver(a, "o", print, mode="auto")):
        with pytest.raises(ValueError, match="^Data bindings require a concrete transport mode$"):
            build()
    vz.ZenohStreamOutputBinding(a, "vorn/test/o", shared_memory_pool_size_bytes="ignored").close()
    with pytest.raises(zenoh.ZError):  # the library's own error, unchanged
        vz.ZenohStreamOutputBinding(a, "vorn/**/bad//key", mode=SHM, shared_memory_pool_size_bytes=4096)


def test_output_publish_takes_every_call_form(sessions, key):
    # publish by position, by keyword, through the class and on a subclass all send; the refusals are
    # pybind11's own texts for the arguments and the conversion's for the message
    a, b = sessions

    class Output(vz.ZenohStreamOutputBinding):
        pass

    output, sub = vz.ZenohStreamOutputBinding(a, key), Output(a, key)
    polled = vz.ZenohPolledInputBinding(b, key)
    polled.start(POLICY)
    _subscribed(a, key)
    for sequence, send in enumerate([lambda m: output.publish(m), lambda m: output.publish(message=m),
                                     lambda m: vz.ZenohStreamOutputBinding.publish(output, m),
                                     lambda m: sub.publish(m)]):
        send(Message(0, sequence, {"n": sequence}))
        assert _take(polled).payload == {"n": sequence}
    incompatible = r"^publish\(\): incompatible function arguments"
    for call in (lambda: output.publish(), lambda: output.publish(Message(0, 0, {}), 2),
                 lambda: output.publish(other=1), lambda: vz.ZenohStreamOutputBinding.publish(42, Message(0, 0, {}))):
        with pytest.raises(TypeError, match=incompatible):
            call()
    with pytest.raises(TypeError, match="^expected a Message$"):
        sub.publish({"n": 1})
    for binding in (output, sub, polled):
        binding.close()


def test_observer_takes_every_wire_form(sessions, key):
    a, b = sessions
    network = vz.ZenohStreamOutputBinding(a, key, mode=NET)
    shm = vz.ZenohStreamOutputBinding(a, key, mode=SHM, shared_memory_pool_size_bytes=4096)
    seen, reported = [], []
    observer = vz.ZenohStreamObserver(b, key, reported.append)
    observer.start(seen.append, POLICY)
    _subscribed(a, key)
    network.publish(Message(0, 1, {"x": 1}))
    network.publish(Message(0, 2, {"img": _image()}))  # packed, in ordinary bytes
    shm.publish(Message(0, 3, {"img": _image()}))  # packed, in shared memory
    _until(lambda: len(seen) == 3)
    observer.close()
    assert [m.sequence for m in seen] == [1, 2, 3] and reported == []
    assert seen[2].payload["img"].data.to_bytes() == b"abcdef"
    network.close()
    shm.close()


def test_strict_shared_memory_bindings(sessions, key):
    a, b = sessions
    output = vz.ZenohShmStreamOutputBinding(a, key, profile=vz.ZenohShmStreamProfile(4096))
    polled = vz.ZenohShmPolledInputBinding(b, key)
    polled.start(POLICY)
    seen, reported = [], []
    callback = vz.ZenohShmCallbackInputBinding(b, key, reported.append)
    callback.start(seen.append, POLICY)
    network = vz.ZenohStreamOutputBinding(a, key)
    _subscribed(a, key)
    output.publish(Message(0, 1, {"x": 1}))  # packed even without images
    assert _take(polled).payload == {"x": 1}
    network.publish(Message(0, 2, {"x": 2}))
    with pytest.raises(vz.ZenohShmProtocolError):
        _take(polled)
    _until(lambda: reported)
    assert [m.sequence for m in seen] == [1] and isinstance(reported[0], vz.ZenohShmProtocolError)
    output.close()
    output.close()
    with pytest.raises(vz.ZenohBindingError, match="^Zenoh SHM Stream publisher is closed$"):
        output.publish(Message(0, 3, {}))
    for binding in (polled, callback, network):
        binding.close()


def test_ports_use_the_bindings_directly(sessions, key):
    from vorn_node import CallbackInputPort, FieldContract, PayloadContract, StreamOutputPort, ValueKind

    a, b = sessions
    contract = PayloadContract(fields={"x": FieldContract(kind=ValueKind.SCALAR)})
    received = []
    output = StreamOutputPort("out", contract)
    inp = CallbackInputPort("inp", contract, capacity=4, overflow=OverflowPolicy.DROP_OLDEST,
                            callback=received.append, dispatcher=lambda callback, item: callback(item))
    output.bind(vz.ZenohStreamOutputBinding(a, key))
    binding = vz.ZenohCallbackInputBinding(b, key, print)
    inp.bind(binding)
    _subscribed(a, key)
    output.publish(timestamp_ns=1, payload={"x": 1})
    output.publish(timestamp_ns=2, payload={"x": 2})
    _until(lambda: len(received) == 2)
    assert [m.payload for m in received] == [{"x": 1}, {"x": 2}] and inp.dropped_count == 0
    inp.unbind()
    output.unbind()


# ---- query client ----


class _RawQueryable:
    """A plain Zenoh queryable that answers every query with `answer(query)`."""

    def __init__(self, session, key, answer):
        self.queryable = plain(session).declare_queryable(key, zenoh.handlers.Callback(lambda q: self._serve(q, answer)))

    @staticmethod
    def _serve(query, answer):
        keep = False
        try:
            keep = answer(query) is True
        finally:
            if not keep:
                query.drop()

    def close(self):
        self.queryable.undeclare()


@pytest.mark.parametrize("timeout", [0, -1, float("nan"), float("inf"), 1e300, 10**400])
def test_query_client_refuses_bad_timeouts_before_sending(sessions, timeout):
    a, _ = sessions
    client = vz.ZenohQueryClient(a, "vorn/test/nobody")
    with pytest.raises(ValueError, match="^Zenoh Query timeout must be positive$"):
        client.request(b"x", timeout)
    with pytest.raises(ValueError, match="^Zenoh Query matching timeout must be positive$"):
        client.wait_for_matching(timeout)
    client.close()
    with pytest.raises(vz.ZenohQueryError, match="^Zenoh Query client is closed$"):
        client.request(b"x", timeout)  # the closed state comes first


def test_query_client_replies_and_failures(sessions, key):
    a, b = sessions
    silent = []
    answers = {
        "ok": lambda q: q.reply(q.key_expr, b"pong:" + q.payload.to_bytes(), encoding=PROTOBUF),
        "octet": lambda q: q.reply(q.key_expr, b"x", encoding=OCTET),
        "error": lambda q: q.reply_err(b"bad \xff byte"),
        "sample": lambda q: q.reply(q.key_expr, q.payload, encoding=OCTET, attachment=q.attachment),
        "silent": lambda q: silent.append(q) or True,  # matches, never answers, keeps the query
    }
    servers = [_RawQueryable(a, f"{key}/{name}", answer) for name, answer in answers.items()]
    clients = {name: vz.ZenohQueryClient(b, f"{key}/{name}") for name in answers}
    for client in clients.values():
        client.wait_for_matching(WAIT)
    assert clients["ok"].request(b"ping", WAIT) == b"pong:ping"
    assert clients["ok"].request(b"ping") == b"pong:ping"  # without a time-out of its own
    with pytest.raises(vz.ZenohQueryError,
                       match="^Zenoh Query expected application/protobuf, received application/octet-stream$"):
        clients["octet"].request(b"x", WAIT)
    with pytest.raises(vz.ZenohRemoteQueryError) as raised:
        clients["error"].request(b"x", WAIT)
    assert str(raised.value) == "bad \ufffd byte"
    sample = clients["sample"].request_sample(vz._QueryPayload(b"body", OCTET, b"meta"), WAIT)
    assert isinstance(sample, SAMPLE)
    assert sample.payload.to_bytes() == b"body" and sample.attachment.to_bytes() == b"meta"
    sample = clients["sample"].request_sample(vz._QueryPayload(b"body", OCTET), None)
    assert sample.attachment is None
    nobody = vz.ZenohQueryClient(b, f"{key}/nobody")
    with pytest.raises(vz.ZenohQueryError, match="^Zenoh Query completed without a response: "):
        nobody.request(b"x", 0.5)
    # Zenoh ends a query that nobody answers with an error reply of its own: still no response.
    with pytest.raises(vz.ZenohQueryError, match="^Zenoh Query completed without a response: Timeout$") as raised:
        clients["silent"].request(b"x", 0.3)
    assert not isinstance(raised.value, vz.ZenohRemoteQueryError)
    silent.clear()
    for server in servers:
        server.close()
    for client in [nobody, *clients.values()]:
        client.close()
        client.close()


def test_query_client_watches_a_queryable_go_and_come_back(sessions, key):
    a, b = sessions
    client = vz.ZenohQueryClient(b, f"{key}/e")
    assert client.is_matching() is False
    with pytest.raises(vz.ZenohQueryError, match=f"^Zenoh Queryable did not become available: {key}/e$"):
        client.wait_for_matching(0.05)
    dispatcher = vz.ZenohQueryableDispatcher(a, key, capacity=4)
    endpoint = dispatcher.binding("e")
    starter = threading.Timer(0.05, endpoint.start, args=(lambda request: request,))
    starter.start()
    client.wait_for_matching(WAIT)  # returns once it appears
    starter.join()
    assert client.is_matching() and client.request(b"x", WAIT) == b"x"
    endpoint.close()
    _until(lambda: not client.is_matching())
    endpoint.start(lambda request: b"back")
    client.wait_for_matching(WAIT)
    assert client.request(b"x", WAIT) == b"back"
    endpoint.close()
    client.close()
    for call in (client.is_matching, lambda: client.wait_for_matching(1.0), lambda: client.request(b"x")):
        with pytest.raises(vz.ZenohQueryError, match="^Zenoh Query client is closed$"):
            call()


def test_query_client_close_releases_a_waiting_request(sessions, key):
    a, b = sessions
    entered, release = threading.Event(), threading.Event()
    dispatcher = vz.ZenohQueryableDispatcher(a, key, capacity=2)
    endpoint = dispatcher.binding("slow")
    endpoint.start(lambda request: (entered.set(), release.wait(WAIT), request)[2])
    client = vz.ZenohQueryClient(b, f"{key}/slow")
    client.wait_for_matching(WAIT)
    outcome = []

    def wait():
        try:
            outcome.append(client.request(b"x"))
        except vz.ZenohQueryError as error:
            outcome.append(error)

    waiter = threading.Thread(target=wait)
    waiter.start()
    assert entered.wait(WAIT)
    client.close()
    waiter.join(WAIT)
    assert isinstance(outcome[0], vz.ZenohQueryError)
    assert str(outcome[0]) == "Zenoh Query completed without a response: the query client was closed while the query waited"
    release.set()
    endpoint.close()


# ---- queryable dispatcher ----


@pytest.mark.parametrize(
    "build, text",
    [
        (lambda s: vz.ZenohQueryableDispatcher(s, "", capacity=1), "Queryable key prefix must not be empty"),
        (lambda s: vz.ZenohQueryableDispatcher(s, "x/", capacity=1), "Queryable key prefix must not end with '/'"),
        (lambda s: vz.ZenohQueryableDispatcher(s, "x", capacity=0), "Queryable capacity must be at least 1"),
        (lambda s: vz.ZenohQueryableDispatcher(s, "x", capacity=1).binding(""),
         "Queryable endpoint name must be one non-empty key segment"),
        (lambda s: vz.ZenohQueryableDispatcher(s, "x", capacity=1).binding("a/b"),
         "Queryable endpoint name must be one non-empty key segment"),
        (lambda s: vz.ZenohRequestServerDispatcher(s, "x/", capacity=1), "Queryable key prefix must not end with '/'"),
    ],
)
def test_dispatcher_arguments(sessions, build, text):
    with pytest.raises(ValueError, match=f"^{text}$"):
        build(sessions[0])


def test_dispatcher_serves_every_endpoint_on_one_worker(sessions, key):
    a, b = sessions
    dispatcher = vz.ZenohQueryableDispatcher(a, key, capacity=4)
    first, second = dispatcher.binding("one"), dispatcher.binding("two")
    threads, completed = [], []

    def receiver(name):
        def receive(request):
            threads.append(threading.current_thread())
            if request == b"fail":
                raise ValueError(f"{name} refuses")
            return name.encode() + request
        return receive

    first.start(receiver("one"), reply_completed=lambda: completed.append("one"))
    second.start(receiver("two"))
    [worker] = _threads(f"zenoh-queryable:{key}")
    assert worker.daemon
    with pytest.raises(vz.ZenohBindingError, match="^Zenoh Queryable binding is already started$"):
        first.start(receiver("one"))
    duplicate = dispatcher.binding("one")
    with pytest.raises(vz.ZenohBindingError, match=f"^Zenoh Queryable endpoint is already bound: {key}/one$"):
        duplicate.start(receiver("dup"))
    one, two, three = (vz.ZenohQueryClient(b, f"{key}/{n}") for n in ("one", "two", "three"))
    one.wait_for_matching(WAIT)
    assert one.request(b"!", WAIT) == b"one!" and two.request(b"", WAIT) == b"two"  # empty payload arrives empty
    with pytest.raises(vz.ZenohRemoteQueryError, match="^one refuses$"):
        one.request(b"fail", WAIT)
    with pytest.raises(vz.ZenohRemoteQueryError, match=f"^no Queryable endpoint is bound for {key}/three$"):
        three.request(b"x", WAIT)
    _until(lambda: len(completed) == 1)  # after the successful reply only
    assert set(threads) == {worker}

    # Queries that are not protobuf, or carry no payload, get error replies.
    with pytest.raises(vz.ZenohRemoteQueryError,
                       match="^Zenoh Query expected application/protobuf, received application/octet-stream$"):
        one.request_sample(vz._QueryPayload(b"x", OCTET), WAIT)
    queryable_known(plain(b), f"{key}/one")
    reply = plain(b).get(f"{key}/one", zenoh.handlers.FifoChannel(1), timeout=WAIT).recv()  # no payload at all
    assert reply.err.payload.to_bytes() == b"Zenoh Query expected application/protobuf, received None"
    assert str(reply.err.encoding) == "text/plain"

    first.close()
    assert two.request(b"x", WAIT) == b"twox"
    second.close()
    second.close()
    worker.join(WAIT)
    assert not worker.is_alive() and not _threads(f"zenoh-queryable:{key}")
    _until(lambda: not one.is_matching())
    duplicate.start(lambda request: b"again")
    one.wait_for_matching(WAIT)
    assert one.request(b"x", WAIT) == b"again"
    [new_worker] = _threads(f"zenoh-queryable:{key}")
    assert new_worker is not worker
    duplicate.close()
    for client in (one, two, three):
        client.close()


def test_dispatcher_endpoint_closed_from_its_own_worker(sessions, key):
    a, b = sessions
    dispatcher = vz.ZenohQueryableDispatcher(a, key, capacity=1)
    endpoint = dispatcher.binding("e")
    endpoint.start(lambda request: endpoint.close())
    client = vz.ZenohQueryClient(b, f"{key}/e")
    client.wait_for_matching(WAIT)
    with pytest.raises(vz.ZenohRemoteQueryError,
                       match="^Zenoh Queryable endpoint cannot be closed from its own worker thread$"):
        client.request(b"x", WAIT)
    _until(lambda: not _threads(f"zenoh-queryable:{key}"))
    client.close()


def test_a_session_closed_before_the_kits_objects_ends_their_threads_quietly(key, caplog):
    session = zenoh.open(_config(listen="tcp/127.0.0.1:0"))
    endpoint = vz.ZenohQueryableDispatcher(session, key, capacity=2).binding("e")
    endpoint.start(lambda request: request)
    callback = vz.ZenohCallbackInputBinding(session, key + "/in", print)
    callback.start(print, POLICY)
    with caplog.at_level(logging.DEBUG, logger="vorn_node"):
        session.close()
        # The thread that waited in Zenoh's channel ends with it; the dispatcher's own queue ends at close.
        _until(lambda: not _threads("zenoh-shm-stream-callback:" + key))
        endpoint.close()
        callback.close()
        assert not _threads("zenoh-queryable:" + key)
    assert [r.getMessage() for r in caplog.records] == []


# ---- a peer on Zenoh's default configuration ----


@pytest.fixture(scope="module")
def optimising_peer():
    """A listening session as the kit opens its own, and a peer on Zenoh's default configuration, which
    moves payloads above its threshold into shared memory once its provider is up."""
    endpoint = loopback_endpoint()
    kit = zenoh.open(_config(listen=endpoint))
    peer = zenoh.open(peer_config(connect=endpoint))
    yield kit, peer
    peer.close()
    kit.close()


def test_network_inputs_read_plain_forms_that_zenoh_moved_through_shared_memory(optimising_peer, key):
    kit, peer = optimising_peer
    polled = vz.ZenohPolledInputBinding(kit, key)
    polled.start(POLICY)
    received, reported = [], []
    callback = vz.ZenohCallbackInputBinding(kit, key, reported.append)
    callback.start(received.append, ReceiveBufferPolicy(64, OverflowPolicy.DROP_OLDEST))
    in_shm = []
    raw = kit.declare_subscriber(key, lambda sample: in_shm.append(sample.payload.as_shm() is not None))
    publisher = peer.declare_publisher(key)
    _subscribed(peer, key)
    taken, sequence = [], 0
    deadline = time.monotonic() + WAIT
    while not any(in_shm[-1:]) and time.monotonic() < deadline:  # the peer's provider starts lazily
        sequence += 1
        publisher.put(codec.encode_message(Message(1, sequence, {"t": "x" * 8192})), encoding=PROTOBUF)
        while (message := polled.try_receive()) is not None:
            taken.append(message.sequence)
        time.sleep(0.01)
    assert any(in_shm), "the peer never used shared memory"
    _until(lambda: len(received) == sequence)
    while (message := polled.try_receive()) is not None:
        taken.append(message.sequence)
    assert taken == list(range(1, sequence + 1))
    assert [m.sequence for m in received] == taken and received[-1].payload["t"] == "x" * 8192
    assert reported == []

    # A request that the peer sends, and a reply that it sends, to network-mode bindings of the kit.
    bindings = [callback, polled]
    for serving, asking in ((kit, peer), (peer, kit)):
        prefix = f"{key}/{len(bindings)}"
        server = vz.ZenohRequestServerDispatcher(serving, prefix, capacity=4).binding("echo")
        server.start(lambda payload: payload)
        client = vz.ZenohRequestClientBinding(asking, f"{prefix}/echo")
        vz.ZenohQueryClient(asking, f"{prefix}/echo").wait_for_matching(WAIT)
        assert client.request({"t": "y" * 8192}, WAIT) == {"t": "y" * 8192}
        bindings += [client, server]
    for binding in bindings:
        binding.close()
    raw.undeclare()
    publisher.undeclare()


# Images large enough for Zenoh's shared-memory transport optimisation, which moves those that fit its
# pool (16 MB by default) through shared memory and sends the others as ordinary bytes.
_MB = 1 << 20
_IMAGE_SIZES = [1 * _MB, 1 * _MB, 1 * _MB, 4 * _MB, 16 * _MB, 64 * _MB]


@pytest.fixture(scope="module", params=["native", "package"])
def default_sender(request):
    """A sender on Zenoh's defaults (a native session as open_native_session opens it, or one of the
    `zenoh` package) and a native receiver set up as a Node's own session."""
    endpoint = loopback_endpoint()
    receiver = vz.open_native_session(_config(listen=endpoint))
    sender = (vz.open_native_session if request.param == "native" else zenoh.open)(peer_config(connect=endpoint))
    yield sender, receiver
    sender.close()
    receiver.close()


def _big_image(size):
    return ImageValue("mono8", size, 1, MediaBuffer.from_bytes(bytes(range(256)) * (size // 256)))


def _in_shm(sample):
    return sample.payload.is_shm if isinstance(sample, vz._NativeSample) else sample.payload.as_shm() is not None


def _delivered(publish, polled):
    """Publishes until `polled` takes something: data goes with congestion control DROP, and Zenoh
    drops the largest often when its queues are full. A refused sample raises from the binding."""
    for _ in range(40):
        publish()
        deadline = time.monotonic() + 0.5  # what arrives takes a tenth of that
        while time.monotonic() < deadline:
            if (message := polled.try_receive()) is not None:
                return message
            time.sleep(0.002)
    raise AssertionError("nothing arrived")


@pytest.mark.parametrize("send_mode, receive_mode", [(NET, NET), (NET, SHM), (SHM, NET), (SHM, SHM)])
def test_large_images_arrive_whatever_storage_zenoh_chose(default_sender, key, send_mode, receive_mode):
    sender, receiver = default_sender
    # Room for the largest twice: the one before may still be held while the next is written.
    output = vz.ZenohStreamOutputBinding(sender, key, mode=send_mode, shared_memory_pool_size_bytes=160 * _MB)
    polled = vz.ZenohPolledInputBinding(receiver, key, mode=receive_mode)
    polled.start(POLICY)
    in_shm = []
    watch = vz.ZenohShmCallbackSubscriber(receiver, key)
    watch.start_samples(lambda sample: in_shm.append(_in_shm(sample)), 8, print)
    warm_up = Message(0, 0, {"img": _big_image(_MB)})
    deadline = time.monotonic() + WAIT
    while not any(in_shm) and time.monotonic() < deadline:  # the sender's provider starts lazily
        _delivered(lambda: output.publish(warm_up), polled)
        _until(lambda: in_shm)
    assert any(in_shm), "Zenoh moved nothing through shared memory"
    in_shm.clear()
    for sequence, size in enumerate(_IMAGE_SIZES, 1):
        image = _big_image(size)
        message = _delivered(lambda: output.publish(Message(0, sequence, {"img": image})), polled)
        assert message.sequence == sequence
        assert message.payload["img"].width == size and message.payload["img"].data.to_bytes() == image.data.to_bytes()
        del message  # lets go of the received memory
    # Through shared memory and in ordinary bytes alike (the largest does not fit Zenoh's own pool).
    assert any(in_shm) and (send_mode is SHM or not all(in_shm))
    # Requests and replies too, in each direction's mode.
    servers = vz.ZenohRequestServerDispatcher(receiver, key, capacity=4)
    server = servers.binding("echo", request_transport=receive_mode, response_transport=send_mode,
                             shared_memory_pool_size_bytes=8 * _MB)
    server.start(lambda payload: payload)
    client = vz.ZenohRequestClientBinding(sender, f"{key}/echo", request_transport=send_mode,
                                          response_transport=receive_mode, shared_memory_pool_size_bytes=8 * _MB)
    vz.ZenohQueryClient(sender, f"{key}/echo").wait_for_matching(WAIT)
    image = _big_image(4 * _MB)
    assert client.request({"img": image}, WAIT)["img"].data.to_bytes() == image.data.to_bytes()
    for binding in (client, server, watch, polled, output):
        binding.close()


# ---- request port bindings ----


@pytest.mark.parametrize("request_mode, response_mode", [(NET, NET), (NET, SHM), (SHM, NET), (SHM, SHM)])
def test_request_bindings_answer_in_each_direction_mode(sessions, key, request_mode, response_mode):
    a, b = sessions
    servers = vz.ZenohRequestServerDispatcher(a, key, capacity=4)
    server = servers.binding("echo", request_transport=request_mode, response_transport=response_mode,
                             shared_memory_pool_size_bytes=1 << 16)
    server.start(lambda payload: {**payload, "served": True})
    client = vz.ZenohRequestClientBinding(b, f"{key}/echo", request_transport=request_mode,
                                          response_transport=response_mode, shared_memory_pool_size_bytes=1 << 16)
    vz.ZenohQueryClient(b, f"{key}/echo").wait_for_matching(WAIT)
    reply = client.request({"n": 3, "img": _image()}, WAIT)
    assert reply["n"] == 3 and reply["served"] is True and reply["img"].data.to_bytes() == b"abcdef"
    assert client.request({"n": 4}, None)["n"] == 4
    client.close()
    client.close()
    server.close()
    server.close()


def test_request_bindings_map_failures(sessions, key):
    a, b = sessions
    servers = vz.ZenohRequestServerDispatcher(a, key, capacity=4)

    def failing(payload):
        raise KeyError("no such thing")

    ports = {
        "failing": servers.binding("failing"),
        "strict": servers.binding("strict", request_transport=SHM),
        "plain": servers.binding("plain"),
    }
    ports["failing"].start(failing)
    ports["strict"].start(lambda payload: payload)
    ports["plain"].start(lambda payload: payload)
    probe = vz.ZenohQueryClient(b, f"{key}/plain")
    probe.wait_for_matching(WAIT)
    with pytest.raises(vz.ZenohRemoteRequestError, match="^'no such thing'$"):
        vz.ZenohRequestClientBinding(b, f"{key}/failing").request({}, WAIT)
    # The packed form is the shared-memory server's in ordinary bytes too; the plain form is not.
    assert vz.ZenohRequestClientBinding(b, f"{key}/strict").request({"img": _image()}, WAIT)["img"].data.to_bytes() \
        == b"abcdef"
    with pytest.raises(vz.ZenohRemoteRequestError, match="^Unexpected protobuf payload for the fixed transfer mode$"):
        vz.ZenohRequestClientBinding(b, f"{key}/strict").request({"x": 1}, WAIT)
    with pytest.raises(vz.ZenohShmProtocolError, match="^Unexpected protobuf payload for the fixed transfer mode$"):
        vz.ZenohRequestClientBinding(b, f"{key}/plain", response_transport=SHM).request({}, WAIT)
    with pytest.raises(vz.ZenohRemoteRequestError, match=f"^no Queryable endpoint is bound for {key}/other$"):
        vz.ZenohRequestClientBinding(b, f"{key}/other").request({}, WAIT)
    assert vz.ZenohRequestClientBinding(b, f"{key}/plain", request_transport=SHM,
                                        shared_memory_pool_size_bytes=4096).request({"x": 1}, WAIT) == {"x": 1}
    nobody = vz.ZenohRequestClientBinding(b, "vorn/test/nobody/here")
    with pytest.raises(vz.ZenohRequestError, match=(
            "^Zenoh Query completed without a response: no queryable on 'vorn/test/nobody/here' answered "
            r"\(none is declared there, or it let the query go unanswered\); start the server that serves this "
            "key, or check that the request uses the server's endpoint$")):
        nobody.request({}, 5.0)  # ends at once: no queryable matches
    nobody.close()
    with pytest.raises(vz.ZenohRequestError, match="^Zenoh Query client is closed$"):
        nobody.request({}, WAIT)
    shm_client = vz.ZenohRequestClientBinding(b, f"{key}/plain", request_transport=SHM,
                                              shared_memory_pool_size_bytes=4096)
    shm_client.close()
    with pytest.raises(vz.ZenohShmProviderError, match="^Zenoh SHM provider is closed$"):
        shm_client.request({}, WAIT)
    for port in ports.values():
        port.close()
    probe.close()


def test_request_binding_construction(sessions):
    a, _ = sessions
    with pytest.raises(ValueError, match="^Data bindings require a concrete transport mode$"):
        vz.ZenohRequestClientBinding(a, "k", request_transport="auto", response_transport="auto")
    servers = vz.ZenohRequestServerDispatcher(a, "vorn/test/construction", capacity=1)
    with pytest.raises(ValueError, match="^SHM output requires a pool size$"):
        servers.binding("y", response_transport=SHM)
    servers.binding("z", request_transport=SHM).close()


# ---- the library's errors ----


@pytest.fixture(scope="module")
def busy_endpoint():
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        yield f"tcp/127.0.0.1:{busy.getsockname()[1]}"


def _node_listening_on(endpoint):
    node = vorn_node.Node(config_type=vorn_node.EmptyConfig)
    settings = json.dumps({"listen": {"endpoints": [endpoint]}})
    node.start(node_id="errors_node", connection=NodeConnectionConfig(vorn_endpoint=loopback_endpoint(),
                                                                      zenoh_config=settings))


def _busy_text(endpoint):
    return (f"Can not create a new TCP listener bound to {endpoint}: [{endpoint.removeprefix('tcp/')}: Address already"
            " in use (os error 98)]")


# The library's texts name places in the sources of the machine it was built on; the kit's errors
# keep everything else of them, for either kind of session.
@pytest.mark.parametrize("call, text", [
    (lambda busy: _node_listening_on(busy), lambda busy: "zenoh_config: " + _busy_text(busy)),
    (lambda busy: _node_listening_on("nowhere/127.0.0.1:1"),
     lambda busy: "zenoh_config: Unicast not supported for nowhere protocol"),
    (lambda busy: vz.open_native_session(_config(listen=busy)), _busy_text),
    (lambda busy: vz.open_native_session(_config(listen="tcp/no.such.host.invalid:1")), None),
    (lambda busy: host._connect_config("not an endpoint"),
     lambda busy: "Endpoints must be of the form <protocol>/<address>[?<metadata>][#<config>]: not an endpoint"),
])
def test_library_errors_name_no_source_files(busy_endpoint, call, text, monkeypatch):
    monkeypatch.delenv("ZENOH_CONFIG", raising=False)
    with pytest.raises(zenoh.ZError) as raised:
        call(busy_endpoint)
    assert ".rs:" not in str(raised.value) and str(raised.value)
    if text is not None:
        assert str(raised.value) == text(busy_endpoint)


@pytest.mark.parametrize("declare, error", [
    (lambda s: vz.ZenohStreamOutputBinding(s, "a//b", mode=NET), zenoh.ZError),
    (lambda s: vz.ZenohPolledInputBinding(s, "/a", mode=NET).start(POLICY), zenoh.ZError),
    (lambda s: vz.ZenohQueryableDispatcher(s, "a//b", capacity=1).binding("q").start(lambda r: r), zenoh.ZError),
    (lambda s: vz.ZenohQueryClient(s, "a/").request(b"x", WAIT), vz.ZenohQueryError),  # the text within
])
def test_library_errors_of_either_session_name_no_source_files(sessions, declare, error):
    for session in sessions:
        with pytest.raises(error, match="Invalid Key Expr `") as raised:
            declare(session)
        assert ".rs:" not in str(raised.value) and str(raised.value).endswith(" as well as leading and trailing slashes")


# ---- user and password, and settings the build cannot honour ----


def _usrpwd(config, **credentials):
    config.insert_json5("transport/auth/usrpwd", json.dumps(credentials))
    return config


@pytest.fixture(params=["package", "native"])
def guarded(request, tmp_path):
    """A listening session, as an Orchestrator's (the `zenoh` package's) or the kit's own, that admits
    only the user "node" with the password "secret"; and its endpoint."""
    users = tmp_path / "users.txt"
    users.write_text("node:secret\n")
    endpoint = loopback_endpoint()
    config = _usrpwd(_config(listen=endpoint), user="orchestrator", password="own", dictionary_file=str(users))
    session = (zenoh.open if request.param == "package" else vz.open_native_session)(config)
    yield session, endpoint
    session.close()


def _client_config(endpoint, **credentials):
    config = _config(connect=endpoint)
    config.insert_json5("mode", '"client"')  # a client's open fails at once when no link is admitted
    return _usrpwd(config, **credentials) if credentials else config


def test_user_and_password_are_sent_and_a_session_without_them_is_refused(guarded):
    from vorn_node.routing import REGISTRATION_KEY_PREFIX
    from vorn_node.zenoh_control import ZenohNodeRegistrationServer

    session, endpoint = guarded
    vz.open_native_session(_client_config(endpoint, user="node", password="secret")).close()
    for credentials in ({}, {"user": "node", "password": "wrong"}, {"user": "other", "password": "secret"}):
        with pytest.raises(zenoh.ZError, match=r"^Unable to connect to any of \[Single\(" + endpoint):
            vz.open_native_session(_client_config(endpoint, **credentials))

    # A hosted Node given them registers.
    registered = []
    server = ZenohNodeRegistrationServer(session, REGISTRATION_KEY_PREFIX, lambda r: registered.append(r.node_id),
                                         capacity=4)
    server.start()
    node = vorn_node.Node(config_type=vorn_node.EmptyConfig)
    settings = json.dumps({"transport": {"auth": {"usrpwd": {"user": "node", "password": "secret"}}}})
    node.start(node_id="guarded_node", connection=NodeConnectionConfig(vorn_endpoint=endpoint, zenoh_config=settings))
    try:
        _until(lambda: "guarded_node" in registered)
    finally:
        node.close()
        server.close()


_NO_PLUGINS = "this build of Zenoh loads no plugins; remove the setting, and run plugins in a Zenoh router"


@pytest.mark.parametrize("key, value, text", [
    ("plugins_loading/enabled", "true", "plugins_loading/enabled: " + _NO_PLUGINS),
    ("plugins/rest", '{"http_port": 8000}', "plugins/rest: " + _NO_PLUGINS),
])
def test_settings_the_build_cannot_honour_fail_open(key, value, text, monkeypatch):
    config = _config()
    config.insert_json5(key, value)
    with pytest.raises(zenoh.ZError, match=f"^{text}$"):
        vz.open_native_session(config)
    monkeypatch.delenv("ZENOH_CONFIG", raising=False)
    node = vorn_node.Node(config_type=vorn_node.EmptyConfig)
    with pytest.raises(zenoh.ZError, match=f"^zenoh_config: {text}$"):
        node.start(node_id="plugin_node", connection=NodeConnectionConfig(
            vorn_endpoint=loopback_endpoint(), zenoh_config=json.dumps({key.split("/")[0]: json.loads(
                "{" + json.dumps(key.split("/")[1]) + ": " + value + "}")})))


def test_stub_names_match_the_module():
    import ast
    import pathlib

    from vorn_node._vorn import zenoh as native

    stub = pathlib.Path(vz.__file__).parent / "_vorn" / "zenoh.pyi"
    tree = ast.parse(stub.read_text())
    declared = {node.name for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    declared |= {t.id for node in tree.body if isinstance(node, ast.Assign) for t in node.targets}
    helpers = {"_QueryReceiver", "_TransportLike", "_Session"}  # names of the stub alone
    assert declared - helpers == {name for name in vars(native) if not name.startswith("__")}


def test_the_process_exits_cleanly_with_bindings_left_open():
    import subprocess
    import sys

    code = f"""
import json, socket, zenoh
from vorn_node import zenoh as vz
from vorn_node.transport import OverflowPolicy, ReceiveBufferPolicy
def config(**endpoints):
    c = zenoh.Config()
    c.insert_json5("scouting/multicast/enabled", "false")
    for name, endpoint in endpoints.items():
        c.insert_json5(name + "/endpoints", json.dumps([endpoint]))
    return c
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    endpoint = "tcp/127.0.0.1:%d" % s.getsockname()[1]
a = zenoh.open(config(listen=endpoint))
b = zenoh.open(config(connect=endpoint))
binding = vz.ZenohCallbackInputBinding(b, "vorn/exit/x", print)
binding.start(print, ReceiveBufferPolicy(4, OverflowPolicy.DROP_OLDEST))
wire = vz.ZenohCallbackSubscriber(b, "vorn/exit/y")
wire.start(print, 4)
endpoint = vz.ZenohQueryableDispatcher(a, "vorn/exit", capacity=2).binding("q")
endpoint.start(lambda request: request)
client = vz.ZenohQueryClient(b, "vorn/exit/q")
client.wait_for_matching(5.0)
assert client.request(b"x", 5.0) == b"x"
"""
    for _ in range(2):  # the failure it guards against is a race at exit
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert "FATAL" not in done.stderr


@pytest.mark.parametrize("rust_log", [None, "zenoh=info"])
def test_native_sessions_log_what_rust_log_asks_for(rust_log):
    # Zenoh's own log inside the kit: off unless RUST_LOG asks, then written to standard output.
    import os
    import subprocess
    import sys

    code = (
        "from vorn_node.zenoh import open_native_session\n"
        "open_native_session({'mode': 'peer', 'listen': {'endpoints': ['tcp/127.0.0.1:0']},"
        " 'scouting': {'multicast': {'enabled': False}}}).close()\n"
    )
    env = {k: v for k, v in os.environ.items() if k != "RUST_LOG"}
    if rust_log:
        env["RUST_LOG"] = rust_log
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    if rust_log:
        assert "Zenoh can be reached at: tcp/127.0.0.1:" in done.stdout
    else:
        assert done.stdout == "" and done.stderr == ""
