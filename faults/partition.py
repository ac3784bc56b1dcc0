"""The partition case of the fault suite, between hosts in network namespaces that scripts/faults.sh
makes: this program runs as the Orchestrator in its own namespace, a publishing Node runs in one
Node host and a receiving Node in the other; the publisher's host is cut off with nftables and
healed. The publisher must re-register, data must flow again, and every message lost meanwhile must
be counted as dropped (sent = received + dropped).

Usage (as root): partition.py ENDPOINT NS_PUBLISHER NS_RECEIVER [--cut SECONDS]
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import Child, Figures, until  # noqa: E402
from orchestrator import Orchestrator  # noqa: E402
from suite import stream_balance  # noqa: E402

# Zenoh gives each TCP link a linger of 10 s, so closing a link that is cut off with data still
# unsent holds one of its receive threads for up to that long; with its two default threads, the
# cut host's dead links stalled all its receiving, and its lapsed link to the other Node was still
# there when it rejoined the Orchestrator: the one moment gossip connects the two Nodes again.
NODE_RUNTIME = "ZENOH_RUNTIME=(rx: (worker_threads: 8))"

CUT_OFF = """
table inet vorn_faults {
  chain input { type filter hook input priority 0; policy drop; iif "lo" accept; }
  chain output { type filter hook output priority 0; policy drop; oif "lo" accept; }
}
"""


def nft(namespace, *args, rules=None):
    subprocess.run(["ip", "netns", "exec", namespace, "nft", *args], input=rules, text=True, check=True)


def cut_off(namespace, seconds, receiver):
    """Cuts the host in `namespace` off for `seconds` and heals it, also when interrupted; returns
    how long the cut lasted, what `receiver` got meanwhile, and when the host was healed."""
    nft(namespace, "-f", "-", rules=CUT_OFF)
    try:
        cut = time.monotonic()
        before = receiver.report()["received"]
        time.sleep(seconds)
        during = receiver.report()["received"] - before
    finally:
        nft(namespace, "delete", "table", "inet", "vorn_faults")
    healed = time.monotonic()
    return healed - cut, during, healed


def settled(publisher, receiver):
    """Pauses the publisher and, once what it sent has had time to arrive, reports both ends."""
    publisher.send(cmd="pause")
    time.sleep(2.0)
    return publisher.report(), receiver.report()


def balance_checks(figures, scenario, sink, source):
    """The stream's account once the publisher has paused, and both Nodes still active."""
    sent, received, dropped = stream_balance(sink, source)
    figures.line(scenario, f"sent {sent}, received {received}, dropped {dropped}")
    figures.check(scenario, "every lost message counted as dropped (sent = received + dropped)",
                  dropped is not None and sent == received + dropped and dropped > 0)
    figures.check(scenario, "both Nodes active", source["lifecycle"] == "active" and sink["lifecycle"] == "active")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("endpoint")
    parser.add_argument("publisher_ns")
    parser.add_argument("receiver_ns")
    parser.add_argument("--cut", type=float, default=10.0)
    args = parser.parse_args()
    figures = Figures()
    scenario = "partition"
    orch = Orchestrator(args.endpoint, lease_ms=2000)
    key = "faults/partition/stream"
    publisher = Child("node.py", args.endpoint, "cut_publisher", "--output",
                      prefix=("ip", "netns", "exec", args.publisher_ns, "env", NODE_RUNTIME))
    receiver = Child("node.py", args.endpoint, "kept_receiver", "--input", "--capacity", 1024,
                     prefix=("ip", "netns", "exec", args.receiver_ns, "env", NODE_RUNTIME))
    try:
        for child in (publisher, receiver):
            child.wait_event("started", 30)
        ok = orch.wait_registered("cut_publisher", timeout=30) and orch.wait_registered("kept_receiver", timeout=30)
        figures.check(scenario, "both Nodes registered across the bridge", ok)
        orch.activate("kept_receiver", {"in": key})
        orch.activate("cut_publisher", {"out": key})
        time.sleep(0.5)
        publisher.send(cmd="publish", rate=1000)
        figures.check(scenario, "data flows before the cut", until(lambda: receiver.report()["received"] > 500, 10, 0.1))
        length, during, healed = cut_off(args.publisher_ns, args.cut, receiver)
        re_registered = orch.wait_registered("cut_publisher", count=2, timeout=30)
        re_registration = (orch.registered("cut_publisher")[-1] - healed) if re_registered else None
        after_heal = receiver.report()["received"]
        flows = until(lambda: receiver.report()["received"] > after_heal + 500, 20, 0.1)
        source, sink = settled(publisher, receiver)
    finally:
        publisher.quit()
        receiver.quit()
        orch.close()
    figures.line(scenario, f"cut {length:.1f} s; received during the cut {during}; re-registered "
                           f"{'%.2f s after the heal' % re_registration if re_registered else 'never'}")
    figures.check(scenario, "the cut Node re-registered", re_registered)
    figures.check(scenario, "data flows again after the heal", flows)
    balance_checks(figures, scenario, sink, source)
    print(f"partition: {len(figures.failed)} failed checks", flush=True)
    return 1 if figures.failed else 0


if __name__ == "__main__":
    sys.exit(main())
