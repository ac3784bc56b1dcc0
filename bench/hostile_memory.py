"""Memory of a hosted Node under hostile input, run after run.

One Node process of the fault suite (faults/node.py, a polled input, a callback input, a request
server and an output) is activated over loopback; then the same hostile run goes to it several
times: garbage and oversized samples on its inputs, garbage and oversized queries on its control
and request endpoints. After each run, once the Node has been idle for a moment, this prints the
Node's resident memory, threads and open files, so that one can tell whether memory grows with
each run or stays bounded. There is no goal; the figures are printed as they are.

Run: PYTHONPATH=build/pkg .venv/bin/python bench/hostile_memory.py [--runs N] [--quick] [--mappings]
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "faults"))

import zenoh  # noqa: E402

from vorn_node import ImageValue, MediaBuffer, Message, codec  # noqa: E402
from vorn_node.routing import node_key_prefix  # noqa: E402

from common import Child, free_endpoint, process_usage, sample_options, until  # noqa: E402
from orchestrator import Orchestrator  # noqa: E402

MB = 1 << 20
PROTOBUF, OCTET = "application/protobuf", "application/octet-stream"
CONTROL = ["describe", "configure", "start", "stop", "report_fault", "reset_fault", "shutdown", "check_shared_memory"]


def _image_message(size, sequence=1):
    return Message(time.monotonic_ns(), sequence, {"img": ImageValue("mono8", size, 1, MediaBuffer.from_bytes(os.urandom(size)))})


def samples(big):
    """(payload, encoding, attachment) of the hostile samples: small garbage, then large items that
    each refusal must let go of."""
    small_image = codec.encode_shared_memory_message(_image_message(64))
    items = [
        (b"\x00", PROTOBUF, None),
        (b"\x00" + os.urandom(61), PROTOBUF, None),
        (b"\x0a\xff\xff\xff\xff\x0f", PROTOBUF, None),  # a length beyond the bytes
        (b"\x08", PROTOBUF, b"\xff" * 8),
        (os.urandom(4096), OCTET, os.urandom(16)),
        (b"\xff" * 3, "text/plain", None),
        (os.urandom(4096), OCTET, small_image.metadata),  # metadata that lies about the buffer
        (codec.encode_message(_image_message(4096)), PROTOBUF, None),  # an image inside the body
    ]
    for size in big:
        packed = codec.encode_shared_memory_message(_image_message(size))
        items += [
            (os.urandom(size), PROTOBUF, None),
            (os.urandom(size), OCTET, os.urandom(64)),
            (os.urandom(size), OCTET, small_image.metadata),
            (packed.buffer.to_bytes(), OCTET, packed.metadata),  # well formed, but not the input's contract
            (codec.encode_message(_image_message(size)), PROTOBUF, None),
        ]
    return items


def queries(big):
    items = [
        (None, None, None),
        (b"\x00", PROTOBUF, None),
        (b"\x0a\xff\xff\xff\xff\x0f", PROTOBUF, None),
        (os.urandom(512), OCTET, os.urandom(16)),
        (b"\xff" * 3, None, None),
    ]
    for size in big:
        items += [(os.urandom(size), PROTOBUF, None), (os.urandom(size), OCTET, os.urandom(64))]
    return items


def hostile_run(orch, name, keys, node, sample_items, query_items):
    """Sends every hostile item once; returns (samples put, queries sent, queries answered)."""
    put = 0
    for key in (keys["poll"], keys["in"]):
        for item in sample_items:
            orch.session.put(key, item[0], **sample_options(None, *item[1:]))
            put += 1
            time.sleep(0.01)  # data goes with congestion control DROP: let each reach the Node
    endpoints = [f"{node_key_prefix(name)}/control/{c}" for c in CONTROL if c not in ("shutdown", "stop")]
    endpoints.append(keys["echo"])
    sent = answered = 0
    for key in endpoints:
        for item in query_items:
            sent += 1
            replies = list(orch.session.get(key, timeout=10.0, **sample_options(*item)))
            answered += any(r.ok is not None or r.err is not None for r in replies)
    # The callback input faults on garbage by design; bring the Node back for the next run.
    if until(lambda: node.report()["fault"] is not None, 5, step=0.05):
        orch.client(name).reset_fault(timeout_s=10.0)
    if node.report()["lifecycle"] != "active":
        orch.activate(name, keys)
    return put, sent, answered


def largest_mappings(pid, count=4):
    """The mappings of the process that hold the most resident memory: (KiB, what)."""
    found, current = [], None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5:
                current = fields[5] if len(fields) > 5 else "[anonymous]"
            elif fields[0] == "Rss:":
                found.append((int(fields[1]), current))
    return sorted(found, reverse=True)[:count]


def settled_usage(pid, seconds):
    time.sleep(seconds)
    return process_usage(pid)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="small items only")
    parser.add_argument("--mappings", action="store_true", help="also the Node's largest memory mappings")
    args = parser.parse_args()
    big = [MB] if args.quick else [MB, 16 * MB, 64 * MB]
    sample_items, query_items = samples(big), queries(big)
    orch = Orchestrator(free_endpoint())
    name = f"hostile_{os.getpid()}"
    node = Child("node.py", orch.endpoint, name, "--polled", "--input", "--server", "--output")
    try:
        node.wait_event("started", 20)
        if not orch.wait_registered(name, timeout=20):
            raise RuntimeError(f"{name} did not register")
        keys = {port: f"hostile/{name}/{port}" for port in ("poll", "in", "echo", "out")}
        orch.activate(name, keys)
        pid = node.process.pid
        fds, threads, rss = settled_usage(pid, 1.0)
        print(f"hostile-memory: {len(sample_items)} samples on 2 inputs and {len(query_items)} queries on 7 endpoints"
              f" a run, largest {max(big) // MB} MB", flush=True)
        print(f"hostile-memory: before: RSS {rss / 1024:.0f} MB, {threads} threads, {fds} fds", flush=True)
        figures = [rss]
        for run in range(1, args.runs + 1):
            started = time.monotonic()
            put, sent, answered = hostile_run(orch, name, keys, node, sample_items, query_items)
            report = node.report()
            fds, threads, rss = settled_usage(pid, 2.0)
            figures.append(rss)
            print(f"hostile-memory: after run {run} ({time.monotonic() - started:.1f} s): RSS {rss / 1024:.0f} MB,"
                  f" {threads} threads, {fds} fds; {put} samples put, {answered}/{sent} queries answered,"
                  f" poll errors {report['poll_errors']}, Node {report['lifecycle']}", flush=True)
            if args.mappings:
                print("hostile-memory:   largest mappings: "
                      + ", ".join(f"{kib / 1024:.0f} MB {what}" for kib, what in largest_mappings(pid)), flush=True)
        growth = [(b - a) / 1024 for a, b in zip(figures[1:], figures[2:])]
        print("hostile-memory: growth from run to run after the first: "
              + (", ".join(f"{g:+.0f} MB" for g in growth) if growth else "n/a"), flush=True)
    finally:
        node.quit()
        orch.close()


if __name__ == "__main__":
    main()
