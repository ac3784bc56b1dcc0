"""The fault suite on loopback: Orchestrator restarts, publishers killed mid-stream, a stalled
application thread, garbage on every endpoint, start and close cycles, the control plane of a Node
publishing at full rate, full-rate streaming.

Prints one plain line per figure and per check; exits 1 when a check failed.
Usage: suite.py [--quick] [--only NAME ...]
"""

import argparse
import gc
import itertools
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import zenoh  # noqa: E402

from vorn_node import EmptyConfig, Message, Node, NodeConnectionConfig  # noqa: E402
from vorn_node.control import ControlClientError  # noqa: E402
from vorn_node.gen.v1 import control_plane_pb2 as pb  # noqa: E402
from vorn_node.routing import node_key_prefix  # noqa: E402
from vorn_node.zenoh import ZenohStreamOutputBinding  # noqa: E402
from vorn_node.zenoh_control import ZenohNodeStatusSubscriber  # noqa: E402

from common import Child, Figures, free_endpoint, median_max, process_usage, sample_options, until  # noqa: E402
from orchestrator import Orchestrator  # noqa: E402

_ids = itertools.count()
figures = Figures()


def node_id(kind):
    return f"{kind}_{os.getpid()}_{next(_ids)}"


def start_node(orch, kind, *flags):
    name = node_id(kind)
    child = Child("node.py", orch.endpoint, name, *flags)
    child.wait_event("started", 20)
    if not orch.wait_registered(name, timeout=20):
        raise RuntimeError(f"{name} did not register")
    return name, child


def stream_balance(receiver, publisher):
    """received + dropped against sent: losses before the first and after the last received
    message count as dropped, as the gaps between them do."""
    sent = publisher["sent"]
    if not receiver["received"] or publisher["sent_first"] is None:
        return sent, receiver["received"], None
    dropped = (receiver["dropped"] + (receiver["first"] - publisher["sent_first"])
               + (publisher["sent_last"] - receiver["last"]))
    return sent, receiver["received"], dropped


# ---- Orchestrator killed and restarted ----

def restarts(quick):
    scenario = "orchestrator-restart"
    rounds = 3 if quick else 50
    endpoint = free_endpoint()
    registrar = Child("registrar.py", endpoint)
    registrar.wait_event("ready", 20)
    nodes = []
    times = []
    missing = 0
    try:
        for _ in range(2):
            name = node_id("restart")
            nodes.append((name, Child("node.py", endpoint, name)))
        pending = {name for name, _ in nodes}
        deadline = time.monotonic() + 30
        while pending and time.monotonic() < deadline:
            event = registrar.wait_event("registered", max(0.1, deadline - time.monotonic()))
            pending.discard(event["node_id"])
        figures.check(scenario, "both Nodes registered first", not pending)
        for _ in range(rounds):
            registrar.kill()
            registrar = Child("registrar.py", endpoint)
            ready = registrar.wait_event("ready", 20)["t"]
            pending = {name for name, _ in nodes}
            deadline = time.monotonic() + 30
            try:
                while pending:
                    event = registrar.wait_event("registered", max(0.1, deadline - time.monotonic()))
                    if event["node_id"] in pending:
                        pending.discard(event["node_id"])
                        times.append(event["t"] - ready)
            except TimeoutError:
                missing += len(pending)
        running = all(child.report()["is_running"] for _, child in nodes)
    finally:
        for _, child in nodes:
            child.quit()
        registrar.quit()
    figures.line(scenario, f"restarts {rounds}, re-registrations {len(times)} of {2 * rounds}, "
                           f"time from restart {median_max(times)}")
    figures.check(scenario, "every Node re-registered after every restart", missing == 0)
    figures.check(scenario, "Nodes still running", running)


# ---- publishers killed mid-stream ----

