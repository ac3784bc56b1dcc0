"""An Orchestrator process that only answers registrations: the suite kills it and starts it again.

Emits {"event": "ready", "t": ...} once its registration server serves, and {"event": "registered",
"node_id": ..., "t": ...} for each registration (t on the monotonic clock, which all processes of
the machine share).
"""

import json
import sys
import threading
import time

from vorn_node.routing import REGISTRATION_KEY_PREFIX
from vorn_node.zenoh_control import ZenohNodeRegistrationServer

from common import orchestrator_session

_print_lock = threading.Lock()


def emit(**event):
    with _print_lock:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()


def main():
    session = orchestrator_session(sys.argv[1])

    def receive(registration):
        emit(event="registered", node_id=registration.node_id, t=time.monotonic())

    server = ZenohNodeRegistrationServer(session, REGISTRATION_KEY_PREFIX, receive, capacity=16)
    server.start()
    emit(event="ready", t=time.monotonic())
    for line in sys.stdin:
        if json.loads(line).get("cmd") == "quit":
            break
    server.close()
    session.close()


if __name__ == "__main__":
    main()
