"""In-memory bindings from Python: stream throughput from a Python publisher to a Python callback (two
Nodes and their runtimes) and to a Python poller, and the round trip of one request from a Python client
to a Python handler (each request starts one threading.Thread, which dominates its cost).

Run with the built package on the path: PYTHONPATH=build/pkg python bench/inmemory_bench.py [messages] [requests]
The engine-only figures come from build/inmemory_bench.
"""

import queue
import sys
import threading
import time

from vorn_node import (
    EmptyConfig,
    FieldContract,
    Node,
    NodeRuntime,
    OverflowPolicy,
    PayloadContract,
    PolledInputPort,
    RequestClientPort,
    RequestServerPort,
    StreamOutputPort,
    ValueKind,
)
from vorn_node.testing import InMemoryRequest, InMemoryStream

CONTRACT = PayloadContract(
    fields={
        "x": FieldContract(kind=ValueKind.SCALAR),
        "count": FieldContract(kind=ValueKind.SCALAR),
        "frame": FieldContract(kind=ValueKind.STRING),
    }
)
PAYLOAD = {"x": 1.5, "count": 42, "frame": "base_link"}


def simple_queue_hand_off(messages: int) -> float:
    """The anchor: a plain queue.SimpleQueue hand-off between two Python threads, a new payload dict per
    message handed to a callback on the other side, as the kit's stream does."""
    hand_off: "queue.SimpleQueue[object]" = queue.SimpleQueue()
    received = 0

    def on_message(message: object) -> None:
        nonlocal received
        received += 1

    def consume() -> None:
        get = hand_off.get
        while (message := get()) is not None:
            on_message(message)

    consumer = threading.Thread(target=consume)
    consumer.start()
    put = hand_off.put
    start = time.perf_counter()
    for i in range(messages):
        put({"x": 1.5, "count": i, "frame": "base_link"})
    put(None)
    consumer.join()
    rate = messages / (time.perf_counter() - start)
    print(f"queue.SimpleQueue hand-off (anchor):         {rate:10.0f} messages/s ({messages} messages)")
    return rate


def python_to_python_callback(messages: int) -> float:
    """Two Nodes driven by their runtimes: the Node's own dispatcher runs only the callback in Python."""
    done = threading.Event()
    received = 0

    def on_message(message):
        nonlocal received
        received += 1
        if received == messages:
            done.set()

    camera, detector = Node(config_type=EmptyConfig), Node(config_type=EmptyConfig)
    source = camera.declare_stream_output("poses_out", payload_contract=CONTRACT)
    detector.declare_callback_input(
        "poses", payload_contract=CONTRACT, capacity=messages, overflow=OverflowPolicy.DROP_OLDEST, callback=on_message
    )
    stream = InMemoryStream()
    runtimes = [NodeRuntime(camera), NodeRuntime(detector)]
    for runtime in runtimes:
        runtime.configure({})
    runtimes[1].start({"poses": stream.callback_input_binding()})
    runtimes[0].start({"poses_out": stream.output_binding()})
    publish = source.publish
    start = time.perf_counter()
    for i in range(messages):
        publish(timestamp_ns=i, payload=PAYLOAD)
    done.wait()
    elapsed = time.perf_counter() - start
    for runtime in runtimes:
        runtime.shutdown()
    print(f"stream, Python publisher to Python callback: {messages / elapsed:10.0f} messages/s ({messages} messages)")
    return messages / elapsed


def python_to_python_polled(messages: int) -> None:
    stream = InMemoryStream()
    source = StreamOutputPort("poses_out", CONTRACT)
    sink = PolledInputPort("poses", CONTRACT, capacity=messages, overflow=OverflowPolicy.DROP_OLDEST)
    sink.bind(stream.polled_input_binding())
    source.bind(stream.output_binding())
    publish, poll = source.publish, sink.poll_next
    start = time.perf_counter()
    for i in range(messages):
        publish(timestamp_ns=i, payload=PAYLOAD)
    while poll() is not None:
        pass
    elapsed = time.perf_counter() - start
    sink.unbind()
    print(f"stream, Python publisher to Python poller:   {messages / elapsed:10.0f} messages/s ({messages} messages)")


def request_round_trip(requests: int) -> None:
    channel = InMemoryRequest()
    server = RequestServerPort(
        "echo", CONTRACT, CONTRACT, handler=lambda payload: payload, dispatcher=lambda handler, p: handler(p)
    )
    client = RequestClientPort("ask", CONTRACT, CONTRACT)
    server.bind(channel.server_binding())
    client.bind(channel.client_binding())
    request = client.request
    for _ in range(requests // 10):
        request(PAYLOAD, timeout_s=5.0)
    start = time.perf_counter()
    for _ in range(requests):
        request(PAYLOAD, timeout_s=5.0)
    elapsed = time.perf_counter() - start
    server.unbind()
    print(f"request round trip, Python to Python:        {elapsed / requests * 1e6:10.1f} us ({requests} requests)")


def main() -> None:
    messages = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    requests = int(sys.argv[2]) if len(sys.argv) > 2 else 5_000
    anchor = simple_queue_hand_off(messages)
    callback = python_to_python_callback(messages)
    print(f"callback stream against the hand-off: {callback / anchor:.2f}x (goal: at least 0.5x)")
    python_to_python_polled(messages)
    request_round_trip(requests)


if __name__ == "__main__":
    main()
