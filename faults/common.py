"""What the fault suite's programs share: child processes spoken to in JSON lines, the Orchestrator's
session, and the figures and checks the suite prints."""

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

import zenoh

from vorn_node import FieldContract, PayloadContract, ValueKind

HERE = os.path.dirname(os.path.abspath(__file__))
X = PayloadContract(fields={"x": FieldContract(kind=ValueKind.SCALAR)})


def free_endpoint(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return f"tcp/{host}:{s.getsockname()[1]}"


def orchestrator_session(endpoint, lease_ms=None, *, through_router=False):
    """The Vorn instance's session: listens on `endpoint`, as the Orchestrator's would, or, with
    `through_router`, a peer that connects to the router there (and keeps trying while it is gone).
    A short `lease_ms` lets the others notice soon that it can no longer be reached."""
    config = zenoh.Config()
    config.insert_json5("mode", '"peer"')
    config.insert_json5("scouting/multicast/enabled", "false")
    config.insert_json5("connect/endpoints" if through_router else "listen/endpoints", json.dumps([endpoint]))
    if through_router:
        config.insert_json5("listen/endpoints", "[]")
    if lease_ms is not None:
        config.insert_json5("transport/link/tx/lease", str(lease_ms))
    return zenoh.open(config)


def sample_options(payload, encoding, attachment):
    """The keyword arguments of a Zenoh put or get that carry what is given (None: left out)."""
    given = {}
    if payload is not None:
        given["payload"] = payload
    if encoding is not None:
        given["encoding"] = zenoh.Encoding(encoding)
    if attachment is not None:
        given["attachment"] = attachment
    return given


def until(condition, timeout, step=0.01):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


class Child:
    """A program of the suite in a process of its own: commands go in as JSON lines on its stdin,
    events come back as JSON lines on its stdout."""

    # The children's own log lines (the kit's warnings among them) go here, not among the figures.
    log_path = os.path.join(os.environ.get("FAULTS_LOG_DIR", "/tmp"), f"vorn-faults-{os.getpid()}.log")

    def __init__(self, program, *args, prefix=()):
        env = dict(os.environ, PYTHONUNBUFFERED="1")
        with open(Child.log_path, "a") as log:
            self.process = subprocess.Popen(
                [*prefix, sys.executable, os.path.join(HERE, program), *map(str, args)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True, env=env,
            )
        self.events = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            line = line.strip()
            if line.startswith("{"):
                self.events.put(json.loads(line))
        self.events.put({"event": "exited"})

    def send(self, **command):
        try:
            self.process.stdin.write(json.dumps(command) + "\n")
            self.process.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def wait_event(self, name, timeout):
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"no {name!r} event within {timeout} s")
            try:
                event = self.events.get(timeout=remaining)
            except queue.Empty:
                raise TimeoutError(f"no {name!r} event within {timeout} s") from None
            if event["event"] == name:
                return event
            if event["event"] == "exited":
                raise RuntimeError(f"child exited while waiting for {name!r}")

    def report(self, timeout=10.0):
        self.send(cmd="report")
        return self.wait_event("report", timeout)

    def kill(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        self.process.wait(10)

    def quit(self, timeout=20.0):
        self.send(cmd="quit")
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
        return self.process.returncode


class Figures:
    """Plain figure lines and the checks behind them; a failed check makes the run fail."""

    def __init__(self):
        self.failed = []

    def line(self, scenario, text):
        print(f"{scenario}: {text}", flush=True)

    def check(self, scenario, what, ok):
        print(f"{scenario}: check {what}: {'ok' if ok else 'FAILED'}", flush=True)
        if not ok:
            self.failed.append(f"{scenario}: {what}")
        return ok


def median_max(values):
    if not values:
        return "n/a"
    return f"median {statistics.median(values):.3f} s, max {max(values):.3f} s"


def process_usage(pid="self"):
    """Open file descriptors, threads and resident memory (KiB) of a process."""
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = len(os.listdir(f"/proc/{pid}/task"))
    rss = 0
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return fds, threads, rss
