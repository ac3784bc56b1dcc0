"""Many hosted Nodes against one Orchestrator-side process, in each Zenoh topology the kit supports.

N hosted Nodes run in P child processes (bench/scale_bench_child.py), each Node with a stream
output, a callback input and status at the default period (250 ms); this process is the
Orchestrator side: it opens its own session with the `zenoh` package, answers registrations and
drives the Nodes over the control plane. Topologies (--topology):

  mesh     the kit's default: every Node a peer with gossip on, so every session connects to every
           other; this process listens on the Vorn endpoint as a peer.
  router   a Zenoh router (the `zenoh` package in router mode, a process of its own) on the Vorn
           endpoint; the Nodes are its clients (zenoh_config "{mode: 'client'}"), and so is this
           process.
  peer     the same router; the Nodes stay peers but gossip is off and they listen nowhere, so each
           keeps one link, to the router, which routes between them.

It prints, for each: the time until every Node has registered; describe, configure, start and stop
p50 and p99, one at a time and 16 at once; status publications received against expected over a
window; the total memory (PSS and RSS), socket ends and threads of all its processes; and this
process's CPU; then the goals (set for 300 Nodes in 30 processes through a router: all registered
within 10 s, memory <= 6 GB, socket ends <= 4 per Node, ops p99 <= 20 ms one at a time, >= 99 % of
the status publications), met or missed. It stops by itself, killing its children, when the
machine's available memory falls below --min-available-gb or its processes' memory passes
--max-memory-gb.

Run: PYTHONPATH=build/pkg .venv/bin/python bench/scale_bench.py [--nodes 100] [--processes 10]
     [--topology mesh|router|peer ...] [--ops 1000] [--status-seconds 5]
"""

import argparse
import concurrent.futures
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

import zenoh

from vorn_node.contract import TransportMode
from vorn_node.control import PortBindingSpec
from vorn_node.routing import REGISTRATION_KEY_PREFIX, node_key_prefix
from vorn_node.zenoh_control import ZenohNodeControlClient, ZenohNodeRegistrationServer
from scale_bench_child import node_id

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scale_bench_child.py")
STATUS_PERIOD_S = 0.25  # the default status_period_ms
CONCURRENCY = 16
OP_TIMEOUT_S = 10.0
NET = TransportMode.ZENOH_NETWORK

NODE_SETTINGS = {
    "mesh": None,
    "router": {"mode": "client"},
    "peer": {"scouting": {"gossip": {"enabled": False}, "delay": 0}, "listen": {"endpoints": []}},
}


class OutOfMemory(Exception):
    pass


def free_endpoint():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"tcp/127.0.0.1:{s.getsockname()[1]}"


def available_gb():
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) / 2**20
    return 0.0


def usage(pid):
    """PSS and RSS (KiB), socket ends and threads of one process; zeros once it is gone."""
    pss = rss = sockets = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith("Rss:"):
                    rss = int(line.split()[1])
        fd_dir = f"/proc/{pid}/fd"
        for fd in os.listdir(fd_dir):
            try:
                if os.readlink(os.path.join(fd_dir, fd)).startswith("socket:"):
                    sockets += 1
            except OSError:
                pass
        threads = len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0, 0, 0, 0
    return pss, rss, sockets, threads