def publisher_kills(orch, quick):
    scenario = "publisher-kill"
    kills = 1 if quick else 5
    key = f"faults/{node_id('stream')}"
    receiver_id, receiver = start_node(orch, "receiver", "--input")
    publishers = []
    try:
        orch.activate(receiver_id, {"in": key})
        before = 0
        grew = True
        for round_ in range(kills + 1):
            name, publisher = start_node(orch, "publisher", "--output")
            publishers.append(publisher)
            orch.activate(name, {"out": key})
            publisher.send(cmd="publish", rate=500)
            ok = until(lambda: receiver.report()["received"] > before + 100, 10, step=0.1)
            grew = grew and ok
            before = receiver.report()["received"]
            if round_ < kills:
                publisher.kill()  # mid-stream, without a word
        report = receiver.report()
    finally:
        for publisher in publishers:
            publisher.quit()
        receiver.quit()
    figures.line(scenario, f"publishers killed {kills}, messages received {report['received']}, "
                           f"receiver {report['lifecycle']}, fault {report['fault']}")
    figures.check(scenario, "the receiver kept receiving from each new publisher", grew)
    figures.check(scenario, "the receiver stayed active without a fault",
                  report["lifecycle"] == "active" and report["fault"] is None and report["is_running"])


# ---- a stalled application thread ----

def stalled(orch, quick):
    scenario = "stalled-application"
    capacity = 4
    extra = 8
    stall_s = 12.0  # past the control operations' deadline of 9 s
    name, node = start_node(orch, "stalled", "--input", "--control-capacity", capacity)
    key = f"faults/{name}/data"
    data = ZenohStreamOutputBinding(orch.session, key)  # from the session that sends the queries
    stop_key = f"{node_key_prefix(name)}/control/stop"
    stop = pb.StopRequest().SerializeToString()
    flowing = {"on": True, "sent": 0}

    def publish():
        while flowing["on"]:
            flowing["sent"] += 1
            data.publish(Message(time.monotonic_ns(), flowing["sent"], {"x": flowing["sent"]}))
            time.sleep(0.005)

    def send():
        # Zenoh's default time-out, which the operations' deadline stays inside of.
        return orch.session.get(stop_key, payload=stop, encoding=zenoh.Encoding.APPLICATION_PROTOBUF, timeout=10.0)

    publisher = threading.Thread(target=publish, daemon=True)
    try:
        orch.activate(name, {"in": key})
        publisher.start()
        until(lambda: node.report()["received"] > 0, 10, step=0.05)
        node.send(cmd="stall", s=stall_s)
        node.wait_event("stalled", 10)
        stall_started = time.monotonic()
        waiting = [send()]
        time.sleep(0.3)  # the serving thread takes it and waits for the application thread
        waiting += [send() for _ in range(capacity)]
        sent = time.monotonic()
        refused_times = []
        refused_texts = set()
        for replies in [send() for _ in range(extra)]:
            reply = replies.recv()
            refused_times.append(time.monotonic() - sent)
            refused_texts.add(reply.err.payload.to_bytes().decode() if reply.err else "an ok reply")
        at_start = node.report()["received"]
        time.sleep(3.0)
        during = node.report()
        answers = []
        for replies in waiting:
            reply = replies.recv()
            if reply.err:
                answers.append(("error reply", reply.err.payload.to_bytes().decode()))
            else:
                result = pb.StopResponse.FromString(reply.ok.payload.to_bytes()).result
                answers.append((result.error.code or "accepted", result.error.message))
        until(lambda: not node.report()["stalled"], stall_s + 5, step=0.1)
        stall_s_measured = time.monotonic() - stall_started
        after = node.report()
    finally:
        flowing["on"] = False
        publisher.join()
        data.close()
        node.quit()
    figures.line(scenario, f"stall {stall_s_measured:.1f} s, queue capacity {capacity}, "
                           f"refused at once {len(refused_times)} in at most {max(refused_times):.3f} s")
    figures.line(scenario, f"data received during 3 s of the stall: {during['received'] - at_start}")
    figures.line(scenario, "late operations: " + ", ".join(sorted({f"{code} {text!r}" for code, text in answers})))
    figures.check(scenario, "every query beyond the queue refused at once",
                  len(refused_times) == extra and max(refused_times) < 1.0
                  and refused_texts == {f"Zenoh Queryable queue is full: {stop_key}"})
    figures.check(scenario, "data from the same peer kept flowing", during["received"] - at_start > 100)
    figures.check(scenario, "late operations refused, not applied",
                  all(code == "internal_error" for code, _ in answers) and after["lifecycle"] == "active")


