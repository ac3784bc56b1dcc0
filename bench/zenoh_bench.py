"""Stream throughput and one-way latency of the Zenoh bindings next to plain Zenoh.

Two sessions in one process, one listening and one connecting on loopback, carry the same bytes
through the kit's stream bindings (network and shared-memory mode) and through plain `zenoh`
put/subscribe. Run: PYTHONPATH=build/pkg .venv/bin/python bench/zenoh_bench.py [--quick]
"""

import argparse
import gc
import json
import socket
import statistics
import threading
import time

import zenoh
import zenoh.shm

from vorn_node import codec
from vorn_node import zenoh as vz
from vorn_node.contract import TransportMode
from vorn_node.message import ImageValue, MediaBuffer, Message
from vorn_node.transport import OverflowPolicy, ReceiveBufferPolicy

NET, SHM = TransportMode.ZENOH_NETWORK, TransportMode.ZENOH_SHARED_MEMORY
OCTET = zenoh.Encoding.APPLICATION_OCTET_STREAM
PROTOBUF = zenoh.Encoding.APPLICATION_PROTOBUF
IMAGES = {"64 KB": ("mono8", 256, 256), "1 MB": ("mono8", 1024, 1024), "1920x1080 rgb24": ("rgb24", 1920, 1080)}
CHANNELS = {"mono8": 1, "rgb24": 3}


def open_pair():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        endpoint = f"tcp/127.0.0.1:{s.getsockname()[1]}"

    def config(kind):
        c = zenoh.Config()
        c.insert_json5("mode", '"peer"')
        c.insert_json5("scouting/multicast/enabled", "false")
        c.insert_json5("transport/shared_memory/transport_optimization/enabled", "false")
        c.insert_json5(f"{kind}/endpoints", json.dumps([endpoint]))
        return c

    a = zenoh.open(config("listen"))
    b = zenoh.open(config("connect"))
    return a, b


def wait_matching(session, key):
    probe = session.declare_publisher(key)
    deadline = time.monotonic() + 5
    while not probe.matching_status.matching:
        if time.monotonic() > deadline:
            raise RuntimeError("no subscriber on " + key)
        time.sleep(0.001)
    probe.undeclare()


class Counter:
    def __init__(self):
        self.count = 0
        self.last = 0
        self.lock = threading.Lock()

    def __call__(self, _item):
        with self.lock:
            self.count += 1
            self.last = time.perf_counter()


def drain(counter, expected, idle=0.5):
    seen, since = -1, time.perf_counter()
    while counter.count < expected and time.perf_counter() - since < idle:
        if counter.count != seen:
            seen, since = counter.count, time.perf_counter()
        time.sleep(0.001)


def rate(counter, start):
    return counter.count / (counter.last - start) if counter.count else 0.0


# ---- throughput of small messages ----

SCALARS = {f"f{i}": (i if i % 2 else float(i)) for i in range(8)}


def throughput_kit(a, b, key, mode, n):
    output = vz.ZenohStreamOutputBinding(a, key, mode=mode, shared_memory_pool_size_bytes=1 << 22)
    counter = Counter()
    inp = vz.ZenohCallbackInputBinding(b, key, print, mode=mode)
    inp.start(counter, ReceiveBufferPolicy(1 << 16, OverflowPolicy.DROP_OLDEST))
    wait_matching(a, key)
    messages = [Message(i, i, SCALARS) for i in range(n)]
    start = time.perf_counter()
    for message in messages:
        output.publish(message)
    drain(counter, n)
    result = rate(counter, start), counter.count, inp.dropped_count
    inp.close()
    output.close()
    return result


def throughput_plain(a, b, key, n):
    payload = codec.encode_message(Message(0, 0, SCALARS))
    counter = Counter()
    subscriber = b.declare_subscriber(key, zenoh.handlers.Callback(lambda s: counter(s.payload.to_bytes())))
    publisher = a.declare_publisher(key, encoding=PROTOBUF)
    wait_matching(a, key)
    start = time.perf_counter()
    for _ in range(n):
        publisher.put(payload)
    drain(counter, n)
    result = rate(counter, start), counter.count
    subscriber.undeclare()
    publisher.undeclare()
    return result


