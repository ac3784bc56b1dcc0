"""The kit's Zenoh data plane, over the `zenoh` package and over native sessions, next to plain `zenoh`.

Every sender lives in a child process (bench/zenoh_bench_child.py), so that sender and receiver do
not share one interpreter lock; the receivers are here. Sessions meet on loopback endpoints that this
process listens on: a package session with its package child, a native session with its native child.
Figures are ratios against plain `zenoh` between the same two processes:

1. single-input throughput of 8-field scalar messages received by a Python callback;
2. throughput with 1, 2, 4 and 8 callback inputs in one process;
3. one-way latency from the start of a publish to the receiving callback (time.monotonic_ns is one
   clock for all processes of a machine); in shared memory an image is written into its buffer before the
   clock starts, the kit's into a buffer loaned from its binding (loan_buffer), which the publish then
   sends without a copy;
4. CPU time of the sending process per message;
5. the control plane of a hosted Node that publishes as fast as it can: describe delays, status
   publications published and arrived, and the publishing rate with and without the describes;

and at the end the goals, met or not.

Run: PYTHONPATH=build/pkg .venv/bin/python bench/zenoh_bench.py [--quick] [--section N ...]
"""

import argparse
import contextlib
import itertools
import json
import os
import queue
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

import pydantic
import zenoh

from vorn_node import zenoh as vz
from vorn_node.contract import TransportMode
from vorn_node.control import ControlClientError, PortBindingSpec
from vorn_node.gen.v1.port_message_pb2 import PortMessage
from vorn_node.routing import REGISTRATION_KEY_PREFIX, node_key_prefix
from vorn_node.transport import OverflowPolicy, ReceiveBufferPolicy
from vorn_node.zenoh_control import ZenohNodeControlClient, ZenohNodeRegistrationServer, ZenohNodeStatusSubscriber
from zenoh_bench_child import NETWORK, PAYLOADS, SHARED_MEMORY, config, open_session

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "zenoh_bench_child.py")
WAIT = 10.0  # seconds; an upper bound for anything that happens at once on loopback
INPUTS = (1, 2, 4, 8)
MODE_NAMES = {NETWORK: "network", SHARED_MEMORY: "shared memory"}


def free_endpoint():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"tcp/127.0.0.1:{s.getsockname()[1]}"


