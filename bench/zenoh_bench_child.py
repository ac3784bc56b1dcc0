"""The child processes of zenoh_bench.py, and what both sides share.

A child is either a sending session (`sender package|native ENDPOINT`) that runs the jobs the parent
sends, or one hosted Node (`node sender|receiver ENDPOINT`) driven over the control plane. It reads
JSON lines on stdin and answers in JSON lines on stdout; it ends when its stdin closes, so a parent
that dies takes its children with it.
"""

import itertools
import json
import os
import queue
import signal
import sys
import threading
import time

import zenoh
import zenoh.shm

from vorn_node import codec
from vorn_node import zenoh as vz
from vorn_node.message import ImageValue, MediaBuffer, Message

SCALARS = {f"f{i}": (i if i % 2 else float(i)) for i in range(8)}
# payload name -> image (encoding, width, height, channels); the scalars carry none
PAYLOADS = {
    "scalars": None,
    "64 KB": ("mono8", 256, 256, 1),
    "1 MB": ("mono8", 1024, 1024, 1),
    "1920x1080 rgb24": ("rgb24", 1920, 1080, 3),
}
NETWORK, SHARED_MEMORY = "zenoh_network", "zenoh_shared_memory"
OCTET = zenoh.Encoding.APPLICATION_OCTET_STREAM
PROTOBUF = zenoh.Encoding.APPLICATION_PROTOBUF
MESSAGES = 4096  # distinct prebuilt messages a burst cycles through


def config(kind, endpoint):
    """A loopback peer that neither scouts nor puts large ordinary payloads into shared memory on its
    own: a network-mode row sends bytes, a shared-memory row only what its sender allocated there."""
    c = zenoh.Config()
    c.insert_json5("mode", '"peer"')
    c.insert_json5("scouting/multicast/enabled", "false")
    c.insert_json5("transport/shared_memory/transport_optimization/enabled", "false")
    c.insert_json5(f"{kind}/endpoints", json.dumps([endpoint]))
    return c


def open_session(impl, cfg):
    return zenoh.open(cfg) if impl == "package" else vz.open_native_session(cfg)


