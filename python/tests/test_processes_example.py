"""The separate-process example winds its Nodes down on every way out: interrupted by SIGINT or
SIGTERM while frames flow, or when one of its Node processes dies; no child outlives it. Frames also
flow between the processes in shared memory."""

import os
import pathlib
import queue
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "examples" / "processes" / "orchestrator.py"


class Run:
    """The Orchestrator script in a process of its own, its output lines read as they come."""

    def __init__(self, *options):
        self.process = subprocess.Popen([sys.executable, str(SCRIPT), *options],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self._queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def wait_for(self, pattern, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self._queue.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"no line matching {pattern!r}; output so far: {self.lines}") from None
            if line is None:
                raise AssertionError(f"ended before {pattern!r}; output: {self.lines}")
            self.lines.append(line)
            if match := re.search(pattern, line):
                return match

    def finish(self, timeout=60.0):
        code = self.process.wait(timeout)
        while (line := self._queue.get(timeout=10)) is not None:
            self.lines.append(line)
        return code

    def child_pids(self):
        return {m.group(1): int(m.group(2)) for line in self.lines
                if (m := re.match(r"started (\w+) \(pid (\d+)\)", line))}


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


@pytest.fixture
def start():
    runs = []

    def start(*options):
        runs.append(Run(*options))
        return runs[-1]

    yield start
    for run in runs:  # a failed test leaves nothing behind
        if run.process.poll() is None:
            run.process.kill()
            run.process.wait(10)
        for pid in run.child_pids().values():
            if alive(pid):
                os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_while_frames_flow_shuts_every_node_down(start, signum):
    run = start("--seconds", "60")
    run.wait_for(r"detector active: frames=[1-9]")
    run.process.send_signal(signum)
    assert run.finish() == 130
    assert "interrupted: shutting the Nodes down" in run.lines
    assert "camera exited with code 0" in run.lines and "detector exited with code 0" in run.lines
    assert run.lines[-1] == "all Nodes ended"
    pids = run.child_pids()
    assert sorted(pids) == ["camera", "detector"] and not any(alive(pid) for pid in pids.values())


def test_a_node_process_that_dies_takes_the_graph_down_in_order(start):
    run = start("--seconds", "60")
    run.wait_for(r"detector active: frames=[1-9]")
    os.kill(run.child_pids()["camera"], signal.SIGKILL)
    assert run.finish() == 1
    assert f"camera ended with code {-signal.SIGKILL}: shutting the others down" in run.lines
    assert "detector exited with code 0" in run.lines
    assert run.lines[-1] == "all Nodes ended"
    assert not alive(run.child_pids()["detector"])


def test_frames_flow_in_shared_memory_when_the_check_finds_it(start):
    run = start("--seconds", "0.5", "--shared-memory")
    available = run.wait_for(r"shared memory camera -> detector: available=(\w+)").group(1)
    mode = run.wait_for(r"^active: .* \((\w+)\)$").group(1)
    assert mode == ("zenoh_shared_memory" if available == "True" else "zenoh_network")
    assert run.finish() == 0
    assert "frames flow" in run.lines and run.lines[-1] == "all Nodes ended"