class Guard:
    """Watches the machine's available memory and the bench's own; on a breach it kills the
    children at once and remembers why, so that the run stops before the machine runs short."""

    def __init__(self, min_available_gb, max_memory_gb):
        self.min_available_gb = min_available_gb
        self.max_memory_gb = max_memory_gb
        self.pids = [os.getpid()]
        self.children = []
        self.reason = None
        self.peak_gb = 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def add(self, process):
        self.children.append(process)
        self.pids.append(process.pid)

    def total(self):
        figures = [usage(pid) for pid in self.pids]
        return tuple(sum(f[i] for f in figures) for i in range(4))

    def _watch(self):
        while not self._stop.wait(0.25):
            available = available_gb()
            # RSS is cheap to read often; PSS for the figures.
            rss_gb = sum(_rss_kib(pid) for pid in self.pids) / 2**20
            self.peak_gb = max(self.peak_gb, rss_gb)
            reason = None
            if available < self.min_available_gb:
                reason = f"the machine's available memory fell to {available:.1f} GB (limit {self.min_available_gb} GB)"
            elif rss_gb > self.max_memory_gb:
                reason = f"the bench's processes reached {rss_gb:.1f} GB resident (limit {self.max_memory_gb} GB)"
            if reason:
                # What the processes held at the stop (a moment's reading, well inside the limits).
                self.reason = f"{reason}; they held {self.describe(self.total())}"
                self.kill_children()
                return

    @staticmethod
    def describe(total):
        pss, rss, sockets, threads = total
        return f"PSS {pss / 2**20:.2f} GB, RSS {rss / 2**20:.2f} GB, {sockets} socket ends, {threads} threads"

    def check(self):
        if self.reason:
            raise OutOfMemory(self.reason)

    def kill_children(self):
        for process in self.children:
            if process.poll() is None:
                process.send_signal(signal.SIGKILL)

    def close(self):
        self._stop.set()


