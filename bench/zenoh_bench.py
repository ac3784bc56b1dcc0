"""Stream throughput and one-way latency of the Zenoh stream bindings next to plain Zenoh.

Two sessions on loopback, one listening and one connecting, as two Nodes would hold them: the
sending session lives in a child process (so that sender and receiver do not share one interpreter
lock), the receiving one here. The same bytes travel through the kit's stream bindings (network and
shared-memory mode) and through plain `zenoh` put/subscribe between the same two sessions.

Run: PYTHONPATH=build/pkg .venv/bin/python bench/zenoh_bench.py [--quick]
"""

import argparse
import gc
import json
import socket
import statistics
import subprocess
import sys
import threading
import time

import zenoh
import zenoh.shm

from vorn_node import codec
from vorn_node import zenoh as vz
from vorn_node.contract import TransportMode
from vorn_node.message import ImageValue, MediaBuffer, Message
from vorn_node.transport import OverflowPolicy, ReceiveBufferPolicy

OCTET = zenoh.Encoding.APPLICATION_OCTET_STREAM
PROTOBUF = zenoh.Encoding.APPLICATION_PROTOBUF
SCALARS = {f"f{i}": (i if i % 2 else float(i)) for i in range(8)}
IMAGES = {"64 KB": ("mono8", 256, 256, 1), "1 MB": ("mono8", 1024, 1024, 1), "1920x1080 rgb24": ("rgb24", 1920, 1080, 3)}
MODES = ("zenoh_network", "zenoh_shared_memory")


def config(kind, endpoint):
    c = zenoh.Config()
    c.insert_json5("mode", '"peer"')
    c.insert_json5("scouting/multicast/enabled", "false")
    c.insert_json5("transport/shared_memory/transport_optimization/enabled", "false")
    c.insert_json5(f"{kind}/endpoints", json.dumps([endpoint]))
    return c


def wait_matching(session, key):
    probe = session.declare_publisher(key)
    deadline = time.monotonic() + 5
    while not probe.matching_status.matching:
        if time.monotonic() > deadline:
            raise RuntimeError("no subscriber on " + key)
        time.sleep(0.001)
    probe.undeclare()