# ---- garbage on every endpoint ----

GARBAGE = [
    (b"\x00", "application/protobuf", None),  # field number 0 never parses
    (b"\x00" + os.urandom(61), "application/protobuf", None),
    (b"\x0a\xff\xff\xff\xff\x0f", "application/protobuf", None),  # a length beyond the bytes
    (b"\x08", "application/protobuf", b"\xff" * 8),  # a varint without its value
    (pb.StopRequest().SerializeToString(), "text/plain", None),  # a fine message, wrongly labelled
    (os.urandom(4096), "application/octet-stream", os.urandom(16)),
    (None, None, None),  # nothing at all (an encoding alone would come with an empty, valid message)
    (b"\xff" * 3, None, None),
]

CONTROL = ["describe", "configure", "start", "stop", "report_fault", "reset_fault", "shutdown", "check_shared_memory"]


def garbage(orch, quick):
    scenario = "garbage"
    name, node = start_node(orch, "garbage", "--polled", "--server", "--output")
    keys = {"poll": f"faults/{name}/poll", "echo": f"faults/{name}/echo", "out": f"faults/{name}/out"}
    sent = answered = 0
    unanswered = []
    try:
        orch.activate(name, keys)
        endpoints = [f"{node_key_prefix(name)}/control/{c}" for c in CONTROL]
        endpoints += [f"{node_key_prefix(name)}/transport/probe", keys["echo"]]
        for key in endpoints:
            for payload, encoding, attachment in GARBAGE:
                sent += 1
                replies = list(orch.session.get(key, timeout=5.0, **sample_options(payload, encoding, attachment)))
                if any(r.ok is not None or (r.err is not None and r.err.payload.to_bytes()) for r in replies):
                    answered += 1
                else:
                    unanswered.append(f"{key.rsplit('/', 1)[-1]} {payload[:4] if payload else payload!r} {encoding}")
        for key in (keys["poll"], keys["out"], f"{node_key_prefix(name)}/status"):
            for payload, encoding, attachment in GARBAGE:
                if payload is None:
                    continue
                orch.session.put(key, payload, **sample_options(None, encoding, attachment))
        time.sleep(0.5)
        good = ZenohStreamOutputBinding(orch.session, keys["poll"])
        for sequence in range(1, 21):
            good.publish(Message(time.monotonic_ns(), sequence, {"x": sequence}))
        still_polling = until(lambda: node.report()["polled"] >= 20, 5, step=0.05)
        good.close()
        report = node.report()
        description = orch.client(name).describe(timeout_s=5.0)
    finally:
        node.quit()

    # A callback input reports garbage as the fault "input_dispatch_failed", by design; the
    # control plane then brings the Node back.
    fault_id, faulty = start_node(orch, "garbage_input", "--input")
    try:
        key = f"faults/{fault_id}/in"
        orch.activate(fault_id, {"in": key})
        orch.session.put(key, b"\x00garbage", encoding=zenoh.Encoding.APPLICATION_PROTOBUF)
        faulted = until(lambda: faulty.report()["fault"] == "input_dispatch_failed", 5, step=0.05)
        orch.client(fault_id).reset_fault(timeout_s=5.0)
        back = faulty.report()
    finally:
        faulty.quit()
    figures.line(scenario, f"garbage queries {sent} on {len(endpoints)} endpoints, answered {answered}; "
                           f"garbage puts on 3 keys, poll errors {report['poll_errors']}")
    for text in unanswered[:5]:
        figures.line(scenario, f"not answered: {text}")
    figures.check(scenario, "every control and request query answered", answered == sent)
    figures.line(scenario, f"Node {report['lifecycle']}, fault {report['fault']}, polled {report['polled']}; "
                           f"callback input fault {'input_dispatch_failed' if faulted else None}, then {back['lifecycle']}")
    figures.check(scenario, "the Node stayed active and serves", report["lifecycle"] == "active"
                  and report["fault"] is None and report["is_running"] and still_polling
                  and "poll" in description.port_contracts)
    figures.check(scenario, "a callback input reports garbage as input_dispatch_failed and recovers by reset",
                  faulted and back["fault"] is None and back["lifecycle"] in ("idle", "configured"))


