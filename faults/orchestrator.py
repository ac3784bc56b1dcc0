"""The Orchestrator side of the fault suite, in the driver's own process: the Vorn instance's session,
a registration server that records every registration, and control clients that drive the Nodes."""

import threading
import time

from vorn_node import TransportMode
from vorn_node.control import PortBindingSpec
from vorn_node.routing import REGISTRATION_KEY_PREFIX, node_key_prefix
from vorn_node.zenoh_control import ZenohNodeControlClient, ZenohNodeRegistrationServer

from common import orchestrator_session, until

NET = TransportMode.ZENOH_NETWORK
WAIT = 10.0


class Orchestrator:
    def __init__(self, endpoint, lease_ms=None, *, through_router=False):
        self.endpoint = endpoint
        self.session = orchestrator_session(endpoint, lease_ms, through_router=through_router)
        self._lock = threading.Lock()
        self.registrations = {}  # node id -> times on the monotonic clock
        self.server = ZenohNodeRegistrationServer(self.session, REGISTRATION_KEY_PREFIX, self._receive, capacity=16)
        self.server.start()
        self._clients = {}

    def _receive(self, registration):
        with self._lock:
            self.registrations.setdefault(registration.node_id, []).append(time.monotonic())

    def registered(self, node_id):
        with self._lock:
            return list(self.registrations.get(node_id, []))

    def wait_registered(self, node_id, count=1, timeout=WAIT):
        return until(lambda: len(self.registered(node_id)) >= count, timeout)

    def client(self, node_id):
        if node_id not in self._clients:
            self._clients[node_id] = ZenohNodeControlClient(self.session, node_key_prefix(node_id))
        return self._clients[node_id]

    def activate(self, node_id, ports):
        """Configures and starts a Node, each named port bound to its key over the network."""
        client = self.client(node_id)
        client.configure({}, timeout_s=WAIT)
        specs = {}
        for name, key in ports.items():
            response = NET if name == "echo" else None
            specs[name] = PortBindingSpec(transport=NET, endpoint=key, response_transport=response,
                                          selection_reason="fault suite")
        client.start(specs, timeout_s=WAIT)

    def close(self):
        for client in self._clients.values():
            client.close()
        self.server.close()
        self.session.close()