def image(name):
    encoding, width, height, channels = IMAGES[name]
    data = bytes(range(256)) * (width * height * channels // 256)
    return ImageValue(encoding, width, height, MediaBuffer.from_bytes(data)), data


# ---- the sending side, in the child process ----


def sender(endpoint):
    session = zenoh.open(config("connect", endpoint))
    out = sys.stdout
    for line in sys.stdin:
        job = json.loads(line)
        key, kind, mode = job["key"], job["kind"], job.get("mode", "zenoh_network")
        if job["op"] == "throughput":
            if kind == "plain":
                publisher = session.declare_publisher(key, encoding=PROTOBUF)
                payload = codec.encode_message(Message(0, 0, SCALARS))
                send = lambda i: publisher.put(payload)  # noqa: E731
                close = publisher.undeclare
            else:
                binding = vz.ZenohStreamOutputBinding(session, key, mode=mode, shared_memory_pool_size_bytes=1 << 24)
                messages = [Message(i, i, SCALARS) for i in range(job["n"])]
                send = lambda i: binding.publish(messages[i])  # noqa: E731
                close = binding.close
            wait_matching(session, key)
            start = time.perf_counter()
            for i in range(job["n"]):
                send(i)
            elapsed = time.perf_counter() - start
        else:
            img, data = image(job["image"])
            if kind == "plain":
                publisher = session.declare_publisher(key, encoding=OCTET)
                close = publisher.undeclare
                if mode == "zenoh_shared_memory":
                    provider = zenoh.shm.ShmProvider.default_backend(4 * len(data) + (1 << 20))

                    def send(_):
                        buffer = provider.alloc(len(data), zenoh.shm.GarbageCollect())
                        buffer[:] = data
                        publisher.put(zenoh.ZBytes(buffer))
                else:
                    send = lambda _: publisher.put(data)  # noqa: E731
            else:
                binding = vz.ZenohStreamOutputBinding(session, key, mode=mode,
                                                      shared_memory_pool_size_bytes=4 * len(data) + (1 << 20))
                close = binding.close
                send = lambda i: binding.publish(Message(0, i, {"img": img}))  # noqa: E731
            wait_matching(session, key)
            stamps = []
            for i in range(job["rounds"]):
                sys.stdin.readline()  # the receiver is ready for the next one
                start = time.monotonic_ns()
                send(i)
                stamps.append((start, time.monotonic_ns()))
            elapsed = stamps
        print(json.dumps({"result": elapsed}), file=out, flush=True)
        sys.stdin.readline()  # the receiver has what it needs
        close()
    session.close()


# ---- the receiving side ----


class Receipts:
    def __init__(self):
        self.count = 0
        self.first = self.last = 0.0
        self.at = 0
        self.event = threading.Event()

    def __call__(self, _item):
        now = time.perf_counter()
        if not self.count:
            self.first = now
        self.count += 1
        self.last = now
        self.at = time.monotonic_ns()
        self.event.set()


class Bench:
    def __init__(self, quick):
        self.n, self.rounds = (5_000, 15) if quick else (50_000, 60)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            endpoint = f"tcp/127.0.0.1:{s.getsockname()[1]}"
        self.session = zenoh.open(config("listen", endpoint))
        self.child = subprocess.Popen([sys.executable, __file__, "--sender", endpoint], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        self.keys = (f"vorn/bench/{i}" for i in range(10_000))

    def tell(self, message):
        self.child.stdin.write((json.dumps(message) if isinstance(message, dict) else message) + "\n")
        self.child.stdin.flush()

    def result(self):
        return json.loads(self.child.stdout.readline())["result"]

    def subscribe(self, kind, mode, key, receipts, capacity):
        if kind == "plain":
            subscriber = self.session.declare_subscriber(key, zenoh.handlers.Callback(receipts))
            return subscriber.undeclare
        binding = vz.ZenohCallbackInputBinding(self.session, key, print, mode=mode)
        binding.start(receipts, ReceiveBufferPolicy(capacity, OverflowPolicy.DROP_OLDEST))
        return binding.close

    def throughput(self, kind, mode):
        key, receipts = next(self.keys), Receipts()
        close = self.subscribe(kind, mode, key, receipts, 1 << 16)
        self.tell({"op": "throughput", "kind": kind, "mode": mode, "key": key, "n": self.n})
        sent = self.result()
        seen, since = -1, time.perf_counter()
        while receipts.count < self.n and time.perf_counter() - since < 1.0:
            if receipts.count != seen:
                seen, since = receipts.count, time.perf_counter()
            time.sleep(0.001)
        self.tell("done")
        close()
        rate = (receipts.count - 1) / (receipts.last - receipts.first) if receipts.count > 1 else 0.0
        return rate, receipts.count, self.n / sent

    def latency(self, kind, mode, name):
        key, receipts = next(self.keys), Receipts()
        close = self.subscribe(kind, mode, key, receipts, 4)
        self.tell({"op": "latency", "kind": kind, "mode": mode, "key": key, "image": name, "rounds": self.rounds})
        arrivals = []
        for _ in range(self.rounds):
            receipts.event.clear()
            self.tell("next")
            # Congestion control drops a message that finds the queue full: such a round is lost.
            arrivals.append(receipts.at if receipts.event.wait(5) else None)
            gc.collect()  # what arrived is dropped, so that its shared memory can return to the pool
        stamps = self.result()
        self.tell("done")
        close()
        delays = [arrival - start for arrival, (start, _) in zip(arrivals, stamps) if arrival is not None]
        total = statistics.median(delays) / 1e3 if delays else float("nan")
        send = statistics.median(end - start for start, end in stamps) / 1e3
        return total, send, self.rounds - len(delays)

    def run(self):
        print(f"Stream throughput: 8 scalar fields, {self.n} messages, received per second by a Python callback")
        plain, count, sent = self.throughput("plain", "zenoh_network")
        print(f"  plain zenoh put/subscribe          {plain:>9,.0f} msg/s   received {count:>6}   sent {sent:>9,.0f} msg/s")
        for mode in MODES:
            rate, count, sent = self.throughput("kit", mode)
            print(f"  kit bindings, {mode:<20} {rate:>9,.0f} msg/s   received {count:>6}   sent {sent:>9,.0f} msg/s"
                  f"   plain/kit {plain / rate if rate else float('inf'):.2f}x")
        print(f"\nOne-way latency, median of {self.rounds} (microseconds; send = time spent in publish or put)")
        for name in IMAGES:
            for mode in MODES:
                kit_total, kit_send, kit_lost = self.latency("kit", mode, name)
                plain_total, plain_send, plain_lost = self.latency("plain", mode, name)
                lost = f"   lost {kit_lost}/{plain_lost}" if kit_lost or plain_lost else ""
                print(f"  {name:<16} {mode:<20} kit {kit_total:>8.0f} (send {kit_send:>6.0f})"
                      f"   plain {plain_total:>8.0f} (send {plain_send:>6.0f})   kit/plain {kit_total / plain_total:.2f}x"
                      + lost)

    def close(self):
        self.child.stdin.close()
        self.child.wait(10)
        self.session.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer messages and rounds")
    parser.add_argument("--sender", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.sender:
        sender(args.sender)
        return
    bench = Bench(args.quick)
    try:
        bench.run()
    finally:
        bench.close()


if __name__ == "__main__":
    main()