# ---- start and close cycles ----

def cycles(orch, quick):
    scenario = "start-close"
    count = 50 if quick else 500
    warm = 10

    def cycle(i):
        node = Node(config_type=EmptyConfig)
        name = f"cycle_{os.getpid()}_{i}"
        node.start(node_id=name, connection=NodeConnectionConfig(vorn_endpoint=orch.endpoint))
        registered = orch.wait_registered(name, timeout=10)
        node.close()
        return registered

    for i in range(warm):
        cycle(i)
    gc.collect()
    time.sleep(0.5)
    before = process_usage()
    started = time.monotonic()
    registered = sum(cycle(warm + i) for i in range(count))
    elapsed = time.monotonic() - started
    gc.collect()
    time.sleep(0.5)
    after = process_usage()
    figures.line(scenario, f"cycles {count} in {elapsed:.1f} s, registered {registered}; "
                           f"fds {before[0]} -> {after[0]}, threads {before[1]} -> {after[1]}, "
                           f"rss {before[2] // 1024} -> {after[2] // 1024} MiB")
    figures.check(scenario, "every cycle registered", registered == count)
    figures.check(scenario, "no file descriptors kept", after[0] - before[0] <= 4)
    figures.check(scenario, "no threads kept", after[1] - before[1] <= 2)
    figures.check(scenario, "memory bounded", after[2] - before[2] <= (32 if quick else 96) * 1024)


# ---- the control plane of a Node that publishes at full rate ----

def loaded_control(orch, quick):
    """A Node whose application thread publishes at full rate (to a key nobody subscribes to) and runs
    its control operations between bursts, watched only through the control plane: describe every
    0.1 s, every status publication counted, the publishing rate read from the statuses."""
    scenario = "control-under-load"
    seconds = 5 if quick else 60
    name, node = start_node(orch, "loaded", "--output")
    statuses = []
    watcher = ZenohNodeStatusSubscriber(orch.session, f"{node_key_prefix(name)}/status")
    watcher.start(lambda status: statuses.append(status.metrics), capacity=1 << 14)
    client = orch.client(name)
    delays, failures = [], []
    try:
        orch.activate(name, {"out": f"faults/{name}/nobody"})
        node.send(cmd="publish", rate=0)
        time.sleep(1.0)  # up to speed
        quiet = list(statuses)
        time.sleep(seconds / 4)  # the rate without control traffic
        quiet = [quiet[-1], statuses[-1]]
        first = len(statuses)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            asked = time.monotonic()
            try:
                client.describe(timeout_s=5.0)
                delays.append(time.monotonic() - asked)
            except ControlClientError as error:
                failures.append(str(error))
            time.sleep(max(0.0, 0.1 - (time.monotonic() - asked)))
        loaded = statuses[first:]
        after = statuses[-1]
        time.sleep(seconds / 4)  # and again, so that a change of the machine's load counts for both
        quiet += [after, statuses[-1]]
        node.send(cmd="pause")
    finally:
        watcher.close()
        node.quit()

    def rate(a, b):
        return (b["sent"] - a["sent"]) / ((b["at_ns"] - a["at_ns"]) / 1e9)

    published = int(loaded[-1]["status_reads"] - loaded[0]["status_reads"]) + 1 if loaded else 0
    arrived = len(loaded) / published if published else 0.0
    # Heartbeats one period (0.1 s) apart, plus the time each takes: a starved status thread publishes
    # few, and every one of those may still arrive.
    span_s = (loaded[-1]["at_ns"] - loaded[0]["at_ns"]) / 1e9 if loaded else 0.0
    beats = (published - 1) / (span_s / 0.1) if span_s > 0 else 0.0
    p99 = statistics.quantiles(delays, n=100, method="inclusive")[-1] if len(delays) > 1 else float("inf")
    quiet_rate = (rate(*quiet[:2]) + rate(*quiet[2:])) / 2
    loaded_rate = rate(loaded[0], loaded[-1]) if len(loaded) > 1 else 0.0
    figures.line(scenario, f"{seconds} s at full rate: describe {len(delays)} answered, {len(failures)} failed, "
                           f"p50 {statistics.median(delays) * 1e3:.1f} ms, p99 {p99 * 1e3:.1f} ms, "
                           f"max {max(delays) * 1e3:.1f} ms" if delays else f"{seconds} s: no describe answered")
    figures.line(scenario, f"statuses published {published} ({beats:.0%} of the heartbeats of 0.1 s), "
                           f"arrived {len(loaded)} ({arrived:.1%}); "
                           f"publishing {loaded_rate:,.0f}/s, {quiet_rate:,.0f}/s without describes")
    for text in failures[:3]:
        figures.line(scenario, f"describe failed: {text}")
    figures.check(scenario, "describe p99 <= 50 ms with no time-out", not failures and p99 <= 0.050)
    figures.check(scenario, "the status thread kept >= 90 % of its heartbeats", beats >= 0.9)
    figures.check(scenario, ">= 95 % of the status publications arrived", arrived >= 0.95)
    # The rate is a figure, not a check: it moves with whatever else the machine runs, and
    # bench/zenoh_bench.py section 5 holds its goal.
    figures.line(scenario, f"publishing rate under describes {loaded_rate / quiet_rate if quiet_rate else 0.0:.2f}x "
                           "the rate without")


