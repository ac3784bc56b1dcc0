"""A Zenoh router of the fault suite (the `zenoh` package in router mode): the suite kills it and
starts it again. Emits {"event": "ready"} once it listens and ends on "quit".

Usage: router.py ENDPOINT [LEASE_MS]
"""

import json
import sys

import zenoh


def main():
    config = zenoh.Config()
    config.insert_json5("mode", '"router"')
    config.insert_json5("scouting/multicast/enabled", "false")
    config.insert_json5("listen/endpoints", json.dumps([sys.argv[1]]))
    if len(sys.argv) > 2:
        config.insert_json5("transport/link/tx/lease", sys.argv[2])  # the others notice a cut soon
    session = zenoh.open(config)
    print(json.dumps({"event": "ready"}), flush=True)
    for line in sys.stdin:
        if json.loads(line).get("cmd") == "quit":
            break
    session.close()


if __name__ == "__main__":
    main()