def _rss_kib(pid):
    try:
        with open(f"/proc/{pid}/statm") as statm:
            return int(statm.read().split()[1]) * (os.sysconf("SC_PAGE_SIZE") // 1024)
    except OSError:
        return 0


def spawn(guard, *args):
    process = subprocess.Popen([sys.executable, CHILD, *map(str, args)], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                               start_new_session=True)
    guard.add(process)
    return process


def wait_started(guard, process, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        guard.check()
        line = process.stdout.readline()
        if not line:
            guard.check()
            raise RuntimeError("a child process ended before it started")
        if '"started"' in line:
            return
    raise TimeoutError("a child process did not start")


def orchestrator_config(topology, endpoint):
    config = zenoh.Config()
    config.insert_json5("scouting/multicast/enabled", "false")
    if topology == "mesh":
        config.insert_json5("mode", '"peer"')
        config.insert_json5("listen/endpoints", json.dumps([endpoint]))
    else:
        config.insert_json5("mode", '"client"')
        config.insert_json5("connect/endpoints", json.dumps([endpoint]))
    return config


def percentiles(values):
    if not values:
        return "n/a"
    ordered = sorted(values)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    return f"p50 {statistics.median(ordered) * 1e3:.2f} ms, p99 {p99 * 1e3:.2f} ms"


def cycle(client, index, nodes, latencies, failures):
    """describe, configure, start and stop one Node; the latency of each into `latencies`."""
    neighbour = node_id((index + 1) % nodes)
    specs = {
        "out": PortBindingSpec(transport=NET, endpoint=f"bench/scale/{node_id(index)}/out", selection_reason="bench"),
        "in": PortBindingSpec(transport=NET, endpoint=f"bench/scale/{neighbour}/out", selection_reason="bench"),
    }
    steps = (("describe", lambda: client.describe(timeout_s=OP_TIMEOUT_S)),
             ("configure", lambda: client.configure({}, timeout_s=OP_TIMEOUT_S)),
             ("start", lambda: client.start(specs, timeout_s=OP_TIMEOUT_S)),
             ("stop", lambda: client.stop(timeout_s=OP_TIMEOUT_S)))
    for name, step in steps:
        began = time.perf_counter()
        try:
            step()
        except Exception as error:
            failures.append(f"{name} {node_id(index)}: {error}")
            return
        latencies[name].append(time.perf_counter() - began)


def control_round(clients, ops, concurrency, guard):
    latencies = {name: [] for name in ("describe", "configure", "start", "stop")}
    failures = []
    cycles = max(1, ops // 4)
    nodes = len(clients)
    if concurrency == 1:
        for n in range(cycles):
            guard.check()
            cycle(clients[n % nodes], n % nodes, nodes, latencies, failures)
    else:
        # Each worker keeps to Nodes of its own, so that no two operations meet on one Node.
        workers = min(concurrency, nodes)

        def worker(w):
            own = range(w, nodes, workers)
            for k, _ in enumerate(range(w, cycles, workers)):
                if guard.reason:
                    return
                index = own[k % len(own)]
                cycle(clients[index], index, nodes, latencies, failures)

        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            list(pool.map(worker, range(workers)))
    guard.check()
    return latencies, failures


def run(topology, args, guard):
    endpoint = free_endpoint()
    figures = {}
    router = None
    if topology != "mesh":
        router = spawn(guard, "router", endpoint)
        wait_started(guard, router, 30)
    session = zenoh.open(orchestrator_config(topology, endpoint))
    lock = threading.Lock()
    registered = {}
    status_counts = {}
    status_on = threading.Event()

    def on_registration(registration):
        with lock:
            registered.setdefault(registration.node_id, time.monotonic())

    def on_status(sample):
        if status_on.is_set():
            key = str(sample.key_expr)
            with lock:
                status_counts[key] = status_counts.get(key, 0) + 1

    server = ZenohNodeRegistrationServer(session, REGISTRATION_KEY_PREFIX, on_registration,
                                         capacity=args.registration_capacity)
    server.start()
    subscriber = session.declare_subscriber("vorn/nodes/*/status", on_status)
    children = []
    clients = []
    began = time.monotonic()
    try:
        per_process = args.nodes // args.processes
        settings = json.dumps(NODE_SETTINGS[topology]) if NODE_SETTINGS[topology] else ""
        for p in range(args.processes):
            count = per_process + (1 if p < args.nodes % args.processes else 0)
            first = p * per_process + min(p, args.nodes % args.processes)
            children.append(spawn(guard, "nodes", endpoint, first, count, settings))
        deadline = began + args.register_timeout
        while len(registered) < args.nodes and time.monotonic() < deadline:
            guard.check()
            time.sleep(0.01)
        with lock:
            done = len(registered)
            last = max(registered.values()) if registered else began
        goals = {"all registered within 10 s": done == args.nodes and last - began <= 10.0}
        figures["registered"] = f"{done} of {args.nodes} in {last - began:.2f} s" + (
            "" if done == args.nodes else f" (timed out after {args.register_timeout:.0f} s)")
        print(f"{topology}: registered {figures['registered']}", flush=True)
        if done < args.nodes:
            return figures

        # Status over a quiet window; the Orchestrator side's CPU over the same window.
        time.sleep(1.0)
        cpu_before = time.process_time()
        status_on.set()
        window_began = time.monotonic()
        while time.monotonic() - window_began < args.status_seconds:
            guard.check()
            time.sleep(0.05)
        status_on.clear()
        window = time.monotonic() - window_began
        cpu = (time.process_time() - cpu_before) / window
        with lock:
            received = sum(status_counts.values())
        expected = args.nodes * window / STATUS_PERIOD_S
        figures["status"] = f"{received} of {expected:.0f} ({received / expected * 100:.1f} %)"
        goals["status >= 99 %"] = received >= 0.99 * expected
        figures["cpu"] = f"{cpu * 100:.1f} % of a core"
        print(f"{topology}: status {figures['status']}; Orchestrator side CPU {figures['cpu']}", flush=True)
        pss, rss, sockets, threads = guard.total()
        figures["memory"] = f"PSS {pss / 2**20:.2f} GB, RSS {rss / 2**20:.2f} GB"
        figures["sockets"] = f"{sockets} ({sockets / args.nodes:.1f} per Node)"
        figures["threads"] = str(threads)
        print(f"{topology}: {len(guard.pids)} processes: memory {figures['memory']}; socket ends "
              f"{figures['sockets']}; threads {threads}", flush=True)

        clients = [ZenohNodeControlClient(session, node_key_prefix(node_id(i))) for i in range(args.nodes)]
        for concurrency in (1, CONCURRENCY):
            latencies, failures = control_round(clients, args.ops, concurrency, guard)
            label = "one at a time" if concurrency == 1 else f"{concurrency} at once"
            count = sum(len(v) for v in latencies.values())
            parts = "; ".join(f"{name} {percentiles(values)}" for name, values in latencies.items())
            every = [value for values in latencies.values() for value in values]
            figures[label] = f"{count} ops, {len(failures)} failed; all {percentiles(every)}"
            print(f"{topology}: ops {label}: {figures[label]}", flush=True)
            print(f"{topology}:   {parts}", flush=True)
            for failure in failures[:3]:
                print(f"{topology}:   failed: {failure}", flush=True)
            if concurrency == 1:
                goals["ops p99 one at a time <= 20 ms"] = (
                    bool(every) and not failures and sorted(every)[min(len(every) - 1, int(len(every) * 0.99))] <= 0.020)
        pss_after, rss, sockets_after, threads = guard.total()
        print(f"{topology}: after the operations: memory PSS {pss_after / 2**20:.2f} GB; socket ends {sockets_after}; "
              f"threads {threads}; peak RSS seen {guard.peak_gb:.2f} GB", flush=True)
        goals["total memory <= 6 GB"] = max(pss, pss_after) <= 6 * 2**20
        goals["socket ends <= 4 N"] = max(sockets, sockets_after) <= 4 * args.nodes
        print(f"{topology}: goals: " + "; ".join(f"{k} {'met' if ok else 'MISSED'}" for k, ok in goals.items()),
              flush=True)
        return figures
    except OutOfMemory as stopped:
        raise OutOfMemory(f"{stopped}; {len(registered)} of {args.nodes} Nodes had registered, "
                          f"{time.monotonic() - began:.1f} s after the start") from None
    finally:
        for client in clients:
            client.close()
        for child in children:
            try:
                child.stdin.write("quit\n")
                child.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass
        for child in children:
            try:
                child.wait(20)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        subscriber.undeclare()
        server.close()
        session.close()
        if router is not None:
            router.stdin.write("quit\n")
            router.stdin.flush()
            try:
                router.wait(10)
            except subprocess.TimeoutExpired:
                router.kill()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--nodes", type=int, default=100)
    parser.add_argument("--processes", type=int, default=10)
    parser.add_argument("--topology", nargs="+", choices=sorted(NODE_SETTINGS), default=["mesh", "router", "peer"])
    parser.add_argument("--ops", type=int, default=1000, help="control operations per round")
    parser.add_argument("--status-seconds", type=float, default=5.0)
    parser.add_argument("--register-timeout", type=float, default=60.0)
    parser.add_argument("--registration-capacity", type=int, default=16)
    parser.add_argument("--min-available-gb", type=float, default=4.0)
    parser.add_argument("--max-memory-gb", type=float, default=10.0)
    args = parser.parse_args()
    print(f"scale: {args.nodes} Nodes in {args.processes} processes; {available_gb():.1f} GB available", flush=True)
    summary = {}
    for topology in args.topology:
        guard = Guard(args.min_available_gb, args.max_memory_gb)
        try:
            summary[topology] = run(topology, args, guard)
        except OutOfMemory as stopped:
            print(f"{topology}: stopped: {stopped}", flush=True)
            summary[topology] = {"stopped": str(stopped)}
        finally:
            guard.kill_children()
            guard.close()
        time.sleep(1.0)
    print("scale: summary", flush=True)
    for topology, figures in summary.items():
        print(f"  {topology}: " + "; ".join(f"{k} {v}" for k, v in figures.items()), flush=True)


if __name__ == "__main__":
    main()