# ---- full-rate streaming ----

def streaming(orch, quick):
    scenario = "full-rate-stream"
    seconds = 10 if quick else 120
    key = f"faults/{node_id('full')}"
    receiver_id, receiver = start_node(orch, "sink", "--input", "--capacity", 1024)
    publisher_id, publisher = start_node(orch, "source", "--output")
    try:
        orch.activate(receiver_id, {"in": key})
        orch.activate(publisher_id, {"out": key})
        time.sleep(0.5)  # the receiver's subscription reaches the publisher
        publisher.send(cmd="publish", rate=0)
        time.sleep(seconds / 2)
        # Mid-stream, the application's other threads still get the interpreter at once.
        answers = []
        for child in (publisher, receiver):
            asked = time.monotonic()
            child.report()
            answers.append(time.monotonic() - asked)
        time.sleep(seconds / 2)
        publisher.send(cmd="pause")
        time.sleep(2.0)  # what is still on its way arrives
        source = publisher.report()
        sink = receiver.report()
    finally:
        publisher.quit()
        receiver.quit()
    sent, received, dropped = stream_balance(sink, source)
    figures.line(scenario, f"{seconds} s: sent {sent} ({sent / seconds:.0f}/s), received {received}, "
                           f"dropped {dropped}")
    figures.line(scenario, f"mid-stream report answered in {answers[0]:.3f} s (publisher), {answers[1]:.3f} s (receiver)")
    figures.check(scenario, "sent = received + dropped", dropped is not None and sent == received + dropped)
    figures.check(scenario, "both answered mid-stream within 1 s", max(answers) < 1.0)
    figures.check(scenario, "the receiver stayed active", sink["lifecycle"] == "active" and sink["fault"] is None)


SCENARIOS = ["restarts", "publisher_kills", "stalled", "garbage", "cycles", "loaded_control", "streaming"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", nargs="*", default=SCENARIOS)
    args = parser.parse_args()
    started = time.monotonic()
    if "restarts" in args.only:
        try:
            restarts(args.quick)
        except Exception as error:
            figures.check("restarts", f"ran to its end ({type(error).__name__}: {error})", False)
    orch = Orchestrator(free_endpoint())
    try:
        for name in args.only:
            if name != "restarts":
                try:
                    globals()[name](orch, args.quick)
                except Exception as error:  # a scenario that breaks down is a failed check
                    figures.check(name, f"ran to its end ({type(error).__name__}: {error})", False)
    finally:
        orch.close()
    print(f"faults: {len(figures.failed)} failed checks in {time.monotonic() - started:.0f} s", flush=True)
    for failure in figures.failed:
        print(f"faults: FAILED {failure}", flush=True)
    return 1 if figures.failed else 0


if __name__ == "__main__":
    sys.exit(main())