# ---- one-way latency of images ----


class Arrivals:
    def __init__(self):
        self.event = threading.Event()
        self.at = 0

    def __call__(self, _item):
        self.at = time.perf_counter_ns()
        self.event.set()


def measure(send, arrivals, rounds):
    totals, sends = [], []
    for _ in range(rounds):
        arrivals.event.clear()
        start = time.perf_counter_ns()
        send()
        sent = time.perf_counter_ns()
        if not arrivals.event.wait(5):
            raise RuntimeError("a message did not arrive")
        totals.append(arrivals.at - start)
        sends.append(sent - start)
        gc.collect()  # drop what the last round received, so that shared memory returns to its pool
    return statistics.median(totals) / 1e3, statistics.median(sends) / 1e3


def latency_kit(a, b, key, mode, image, rounds):
    size = image.data.byte_size
    output = vz.ZenohStreamOutputBinding(a, key, mode=mode, shared_memory_pool_size_bytes=4 * size + (1 << 20))
    arrivals = Arrivals()
    inp = vz.ZenohCallbackInputBinding(b, key, print, mode=mode)
    inp.start(arrivals, ReceiveBufferPolicy(4, OverflowPolicy.DROP_OLDEST))
    wait_matching(a, key)
    sequence = iter(range(1 << 30))
    result = measure(lambda: output.publish(Message(0, next(sequence), {"img": image})), arrivals, rounds)
    inp.close()
    output.close()
    return result


def latency_plain(a, b, key, mode, data, rounds):
    arrivals = Arrivals()
    subscriber = b.declare_subscriber(key, zenoh.handlers.Callback(arrivals))
    publisher = a.declare_publisher(key, encoding=OCTET)
    wait_matching(a, key)
    if mode is SHM:
        provider = zenoh.shm.ShmProvider.default_backend(4 * len(data) + (1 << 20))

        def send():
            buffer = provider.alloc(len(data), zenoh.shm.GarbageCollect())
            buffer[:] = data
            publisher.put(zenoh.ZBytes(buffer))
    else:
        def send():
            publisher.put(data)
    result = measure(send, arrivals, rounds)
    subscriber.undeclare()
    publisher.undeclare()
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer messages and rounds")
    args = parser.parse_args()
    n, rounds = (5_000, 15) if args.quick else (50_000, 60)
    a, b = open_pair()
    keys = (f"vorn/bench/{i}" for i in range(1000))
    try:
        print(f"Stream throughput, 8 scalar fields, {n} messages (received per second)")
        plain_rate, plain_count = throughput_plain(a, b, next(keys), n)
        print(f"  plain zenoh put/subscribe      {plain_rate:>10,.0f} msg/s  received {plain_count}")
        for mode in (NET, SHM):
            kit_rate, count, dropped = throughput_kit(a, b, next(keys), mode, n)
            print(f"  kit bindings {mode.value:<19} {kit_rate:>10,.0f} msg/s  received {count}  "
                  f"dropped {dropped}  ratio to plain {plain_rate / kit_rate if kit_rate else float('inf'):.2f}x")

        print(f"\nOne-way latency, median of {rounds} rounds (microseconds; send = time inside publish)")
        for name, (encoding, width, height) in IMAGES.items():
            data = bytes(range(256)) * (width * height * CHANNELS[encoding] // 256)
            image = ImageValue(encoding, width, height, MediaBuffer.from_bytes(data))
            for mode in (NET, SHM):
                kit_total, kit_send = latency_kit(a, b, next(keys), mode, image, rounds)
                plain_total, plain_send = latency_plain(a, b, next(keys), mode, data, rounds)
                print(f"  {name:<16} {mode.value:<20} kit {kit_total:>9.0f} (send {kit_send:>7.0f}, "
                      f"delivery {kit_total - kit_send:>7.0f})   plain {plain_total:>9.0f} (send {plain_send:>7.0f}, "
                      f"delivery {plain_total - plain_send:>7.0f})")
    finally:
        b.close()
        a.close()


if __name__ == "__main__":
    main()
