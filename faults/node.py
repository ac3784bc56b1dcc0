"""A Node process of the fault suite: hosted on Zenoh, driven by the Orchestrator over the control
plane, and by the suite through JSON lines on stdin (publish, stall, report, quit).

Ports (by option): "out" a stream output, "in" a callback input, "poll" a polled input, "echo" a
request server. The application thread is the main thread: it runs control operations, publishes and
polls; a stall keeps it away from all three.
"""

import argparse
import json
import sys
import threading
import time

from vorn_node import EmptyConfig, Node, NodeConnectionConfig, OverflowPolicy

from common import X

_print_lock = threading.Lock()


def emit(**event):
    with _print_lock:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.received = 0
        self.first = None
        self.last = None
        self.sent = 0
        self.sent_first = None
        self.sent_last = None
        self.publish_errors = 0
        self.poll_errors = 0
        self.polled = 0

    def take(self, message):
        with self.lock:
            self.received += 1
            if self.first is None:
                self.first = message.sequence
            self.last = message.sequence


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("endpoint")
    parser.add_argument("node_id")
    parser.add_argument("--output", action="store_true")
    parser.add_argument("--input", action="store_true")
    parser.add_argument("--polled", action="store_true")
    parser.add_argument("--server", action="store_true")
    parser.add_argument("--capacity", type=int, default=256)
    parser.add_argument("--control-capacity", type=int, default=16)
    parser.add_argument("--zenoh-config", default=None, help="the Node's own Zenoh settings (JSON5)")
    args = parser.parse_args()

    counts = Counts()

    class Counted(Node):
        """Says in every status how much it has published and how often its status was read, so that
        the Orchestrator side can tell the publishing rate and the statuses that never arrived."""

        status_reads = 0

        @property
        def status_metrics(self):
            Counted.status_reads += 1
            return {"sent": counts.sent, "at_ns": time.monotonic_ns(), "status_reads": Counted.status_reads}

    node = Counted(config_type=EmptyConfig)
    out = node.declare_stream_output("out", payload_contract=X) if args.output else None
    port_in = None
    if args.input:
        port_in = node.declare_callback_input(
            "in", payload_contract=X, capacity=args.capacity, overflow=OverflowPolicy.DROP_OLDEST, callback=counts.take
        )
    poll = None
    if args.polled:
        poll = node.declare_polled_input(
            "poll", payload_contract=X, capacity=args.capacity, overflow=OverflowPolicy.DROP_OLDEST
        )
    if args.server:
        node.declare_request_server("echo", request=X, response=X, handler=lambda payload: payload)

    state = {"rate": None, "stall_until": 0.0, "stall_request": None, "quit": False}

    def commands():
        for line in sys.stdin:
            try:
                command = json.loads(line)
            except ValueError:
                continue
            name = command.get("cmd")
            if name == "publish":
                state["rate"] = float(command.get("rate", 0))
            elif name == "pause":
                state["rate"] = None
            elif name == "stall":
                state["stall_request"] = float(command["s"])  # taken up by the application thread
            elif name == "report":
                status = node.status
                with counts.lock:
                    emit(
                        event="report", node_id=args.node_id, lifecycle=status.lifecycle.value,
                        fault=status.fault.code if status.fault else None, is_running=node.is_running,
                        received=counts.received, first=counts.first, last=counts.last,
                        dropped=port_in.dropped_count if port_in is not None else 0,
                        sent=counts.sent, sent_first=counts.sent_first, sent_last=counts.sent_last,
                        publish_errors=counts.publish_errors,
                        polled=counts.polled, poll_errors=counts.poll_errors,
                        stalled=time.monotonic() < state["stall_until"],
                    )
            elif name == "quit":
                break
        state["quit"] = True

    node.start(node_id=args.node_id, connection=NodeConnectionConfig(
        vorn_endpoint=args.endpoint, status_period_ms=100, control_request_capacity=args.control_capacity,
        zenoh_config=args.zenoh_config))
    emit(event="started", node_id=args.node_id)
    threading.Thread(target=commands, daemon=True).start()

    next_put = time.monotonic()
    while not state["quit"] and node.is_running:
        if state["stall_request"] is not None:
            # Said from here, so that no process_control of this thread is still under way.
            state["stall_until"] = time.monotonic() + state["stall_request"]
            state["stall_request"] = None
            emit(event="stalled")
        now = time.monotonic()
        if now < state["stall_until"]:
            time.sleep(min(0.05, state["stall_until"] - now))
            continue
        rate = state["rate"]
        node.process_control(timeout_s=0.0 if rate is not None else 0.01)
        if poll is not None:
            try:
                while (message := poll.poll_next()) is not None:
                    counts.polled += 1
            except Exception:  # a sample that does not decode is refused here, and counted
                counts.poll_errors += 1
        if rate is None or out is None:
            continue
        # Full rate (0): a burst between control checks; otherwise paced.
        burst = 64 if rate == 0 else 1
        if rate > 0:
            if now < next_put:
                time.sleep(min(0.005, next_put - now))
                continue
            next_put = max(next_put + 1.0 / rate, now - 0.1)
        for _ in range(burst):
            try:
                message = out.publish(timestamp_ns=time.monotonic_ns(), payload={"x": counts.sent})
            except Exception:  # not bound (not active), or the session is going
                counts.publish_errors += 1
                break
            with counts.lock:
                counts.sent += 1
                if counts.sent_first is None:
                    counts.sent_first = message.sequence
                counts.sent_last = message.sequence
    node.close()
    emit(event="closed", node_id=args.node_id)


if __name__ == "__main__":
    main()
