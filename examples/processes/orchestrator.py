"""A camera Node and a detector Node, each in a process of its own, driven from an Orchestrator side.

    python orchestrator.py [--seconds 2.0] [--shared-memory]

The script opens the Vorn instance's session on a free loopback port, starts camera.py and
detector.py as child processes that connect to it, waits for both to register, configures them,
starts them with the camera's output bound to the detector's input, watches the detector's status
while frames flow, then stops and shuts both down and waits for the processes to end. On Ctrl-C, or
when a child ends on its own, it shuts the remaining Nodes down and waits for them all the same.
"""

import argparse
import pathlib
import signal
import socket
import subprocess
import sys
import threading
import time
import types
from collections.abc import Callable

from vorn_node import NodeStatus, TransportMode, data_key, node_key_prefix
from vorn_node.control import ControlClientError, NodeRegistration, PortBindingSpec, RegistrationRejection
from vorn_node.routing import REGISTRATION_KEY_PREFIX
from vorn_node.zenoh import NativeSession, open_native_session
from vorn_node.zenoh_control import ZenohNodeControlClient, ZenohNodeRegistrationServer, ZenohNodeStatusSubscriber

HERE = pathlib.Path(__file__).resolve().parent
PROGRAMS = {"camera": "camera.py", "detector": "detector.py"}  # node id -> program
CONFIGS: dict[str, dict[str, object]] = {"camera": {"rate_hz": 50.0}, "detector": {"threshold": 128}}
WAIT_S = 10.0  # for registration and for each control operation
POOL_BYTES = 4 << 20  # the camera's shared-memory pool: room for many frames in flight


class ChildEnded(Exception):
    def __init__(self, node_id: str, code: int) -> None:
        super().__init__(f"{node_id} ended with code {code}")
        self.node_id = node_id


def free_loopback_endpoint() -> str:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"tcp/127.0.0.1:{s.getsockname()[1]}"


def interrupt_on_signals() -> None:
    """Ctrl-C and SIGTERM take the same way out, also when this script was started with SIGINT
    ignored (as a shell does for a job in the background)."""

    def handle(signum: int, frame: types.FrameType | None) -> None:
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, handle)
    signal.signal(signal.SIGTERM, handle)


class Registrations:
    """The node ids that have registered; fed on the registration server's thread."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._ids: set[str] = set()

    def receive(self, registration: NodeRegistration) -> RegistrationRejection | None:
        with self._lock:
            self._ids.add(registration.node_id)
        return None  # accepted

    def ids(self) -> set[str]:
        with self._lock:
            return set(self._ids)


class LatestStatus:
    """The newest status a Node published; fed on the status subscriber's thread."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._status: NodeStatus | None = None

    def receive(self, status: NodeStatus) -> None:
        with self._lock:
            self._status = status

    def get(self) -> NodeStatus | None:
        with self._lock:
            return self._status


class Graph:
    """The child processes and what the Orchestrator side holds for each of them."""

    def __init__(self, session: NativeSession, endpoint: str) -> None:
        self.session = session
        self.endpoint = endpoint
        self.processes: dict[str, subprocess.Popen[bytes]] = {}
        self.clients: dict[str, ZenohNodeControlClient] = {}
        self.shut_down: set[str] = set()  # finalized Nodes, whose processes end by themselves

    def launch(self) -> None:
        for node_id, program in PROGRAMS.items():
            # A session of their own, so that a Ctrl-C in the terminal reaches only this script,
            # which then shuts the Nodes down in order.
            self.processes[node_id] = subprocess.Popen(
                [sys.executable, str(HERE / program), self.endpoint, node_id], start_new_session=True)
            self.clients[node_id] = ZenohNodeControlClient(self.session, node_key_prefix(node_id))
            print(f"started {node_id} (pid {self.processes[node_id].pid})", flush=True)

    def check_alive(self) -> None:
        for node_id, process in self.processes.items():
            code = process.poll()
            if code is not None:
                raise ChildEnded(node_id, code)

    def wait_until(self, condition: Callable[[], bool], timeout_s: float, what: str) -> None:
        deadline = time.monotonic() + timeout_s
        while not condition():
            self.check_alive()
            if time.monotonic() > deadline:
                raise TimeoutError(f"{what} within {timeout_s} s")
            time.sleep(0.02)

    def request_shutdown(self, node_id: str) -> bool:
        client = self.clients.get(node_id)
        if client is None:  # interrupted right after its launch
            return False
        try:
            # Shutdown stops an active Node first; a Node that is gone times out here.
            client.shutdown(timeout_s=3.0)
        except ControlClientError as error:
            print(f"{node_id}: shutdown refused or unanswered ({error})", flush=True)
            return False
        return True

    def wind_down(self) -> None:
        """Shuts down every Node still running, then waits for its process; a Node that does not
        answer is asked to end by SIGTERM, and killed as a last resort."""
        for node_id in ("camera", "detector"):  # the producer first
            process = self.processes.get(node_id)
            if process is None or process.poll() is not None or node_id in self.shut_down:
                continue
            if not self.request_shutdown(node_id):
                print(f"{node_id}: sending SIGTERM", flush=True)
                process.terminate()
        for node_id, process in self.processes.items():
            try:
                code = process.wait(timeout=10.0)
            except subprocess.TimeoutExpired:
                process.kill()
                code = process.wait()
            print(f"{node_id} exited with code {code}", flush=True)

    def close(self) -> None:
        for client in self.clients.values():
            client.close()


