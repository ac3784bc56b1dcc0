"""Many hosts through a router, between network namespaces that scripts/faults.sh makes: a Zenoh
router in one host, a publishing and a receiving Node as clients of it in two Node hosts, and this
program as the Orchestrator in a fourth. Registration, control and streaming go through the router;
the router is killed and started again (every Node re-registers and the stream resumes); then one
Node host is cut off and healed. Every message lost on the way is counted as dropped where the stream
resumes (sent = received + dropped).

Usage (as root): routed.py ENDPOINT NS_ROUTER NS_PUBLISHER NS_RECEIVER [--cut SECONDS]
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import Child, Figures, until  # noqa: E402
from orchestrator import Orchestrator  # noqa: E402
from partition import balance_checks, cut_off, settled  # noqa: E402

CLIENT = "{mode: 'client'}"
LEASE_MS = 2000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("endpoint")
    parser.add_argument("router_ns")
    parser.add_argument("publisher_ns")
    parser.add_argument("receiver_ns")
    parser.add_argument("--cut", type=float, default=10.0)
    args = parser.parse_args()
    figures = Figures()
    scenario = "routed"
    in_router_host = ("ip", "netns", "exec", args.router_ns)
    router = Child("router.py", args.endpoint, LEASE_MS, prefix=in_router_host)
    router.wait_event("ready", 30)
    orch = Orchestrator(args.endpoint, lease_ms=LEASE_MS, through_router=True)
    key = "faults/routed/stream"
    ids = ("routed_publisher", "routed_receiver")
    publisher = Child("node.py", args.endpoint, ids[0], "--output", "--zenoh-config", CLIENT,
                      prefix=("ip", "netns", "exec", args.publisher_ns))
    receiver = Child("node.py", args.endpoint, ids[1], "--input", "--capacity", 1024, "--zenoh-config", CLIENT,
                     prefix=("ip", "netns", "exec", args.receiver_ns))
    try:
        for child in (publisher, receiver):
            child.wait_event("started", 30)
        ok = all(orch.wait_registered(name, timeout=30) for name in ids)
        figures.check(scenario, "both Nodes registered through the router", ok)
        orch.activate(ids[1], {"in": key})
        orch.activate(ids[0], {"out": key})
        figures.check(scenario, "control through the router (configure, start)",
                      list(orch.client(ids[0]).describe(timeout_s=10).port_contracts) == ["out"])
        publisher.send(cmd="publish", rate=1000)
        figures.check(scenario, "data flows through the router",
                      until(lambda: receiver.report()["received"] > 500, 10, 0.1))

        # The router killed and started again on the same endpoint.
        router.kill()
        killed = time.monotonic()
        time.sleep(1.0)
        router = Child("router.py", args.endpoint, LEASE_MS, prefix=in_router_host)
        router.wait_event("ready", 30)
        restarted = time.monotonic()
        back = all(orch.wait_registered(name, count=2, timeout=30) for name in ids)
        re_registered = max(orch.registered(name)[-1] for name in ids) - restarted if back else None
        received = receiver.report()["received"]
        resumed = until(lambda: receiver.report()["received"] > received + 500, 20, 0.05)
        resumed_after = time.monotonic() - restarted if resumed else None
        figures.line(scenario, f"router down {restarted - killed:.1f} s; every Node re-registered "
                               f"{'%.2f s' % re_registered if back else 'never'} and the stream resumed "
                               f"{'%.2f s' % resumed_after if resumed else 'never'} after its restart")
        figures.check(scenario, "every Node re-registered after the router's restart", back)
        figures.check(scenario, "the stream resumed after the router's restart", resumed)

        # One Node host cut off and healed.
        length, during, healed = cut_off(args.publisher_ns, args.cut, receiver)
        count = len(orch.registered(ids[0]))
        re_registered = orch.wait_registered(ids[0], count=count + 1, timeout=30)
        after = receiver.report()["received"]
        flows = until(lambda: receiver.report()["received"] > after + 500, 20, 0.05)
        figures.line(scenario, f"cut {length:.1f} s; received during the cut {during}; the stream resumed "
                               f"{'%.2f s after the heal' % (time.monotonic() - healed) if flows else 'never'}")
        figures.check(scenario, "the cut Node re-registered after the heal", re_registered)
        figures.check(scenario, "data flows again after the heal", flows)
        source, sink = settled(publisher, receiver)
    finally:
        publisher.quit()
        receiver.quit()
        orch.close()
        router.quit()
    balance_checks(figures, scenario, sink, source)
    print(f"routed: {len(figures.failed)} failed checks", flush=True)
    return 1 if figures.failed else 0


if __name__ == "__main__":
    sys.exit(main())