def payload_bytes(name):
    """The bytes plain zenoh sends for a payload: the encoded scalar message, or the raw pixels."""
    if PAYLOADS[name] is None:
        return codec.encode_message(Message(0, 0, SCALARS))
    _, width, height, channels = PAYLOADS[name]
    return bytes(range(256)) * (width * height * channels // 256)


def payload_values(name):
    if PAYLOADS[name] is None:
        return SCALARS
    encoding, width, height, _ = PAYLOADS[name]
    return {"img": ImageValue(encoding, width, height, MediaBuffer.from_bytes(payload_bytes(name)))}


class Lines:
    """stdin, line by line, through a queue; when stdin closes the process ends within seconds."""

    def __init__(self):
        self._queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in sys.stdin:
            self._queue.put(line.strip())
        self._queue.put(None)
        time.sleep(5)
        os._exit(1)  # the parent is gone and the main thread did not end in time

    def next(self):
        line = self._queue.get()
        if line is None:
            raise SystemExit(0)
        return line

    def pending(self):
        return not self._queue.empty()


def say(**fields):
    print(json.dumps(fields), flush=True)


# ---- a sending session ----


def warm_up(lines, send):
    """Sends until the parent has seen a message on every route, then tells it that nothing more comes."""
    while not lines.pending():
        send()
        time.sleep(0.002)
    assert lines.next() == "go"
    say(quiet=True)


def stream(session, lines, job):
    """A burst of n scalar messages, round robin over the keys; reports wall and process CPU time."""
    keys, n = job["keys"], job["n"]
    if job["kind"] == "plain":
        publishers = [session.declare_publisher(key, encoding=PROTOBUF) for key in keys]
        calls, closers = [p.put for p in publishers], [p.undeclare for p in publishers]
        items = [payload_bytes("scalars")]
    else:
        outputs = [vz.ZenohStreamOutputBinding(session, key, mode=NETWORK) for key in keys]
        calls, closers = [o.publish for o in outputs], [o.close for o in outputs]
        items = [Message(i, i, SCALARS) for i in range(MESSAGES)]
    try:
        warm_up(lines, lambda: [call(items[0]) for call in calls])
        assert lines.next() == "burst"
        schedule = zip(itertools.cycle(calls), itertools.islice(itertools.cycle(items), n))
        wall, cpu = time.perf_counter(), time.process_time()
        for call, item in schedule:
            call(item)
        cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
        say(wall=wall, cpu=cpu)
        assert lines.next() == "done"
    finally:
        for close in closers:
            close()


def latency(session, lines, job):
    """Rounds of one message each, sent when the parent asks; reports when each publish began and ended.

    In shared memory an image is written into its shared-memory buffer before the clock starts, as a
    camera driver writes its frames: plain zenoh into a buffer of its provider, the kit into a buffer
    loaned from its binding (loan_buffer), which the publish then sends without a copy."""
    name, mode = job["payload"], job["mode"]
    data = payload_bytes(name)
    image = PAYLOADS[name]
    prepare = lambda: None  # noqa: E731  (what is made ready before a round's clock starts)
    if job["kind"] == "plain":
        publisher = session.declare_publisher(job["key"], encoding=PROTOBUF if image is None else OCTET)
        close = publisher.undeclare
        if mode == SHARED_MEMORY:
            provider = zenoh.shm.ShmProvider.default_backend(4 * len(data) + (1 << 20))
            policy = zenoh.shm.BlockOn(zenoh.shm.GarbageCollect())
            ready = []

            def prepare():
                buffer = provider.alloc(len(data), policy)
                buffer[:] = data
                ready.append(buffer)

            def send(_):
                publisher.put(zenoh.ZBytes(ready.pop()))
        else:
            send = lambda _: publisher.put(data)  # noqa: E731
    else:
        pool = 4 * len(data) + (1 << 20) if mode == SHARED_MEMORY else None
        binding = vz.ZenohStreamOutputBinding(session, job["key"], mode=mode, shared_memory_pool_size_bytes=pool)
        close = binding.close
        if mode == SHARED_MEMORY and image is not None:
            encoding, width, height, _ = image
            ready = []

            def prepare():
                loan = binding.loan_buffer(len(data))
                loan[:] = data
                ready.append({"img": ImageValue(encoding, width, height, MediaBuffer.from_bytes(loan))})

            send = lambda i: binding.publish(Message(0, i, ready.pop()))  # noqa: E731
        else:
            values = payload_values(name)
            send = lambda i: binding.publish(Message(0, i, values))  # noqa: E731

    def warm(i):
        prepare()
        send(i)

    try:
        warm_up(lines, lambda: warm(0))
        stamps = []
        for i in range(job["rounds"]):
            lines.next()  # the receiver is ready for the next one
            prepare()
            start = time.monotonic_ns()
            send(i)
            stamps.append((start, time.monotonic_ns()))
        say(stamps=stamps)
        assert lines.next() == "done"
    finally:
        close()


def sender(impl, endpoint):
    lines = Lines()
    session = open_session(impl, config("connect", endpoint))
    try:
        say(ready=True)
        while True:
            job = json.loads(lines.next())
            (stream if job["op"] == "stream" else latency)(session, lines, job)
    finally:
        session.close()


# ---- one hosted Node ----


def node(role, endpoint):
    from vorn_node import (
        EmptyConfig,
        FieldContract,
        Node,
        NodeConnectionConfig,
        OverflowPolicy,
        PayloadContract,
        ValueKind,
    )
    from vorn_node.port import PortError

    contract = PayloadContract(fields={name: FieldContract(kind=ValueKind.SCALAR) for name in SCALARS})

    class Receiver(Node):
        """Counts what its callback input receives and reports it in every status."""

        def __init__(self):
            super().__init__(config_type=EmptyConfig)
            self.count = 0
            self.status_reads = 0
            self.declare_callback_input("scalars", payload_contract=contract, capacity=1 << 16,
                                        overflow=OverflowPolicy.DROP_OLDEST, callback=self._count)

        def _count(self, _message):
            self.count += 1

        @property
        def status_metrics(self):
            self.status_reads += 1
            return {"count": self.count, "at_ns": time.monotonic_ns(), "status_reads": self.status_reads}

        def halt(self):
            pass

    class Sender(Node):
        """Publishes as fast as it can while it is started: on a thread of its own, or (`looper`) on
        the application thread, in bursts between control operations (`prober`: and between quick
        reads of an input and of the Node's status)."""

        def __init__(self, threaded=True, probed=False):
            super().__init__(config_type=EmptyConfig, on_start=self._on_start, on_stop=self.halt)
            self.count = 0
            self.status_reads = 0
            self.out = self.declare_stream_output("scalars", payload_contract=contract)
            self.probe = self.declare_polled_input("probe", payload_contract=contract, capacity=1,
                                                   overflow=OverflowPolicy.DROP_OLDEST) if probed else None
            self._halt = threading.Event()
            self._halt.set()
            self._threaded = threaded
            self._thread = None
            self._application = threading.get_ident()  # its own status reads are not published

        def _on_start(self):
            self._halt.clear()
            if self._threaded:
                self._thread = threading.Thread(target=self._publish, name="bench-publisher", daemon=True)
                self._thread.start()

        def burst(self):
            """64 messages, when started."""
            if self._halt.is_set():
                return
            publish = self.out.publish
            try:
                for _ in range(64):
                    publish(timestamp_ns=time.monotonic_ns(), payload=SCALARS)
                    self.count += 1
            except PortError:
                pass

        def read_probe(self):
            """The quick reads an application makes between bursts, when started and probed."""
            if self.probe is None or self._halt.is_set():
                return
            self.probe.latest()
            self.probe.poll_latest()
            self.probe.dropped_count  # noqa: B018 (the read is the point)
            self.status  # noqa: B018

        def _publish(self):
            publish = self.out.publish
            try:
                while not self._halt.is_set():
                    publish(timestamp_ns=time.monotonic_ns(), payload=SCALARS)
                    self.count += 1
            except PortError:
                pass  # unbound under us

        def halt(self):
            self._halt.set()
            if self._thread is not None:
                self._thread.join()

        @property
        def status_metrics(self):
            self.status_reads += threading.get_ident() != self._application
            return {"count": self.count, "at_ns": time.monotonic_ns(), "status_reads": self.status_reads}

    lines = Lines()
    hosted = Receiver() if role == "receiver" else Sender(threaded=role == "sender", probed=role == "prober")
    hosted.start(node_id=f"bench_{role}", connection=NodeConnectionConfig(vorn_endpoint=endpoint, status_period_ms=100))
    try:
        while hosted.is_running and not lines.pending():
            if role in ("looper", "prober"):
                hosted.process_control(timeout_s=0)
                hosted.burst()
                hosted.read_probe()
            else:
                hosted.process_control(timeout_s=0.05)
    finally:
        hosted.halt()
        hosted.close()


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C is the parent's to handle; it closes our stdin
    {"sender": sender, "node": node}[sys.argv[1]](*sys.argv[2:])
