"""Two Nodes hosted on Zenoh and driven by a small Orchestrator-side driver, all on loopback.

The driver opens the Vorn instance's session, answers registrations, watches status, and drives each
Node through describe, configure, start (binding the counter's output to the printer's input), stop and
shutdown. Each Node runs its control operations on its own application thread.
"""

import json
import socket
import threading
import time

import zenoh

from vorn_node import (
    EmptyConfig,
    FieldContract,
    Node,
    NodeConnectionConfig,
    NodeStatus,
    OverflowPolicy,
    PayloadContract,
    TransportMode,
    ValueKind,
)
from vorn_node.control import PortBindingSpec
from vorn_node.routing import REGISTRATION_KEY_PREFIX, node_key_prefix
from vorn_node.zenoh_control import (
    ZenohNodeControlClient,
    ZenohNodeRegistrationServer,
    ZenohNodeStatusSubscriber,
)

COUNT = PayloadContract(fields={"value": FieldContract(kind=ValueKind.SCALAR)})


def free_endpoint() -> str:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"tcp/127.0.0.1:{s.getsockname()[1]}"


def serve(node: Node[EmptyConfig], stop: threading.Event) -> None:
    while not stop.is_set() and node.is_running:
        node.process_control(timeout_s=0.05)


def main() -> None:
    endpoint = free_endpoint()
    config = zenoh.Config()
    config.insert_json5("mode", '"peer"')
    config.insert_json5("scouting/multicast/enabled", "false")
    config.insert_json5("listen/endpoints", json.dumps([endpoint]))
    instance = zenoh.open(config)
    registered: list[str] = []
    registrations = ZenohNodeRegistrationServer(
        instance, REGISTRATION_KEY_PREFIX, lambda r: registered.append(r.node_id), capacity=16)
    registrations.start()

    counter = Node(config_type=EmptyConfig)
    out = counter.declare_stream_output("count", payload_contract=COUNT)
    printer = Node(config_type=EmptyConfig)
    printer.declare_callback_input(
        "count", payload_contract=COUNT, capacity=8, overflow=OverflowPolicy.DROP_OLDEST,
        callback=lambda m: print(f"  printer got value={m.payload['value']} seq={m.sequence}"))

    connection = NodeConnectionConfig(vorn_endpoint=endpoint, status_period_ms=100)
    stop = threading.Event()
    threads = []
    for node_id, node in (("counter", counter), ("printer", printer)):
        node.start(node_id=node_id, connection=connection)
        threads.append(threading.Thread(target=serve, args=(node, stop), name=f"app-{node_id}"))
        threads[-1].start()
    while sorted(registered) != ["counter", "printer"]:
        time.sleep(0.01)
    print("registered:", sorted(registered))

    statuses = ZenohNodeStatusSubscriber(instance, node_key_prefix("printer") + "/status")
    seen: list[NodeStatus] = []
    statuses.start(seen.append)
    clients = {n: ZenohNodeControlClient(instance, node_key_prefix(n)) for n in ("counter", "printer")}
    print("counter ports:", list(clients["counter"].describe(timeout_s=5).port_contracts))
    spec = PortBindingSpec(transport=TransportMode.ZENOH_NETWORK, endpoint="demo/count",
                           selection_reason="same host, small messages")
    nodes = {"counter": counter, "printer": printer}
    for name in ("printer", "counter"):  # the consumer first, so nothing is published unheard
        clients[name].configure({}, timeout_s=5)
        clients[name].start({"count": spec}, timeout_s=5)
        print(f"{name}: {nodes[name].status.lifecycle.value}")
    time.sleep(0.3)
    for value in range(5):
        out.publish(timestamp_ns=time.monotonic_ns(), payload={"value": value})
        time.sleep(0.05)
    time.sleep(0.3)
    for name in ("counter", "printer"):
        clients[name].stop(timeout_s=5)
        clients[name].shutdown(timeout_s=5)
    print("lifecycle:", counter.status.lifecycle.value, printer.status.lifecycle.value)
    print("printer status publications seen:", len(seen))

    stop.set()
    for thread in threads:
        thread.join()
    for client in clients.values():
        client.close()
    statuses.close()
    counter.close()
    printer.close()
    registrations.close()
    instance.close()


if __name__ == "__main__":
    main()