def until(condition, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(0.001)


def ratio(value, anchor):
    return value / anchor if anchor else float("nan")


def bound(received, sent):
    """Marks a throughput that the sender, not the receiver, set."""
    return ": the sender's pace" if received >= 0.9 * sent else ""


class Child:
    """A child process of zenoh_bench_child.py speaking JSON lines; every one is ended with the run."""

    live = []

    def __init__(self, *args):
        self.name = " ".join(args[:2])
        self.process = subprocess.Popen([sys.executable, CHILD, *args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        Child.live.append(self)
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self._lines.put(line)
        self._lines.put(None)

    def tell(self, message):
        self.process.stdin.write((json.dumps(message) if isinstance(message, dict) else message) + "\n")
        self.process.stdin.flush()

    def read(self, timeout=WAIT):
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise RuntimeError(f"child '{self.name}' gave no answer within {timeout} s") from None
        if line is None:
            raise RuntimeError(f"child '{self.name}' ended")
        return json.loads(line)

    def close(self):
        if self in Child.live:
            Child.live.remove(self)
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    @classmethod
    def close_all(cls):
        for child in list(cls.live):
            child.close()


# ---- receivers ----


class Receipts:
    """A receiving callback that counts what it is given, and notes when the first and the last came."""

    def __init__(self):
        self.reset()

    def reset(self):
        self.count = 0
        self.first = self.last = 0.0

    def __call__(self, _item):
        now = time.perf_counter()
        if not self.count:
            self.first = now
        self.count += 1
        self.last = now


class Arrivals(Receipts):
    """Receipts that also stamp each arrival on the machine-wide clock and signal it, for latency rounds."""

    def __init__(self):
        self.event = threading.Event()
        self.at = 0
        super().__init__()

    def __call__(self, item):
        self.at = time.monotonic_ns()
        super().__call__(item)
        self.event.set()


class Scalars(pydantic.BaseModel):
    """The eight fields as a user would model them by hand."""

    f0: float
    f1: int
    f2: float
    f3: int
    f4: float
    f5: int
    f6: float
    f7: int


def decoding(receipts):
    """A plain zenoh callback that decodes the protobuf message and validates its fields."""

    def on_sample(sample):
        message = PortMessage.FromString(sample.payload.to_bytes())
        Scalars.model_validate({name: getattr(value, value.WhichOneof("value"))
                                for name, value in message.payload.items()})
        receipts(sample)

    return on_sample


class Sink:
    """Lets Zenoh's own ring take what arrives, unread, so the receiver never holds the sender back."""

    def __init__(self, session, key):
        self._subscriber = vz.ZenohPolledSubscriber(session, key)
        self._subscriber.start(8)
        self._seen = 0

    @property
    def count(self):
        if self._seen == 0 and self._subscriber.try_receive() is not None:
            self._seen = 1
        return self._seen

    def reset(self):
        pass

    def close(self):
        self._subscriber.close()


# ---- the bench ----


class Bench:
    def __init__(self, quick):
        self.n = 50_000 if quick else 200_000  # messages per burst
        self.repeat = 1 if quick else 3  # bursts per figure, the best one counts
        self.rounds = 30 if quick else 200  # latency rounds per row
        self.window = 1.0 if quick else 3.0  # seconds the hosted Nodes are watched for
        self.impls = ["package"] + (["native"] if hasattr(vz, "open_native_session") else [])
        self.sessions, self.senders = {}, {}
        for impl in self.impls:
            endpoint = free_endpoint()
            self.sessions[impl] = open_session(impl, config("listen", endpoint))
            self.senders[impl] = Child("sender", impl, endpoint)
        for child in self.senders.values():
            child.read()  # its session is open
        self.keys = (f"vorn/bench/{i}" for i in itertools.count())
        self.figures = {}

    def close(self):
        Child.close_all()
        for session in self.sessions.values():
            session.close()

    def receive(self, impl, kind, key, mode=NETWORK, capacity=1 << 16, receipts=Receipts):
        """One receiver of `kind` (raw, decoded, kit or sink) on `key`: what counts, and what closes it."""
        session = self.sessions[impl]
        if kind == "sink":
            sink = Sink(session, key)
            return sink, sink.close
        receipts = receipts()
        if kind in ("raw", "decoded"):
            callback = receipts if kind == "raw" else decoding(receipts)
            return receipts, session.declare_subscriber(key, zenoh.handlers.Callback(callback)).undeclare
        binding = vz.ZenohCallbackInputBinding(session, key, print, mode=mode)
        binding.start(receipts, ReceiveBufferPolicy(capacity, OverflowPolicy.DROP_OLDEST))
        return receipts, binding.close

    def warmed(self, child, receivers):
        """Waits until the child's warm-up has reached every receiver, ends it and forgets what it left."""
        until(lambda: all(r.count for r in receivers), "the first message to arrive")
        child.tell("go")
        child.read()
        time.sleep(0.1)  # what is still on its way lands
        for r in receivers:
            r.reset()

    def stream(self, impl, sender, receiver, inputs=1):
        """Bursts of n scalar messages over `inputs` keys; the best (received msg/s, sent msg/s, CPU s/msg)."""
        best = (0.0, 0.0, float("inf"))
        child = self.senders[impl]
        for _ in range(self.repeat):
            keys = [next(self.keys) for _ in range(inputs)]
            receivers, closers = zip(*(self.receive(impl, receiver, key) for key in keys))
            try:
                child.tell({"op": "stream", "kind": sender, "keys": keys, "n": self.n})
                self.warmed(child, receivers)
                child.tell("burst")
                sent = child.read(timeout=120)
                if receiver != "sink":
                    # until all arrived, or nothing more for half a second (the rest was dropped)
                    seen, since = -1, time.monotonic()
                    while time.monotonic() - since < 0.5:
                        total = sum(r.count for r in receivers)
                        if total >= self.n:
                            break
                        if total != seen:
                            seen, since = total, time.monotonic()
                        time.sleep(0.005)
                child.tell("done")
            finally:
                for close in closers:
                    close()
            rate = 0.0
            if receiver != "sink":
                total = sum(r.count for r in receivers)
                if total > 1:
                    span = max(r.last for r in receivers) - min(r.first for r in receivers if r.count)
                    rate = (total - 1) / span if span > 0 else 0.0
            best = (max(best[0], rate), max(best[1], self.n / sent["wall"]), min(best[2], sent["cpu"] / self.n))
        return best

    def latency(self, impl, kind, mode, payload):
        """One-way latency p50 and p90, the p50 of the time inside the publish (microseconds), rounds lost."""
        key = next(self.keys)
        receipts, close = self.receive(impl, "raw" if kind == "plain" else "kit", key, mode=mode, capacity=4,
                                       receipts=Arrivals)
        child = self.senders[impl]
        try:
            child.tell({"op": "latency", "kind": kind, "mode": mode, "key": key, "payload": payload,
                        "rounds": self.rounds})
            self.warmed(child, [receipts])
            arrivals = []
            for _ in range(self.rounds):
                receipts.event.clear()
                child.tell("next")
                # Congestion control drops a message that finds the queue full: such a round is lost.
                arrivals.append(receipts.at if receipts.event.wait(1.0) else None)
            stamps = child.read(timeout=60)["stamps"]
            child.tell("done")
        finally:
            close()
        delays = [(arrival - start) / 1e3 for arrival, (start, _) in zip(arrivals, stamps) if arrival is not None]
        inside = statistics.median((end - start) / 1e3 for start, end in stamps)
        if len(delays) < 2:
            return float("nan"), float("nan"), inside, self.rounds - len(delays)
        return statistics.median(delays), statistics.quantiles(delays, n=10)[-1], inside, self.rounds - len(delays)

    # ---- 1. single-input throughput ----

    @contextlib.contextmanager
    def hosted(self, roles):
        """Hosted Nodes bench_<role> in processes of their own, registered with an Orchestrator side
        here: yields the control clients and, per role, every status received (time, metrics)."""
        endpoint = free_endpoint()
        instance = zenoh.open(config("listen", endpoint))
        registered, statuses, watchers, clients = set(), {role: [] for role in roles}, [], {}
        server = ZenohNodeRegistrationServer(instance, REGISTRATION_KEY_PREFIX,
                                             lambda r: registered.add(r.node_id), capacity=16)
        server.start()
        nodes = {role: Child("node", role, endpoint) for role in roles}
        try:
            until(lambda: registered >= {f"bench_{role}" for role in roles}, "the Nodes to register", timeout=30)
            for role in roles:
                prefix = node_key_prefix(f"bench_{role}")
                watchers.append(ZenohNodeStatusSubscriber(instance, prefix + "/status"))
                watchers[-1].start(lambda status, role=role: statuses[role].append((time.monotonic(), status.metrics)),
                                   capacity=1 << 14)
                clients[role] = ZenohNodeControlClient(instance, prefix)
            yield clients, statuses
        finally:
            for closeable in (*clients.values(), *watchers, *nodes.values(), server, instance):
                closeable.close()

    def hosted_nodes(self):
        """Two hosted Nodes in two processes, configured and started from here as the Orchestrator does;
        the rate the receiver Node reports in its status metrics, and the sender Node's."""
        with self.hosted(("receiver", "sender")) as (clients, statuses):
            spec = PortBindingSpec(transport=TransportMode.ZENOH_NETWORK, endpoint=next(self.keys),
                                   selection_reason="same host, small messages")
            for role in ("receiver", "sender"):  # the consumer first, so that nothing is published unheard
                clients[role].configure({}, timeout_s=WAIT)
                clients[role].start({"scalars": spec}, timeout_s=WAIT)
            time.sleep(0.5)
            before = {role: s[-1][1] for role, s in statuses.items()}
            time.sleep(self.window)
            after = {role: s[-1][1] for role, s in statuses.items()}
            for role in ("sender", "receiver"):
                clients[role].stop(timeout_s=WAIT)
                clients[role].shutdown(timeout_s=WAIT)

        def rate(role):
            count, at_ns = (after[role][m] - before[role][m] for m in ("count", "at_ns"))
            return count / (at_ns / 1e9)

        return rate("receiver"), rate("sender")

    def single_input(self):
        print(f"1. Single-input throughput: 8 scalar fields, bursts of {self.n:,} messages from a child process,"
              f" received per second by a Python callback (best of {self.repeat})")
        rows = [
            ("(a) plain zenoh, raw bytes", "package", "plain", "raw"),
            ("(b) plain zenoh + protobuf decode + pydantic", "package", "plain", "decoded"),
            ("(c) kit over the zenoh package", "package", "kit", "kit"),
            ("(d) kit native (sender native too)", "native", "kit", "kit"),
        ]
        anchor = None

        def row(label, received, sent, sender="sender"):
            self.figures[label[:3]] = received
            print(f"  {label:<46} {received:>9,.0f} msg/s  {ratio(received, anchor):5.2f}"
                  f"   ({sender} {sent:>9,.0f} msg/s{bound(received, sent)})")

        for label, impl, sender, receiver in rows:
            if impl not in self.impls:
                print(f"  {label:<46} n/a: this build has no native sessions")
                continue
            received, sent, _ = self.stream(impl, sender, receiver)
            anchor = anchor or received
            row(label, received, sent)
        row("(e) two hosted Nodes, driven from here", *self.hosted_nodes(), sender="sender Node")

    # ---- 2. several inputs in one process ----

    def several_inputs(self):
        print(f"\n2. Callback inputs in one process: total msg/s received, {self.n:,} messages per burst"
              " round robin over the inputs' keys")
        print("  " + " " * 22 + "".join(f"{k:>9} in" for k in INPUTS) + "     8/1")
        rows = [("plain zenoh subscribers", "package", "plain", "raw"),
                ("kit over the package", "package", "kit", "kit"),
                ("kit native", "native", "kit", "kit")]
        for label, impl, sender, receiver in rows:
            if impl not in self.impls:
                print(f"  {label:<22} n/a")
                continue
            totals = [self.stream(impl, sender, receiver, inputs)[0] for inputs in INPUTS]
            self.figures[f"inputs {impl} {receiver}"] = totals
            print(f"  {label:<22}" + "".join(f"{t:>12,.0f}" for t in totals) + f"  {ratio(totals[-1], totals[0]):6.2f}")

    # ---- 3. latency ----

    def latencies(self):
        print(f"\n3. One-way latency in microseconds, p50 / p90 of {self.rounds} rounds"
              " (from the start of a put or publish in the child to the callback here)")
        columns = [("plain zenoh", "package", "plain"), ("kit, package", "package", "kit"),
                   ("kit, native", "native", "kit")]
        print(f"  {'':<32}" + "".join(f"{label:>19}" for label, _, _ in columns))
        lost = []
        for payload in PAYLOADS:
            for mode in (NETWORK, SHARED_MEMORY):
                cells = []
                for label, impl, kind in columns:
                    if impl not in self.impls:
                        cells.append(f"{'n/a':>19}")
                        continue
                    p50, p90, inside, missing = self.latency(impl, kind, mode, payload)
                    self.figures[("latency", impl, kind, mode, payload)] = p50
                    self.figures[("inside", impl, kind, mode, payload)] = inside
                    cells.append(f"{p50:>11,.0f} /{p90:>6,.0f}")
                    if missing:
                        lost.append(f"{label}, {payload}, {MODE_NAMES[mode]}: {missing}")
                print(f"  {payload:<17}{MODE_NAMES[mode]:<15}" + "".join(cells))
        if lost:
            print("  rounds lost (dropped by congestion control): " + "; ".join(lost))
        if "native" in self.impls:
            big = self.figures[("latency", "native", "kit", SHARED_MEMORY, "1920x1080 rgb24")]
            small = self.figures[("latency", "native", "kit", SHARED_MEMORY, "64 KB")]
            inside = [self.figures[("inside", "native", "kit", SHARED_MEMORY, p)] for p in ("64 KB", "1920x1080 rgb24")]
            print(f"  kit native, shared memory: 1920x1080 rgb24 / 64 KB = {ratio(big, small):.2f}"
                  f"   (p50 inside publish: {inside[0]:,.0f} us and {inside[1]:,.0f} us)")

    # ---- 4. send CPU ----

    def send_cpu(self):
        print(f"\n4. Send CPU per message: CPU time of the whole sending process over {self.n:,} messages"
              " of 8 scalar fields, network mode, to a receiver that never holds it back (best of"
              f" {self.repeat})")
        rows = [("plain zenoh put of the encoded bytes", "package", "plain"),
                ("kit stream output, package session", "package", "kit"),
                ("kit stream output, native session", "native", "kit")]
        anchor = None
        for label, impl, sender in rows:
            if impl not in self.impls:
                print(f"  {label:<40} n/a")
                continue
            _, sent, cpu = self.stream(impl, sender, "sink")
            anchor = anchor or cpu
            self.figures[f"cpu {impl} {sender}"] = cpu
            print(f"  {label:<40} {cpu * 1e6:6.2f} us  {ratio(cpu, anchor):5.2f}   ({sent:>9,.0f} msg/s)")

    # ---- 5. the control plane under load ----

    def loaded(self, roles, spec):
        """Hosted Nodes `roles` started on `spec`; the last of them publishes, and is left alone and
        asked to describe every 0.1 s in turns of one window each, three of both. Its describe delays
        (s) and failures, the statuses it published and those that arrived, the share of heartbeats it
        kept, and its publishing rate in the turns with describes and in those without."""
        publisher = roles[-1]
        delays, failures, seen, rates = [], 0, [], {True: [0, 0.0], False: [0, 0.0]}
        with self.hosted(roles) as (clients, statuses):
            for role in roles:
                clients[role].configure({}, timeout_s=WAIT)
                bindings = {"scalars": spec}
                if role == "prober":  # its input hears nobody
                    bindings["probe"] = PortBindingSpec(transport=TransportMode.ZENOH_NETWORK,
                                                        endpoint="vorn/bench/unheard")
                clients[role].start(bindings, timeout_s=WAIT)
            time.sleep(0.5)
            for describes in (False, True) * 3:
                first = len(statuses[publisher])
                deadline = time.monotonic() + self.window
                while time.monotonic() < deadline:
                    asked = time.monotonic()
                    if describes:
                        try:
                            clients[publisher].describe(timeout_s=5.0)
                            delays.append(time.monotonic() - asked)
                        except ControlClientError:
                            failures += 1
                    time.sleep(max(0.0, 0.1 - (time.monotonic() - asked)))
                turn = [metrics for _, metrics in statuses[publisher][first:]]
                if len(turn) > 1:  # a starved status thread may publish none
                    rates[describes][0] += turn[-1]["count"] - turn[0]["count"]
                    rates[describes][1] += (turn[-1]["at_ns"] - turn[0]["at_ns"]) / 1e9
                if describes:
                    seen.append(turn)
            for role in reversed(roles):
                clients[role].stop(timeout_s=WAIT)
        published = sum(int(t[-1]["status_reads"] - t[0]["status_reads"]) + 1 if t else 0 for t in seen)
        beats = published / (len(seen) * self.window / 0.1)
        rate, quiet = (count / span if span else float("nan") for count, span in (rates[True], rates[False]))
        return delays, failures, published, sum(map(len, seen)), beats, rate, quiet

    def control_under_load(self):
        print(f"\n5. Control plane under load: a hosted Node publishing 8 scalar fields as fast as it can,"
              f" asked to describe every 0.1 s from an Orchestrator side here in three turns of"
              f" {self.window:.0f} s between as many without; its statuses (every 0.1 s) counted here")
        print(f"  {'':<44}{'describe p50 / p99 / max ms':>30}{'failed':>8}{'statuses':>16}{'beats':>7}"
              f"{'msg/s':>11}{'  without':>11}")
        net = PortBindingSpec(transport=TransportMode.ZENOH_NETWORK, endpoint="vorn/bench/loaded")
        shm = PortBindingSpec(transport=TransportMode.ZENOH_SHARED_MEMORY, endpoint="vorn/bench/loaded_shm",
                              shared_memory_pool_size_bytes=64 << 20)
        nobody = PortBindingSpec(transport=TransportMode.ZENOH_NETWORK, endpoint="vorn/bench/nobody")
        rows = [("sender thread, to a receiver Node, network", ("receiver", "sender"), net),
                ("sender thread, to a receiver Node, shm", ("receiver", "sender"), shm),
                ("application thread, to nobody", ("looper",), nobody),
                ("  ... reading an input and status too", ("prober",), nobody)]
        worst = (0.0, 1.0, 1.0, 1.0)  # p99 s, arrived share, heartbeats kept, rate under describes / without
        for label, roles, spec in rows:
            delays, failures, published, arrived, beats, rate, quiet = self.loaded(roles, spec)
            p99 = statistics.quantiles(delays, n=100, method="inclusive")[-1] if len(delays) > 1 else float("inf")
            if failures:
                p99 = float("inf")
            cells = f"{statistics.median(delays) * 1e3:.1f} / {p99 * 1e3:.1f} / {max(delays) * 1e3:.1f}" if delays else "n/a"
            print(f"  {label:<44}{cells:>30}{failures:>8}{f'{arrived} of {published}':>16}{beats:>7.0%}"
                  f"{rate:>11,.0f}{quiet:>11,.0f}")
            worst = (max(worst[0], p99), min(worst[1], ratio(arrived, published)), min(worst[2], beats),
                     min(worst[3], ratio(rate, quiet)))
        self.figures["control under load"] = worst

    # ---- 6. goals ----

    def goals(self):
        print("\n6. Goals")
        f = self.figures
        if "native" not in self.impls:
            print("  n/a: this build has no native sessions")
            return
        decoded = ratio(f["(d)"], f["(a)"])
        native_inputs = f["inputs native kit"]
        scaling = ratio(native_inputs[-1], native_inputs[0])
        big = f[("latency", "native", "kit", SHARED_MEMORY, "1920x1080 rgb24")]
        small = f[("latency", "native", "kit", SHARED_MEMORY, "64 KB")]
        cpu = ratio(f["cpu native kit"], f["cpu package plain"])
        p99, arrived, beats, pace = f["control under load"]
        goals = [
            ("native single-input decoded / plain raw bytes >= 1.0", f"{decoded:.2f}", decoded >= 1.0),
            ("native 8-input total >= 70 % of 1-input total", f"{scaling:.0%}", scaling >= 0.7),
            ("native 1920x1080 rgb24 shared memory p50 < 60 us", f"{big:,.0f} us", big < 60),
            ("  ... and within 1.5x of 64 KB", f"{ratio(big, small):.2f}x", big <= 1.5 * small),
            ("native send CPU per message <= 1.5x a plain put", f"{cpu:.2f}x", cpu <= 1.5),
            ("under load: describe p99 <= 50 ms, no time-out", f"{p99 * 1e3:.1f} ms", p99 <= 0.050),
            ("  ... >= 95 % of the statuses arrive", f"{arrived:.1%}", arrived >= 0.95),
            ("  ... >= 90 % of the heartbeats kept", f"{beats:.0%}", beats >= 0.9),
            ("  ... publishing rate within 10 % of none asked", f"{pace:.2f}x", pace >= 0.9),
        ]
        for label, figure, met in goals:
            print(f"  {label:<54} {figure:>10}   {'MET' if met else 'NOT MET'}")

    def run(self, sections=None):
        steps = {1: self.single_input, 2: self.several_inputs, 3: self.latencies, 4: self.send_cpu,
                 5: self.control_under_load}
        for number, step in steps.items():
            if not sections or number in sections:
                step()
        if not sections:
            self.goals()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer messages and rounds (under a minute)")
    parser.add_argument("--section", type=int, action="append", choices=(1, 2, 3, 4, 5),
                        help="run only this section (repeatable); the goals need every section")
    args = parser.parse_args()
    # A termination ends the run like Ctrl-C does: through the cleanup below.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    started = time.monotonic()
    bench = None
    try:
        bench = Bench(args.quick)
        bench.run(args.section)
    finally:
        if bench is not None:
            bench.close()
        Child.close_all()  # those started before the bench stood
    print(f"\n(run took {time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