def run(graph: Graph, registrations: Registrations, seconds: float, shared_memory: bool) -> None:
    graph.launch()
    graph.wait_until(lambda: registrations.ids() >= set(PROGRAMS), WAIT_S, "the Nodes did not register")
    print("registered:", sorted(registrations.ids()), flush=True)

    camera, detector = graph.clients["camera"], graph.clients["detector"]
    print("camera ports:", list(camera.describe(timeout_s=WAIT_S).port_contracts), flush=True)
    print("detector ports:", list(detector.describe(timeout_s=WAIT_S).port_contracts), flush=True)
    for node_id, config in CONFIGS.items():
        graph.clients[node_id].configure(config, timeout_s=WAIT_S)
    print("configured:", CONFIGS, flush=True)

    # One key for the stream: the camera publishes on it, the detector subscribes to it. Both ends
    # get the same mode: an input refuses what arrives in the other one.
    key = data_key("camera", "frames")
    binding = PortBindingSpec(transport=TransportMode.ZENOH_NETWORK, endpoint=key,
                           selection_reason="separate processes on one host; small frames")
    if shared_memory:
        # Ask the producer whether shared memory reaches the consumer before choosing it.
        check = camera.check_shared_memory("detector", pool_size_bytes=POOL_BYTES, timeout_s=WAIT_S)
        print(f"shared memory camera -> detector: available={check.available} ({check.reason})", flush=True)
        if check.available:
            binding = PortBindingSpec(transport=TransportMode.ZENOH_SHARED_MEMORY, endpoint=key,
                                   shared_memory_pool_size_bytes=POOL_BYTES,
                                   selection_reason="same host, shared memory checked")
    detector.start({"frames": binding}, timeout_s=WAIT_S)  # the consumer first, so no frame goes unheard
    camera.start({"frames": binding}, timeout_s=WAIT_S)
    print(f"active: camera.frames -> detector.frames on {key} ({binding.transport.value})", flush=True)

    latest = LatestStatus()
    statuses = ZenohNodeStatusSubscriber(graph.session, node_key_prefix("detector") + "/status")
    statuses.start(latest.receive)
    try:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            time.sleep(0.5)
            graph.check_alive()
            status = latest.get()
            if status is not None:
                # Metrics travel as doubles: counters come back as floats.
                m = {name: int(value) for name, value in status.metrics.items() if name != "latency_ms"}
                print(f"detector {status.lifecycle.value}: frames={m['frames']} hits={m['hits']} "
                      f"dropped={m['dropped']} latency_ms={status.metrics['latency_ms']}", flush=True)
        graph.wait_until(lambda: (s := latest.get()) is not None and s.metrics.get("frames", 0) > 0,
                         WAIT_S, "no frame reached the detector")
        print("frames flow", flush=True)
    finally:
        statuses.close()

    for client in (camera, detector):  # the producer first
        client.stop(timeout_s=WAIT_S)
    for node_id in ("camera", "detector"):
        graph.clients[node_id].shutdown(timeout_s=WAIT_S)
        graph.shut_down.add(node_id)
    print("shut down: camera, detector", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=2.0, help="how long to let frames flow")
    parser.add_argument("--shared-memory", action="store_true",
                        help="bind the stream in shared memory when the camera's check finds it available")
    args = parser.parse_args()
    interrupt_on_signals()

    endpoint = free_loopback_endpoint()
    session = open_native_session({
        "mode": "peer", "listen": {"endpoints": [endpoint]}, "scouting": {"multicast": {"enabled": False}}})
    registrations = Registrations()
    server = ZenohNodeRegistrationServer(session, REGISTRATION_KEY_PREFIX, registrations.receive, capacity=16)
    server.start()
    print(f"Vorn instance listening on {endpoint}", flush=True)
    graph = Graph(session, endpoint)
    code = 0
    try:
        run(graph, registrations, args.seconds, args.shared_memory)
    except KeyboardInterrupt:
        print("interrupted: shutting the Nodes down", flush=True)
        code = 130
    except ChildEnded as error:
        print(f"{error}: shutting the others down", flush=True)
        code = 1
    except (ControlClientError, TimeoutError) as error:
        print(f"failed: {error}: shutting the Nodes down", flush=True)
        code = 1
    finally:
        # Runs on every way out; a second Ctrl-C here leaves the children to notice that their
        # parent is gone, which makes them close too.
        graph.wind_down()
        graph.close()
        server.close()
        session.close()
    print("all Nodes ended", flush=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
