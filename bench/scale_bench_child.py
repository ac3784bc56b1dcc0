"""A process of the scale benchmark (bench/scale_bench.py): either several hosted Nodes, each with a
stream output, a callback input and status at the default period, each served by an application
thread of its own; or, with --router, a Zenoh router opened with the `zenoh` package.

Usage: scale_bench_child.py nodes ENDPOINT FIRST COUNT SETTINGS_JSON
       scale_bench_child.py router ENDPOINT
Prints {"event": "started"} once its Nodes are started (or the router listens) and ends when its
standard input closes or says "quit".
"""

import json
import sys
import threading

import zenoh

from vorn_node import EmptyConfig, FieldContract, Node, NodeConnectionConfig, OverflowPolicy, PayloadContract, ValueKind

X = PayloadContract(fields={"x": FieldContract(kind=ValueKind.SCALAR)})


def node_id(index):
    return f"scale_{index:04d}"


def emit(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


def wait_for_quit():
    for line in sys.stdin:
        if line.strip() == "quit":
            break


def run_router(endpoint):
    config = zenoh.Config()
    config.insert_json5("mode", '"router"')
    config.insert_json5("scouting/multicast/enabled", "false")
    config.insert_json5("listen/endpoints", json.dumps([endpoint]))
    session = zenoh.open(config)
    emit(event="started")
    wait_for_quit()
    session.close()


def run_nodes(endpoint, first, count, settings):
    stop = threading.Event()
    nodes = []
    for index in range(first, first + count):
        node = Node(config_type=EmptyConfig)
        node.declare_stream_output("out", payload_contract=X)
        node.declare_callback_input("in", payload_contract=X, capacity=16, overflow=OverflowPolicy.DROP_OLDEST,
                                    callback=lambda message: None)
        node.start(node_id=node_id(index), connection=NodeConnectionConfig(
            vorn_endpoint=endpoint, zenoh_config=settings or None))
        nodes.append(node)

    def application(node):
        while not stop.is_set() and node.is_running:
            node.process_control(timeout_s=0.05)

    threads = [threading.Thread(target=application, args=(node,), daemon=True) for node in nodes]
    for thread in threads:
        thread.start()
    emit(event="started")
    wait_for_quit()
    stop.set()
    for thread in threads:
        thread.join(5)
    for node in nodes:
        try:
            node.close()
        except Exception as error:  # one Node's failing close must not keep the others open
            print(f"close of a Node failed: {error}", file=sys.stderr)


def main():
    if sys.argv[1] == "router":
        run_router(sys.argv[2])
    else:
        run_nodes(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])


if __name__ == "__main__":
    main()
