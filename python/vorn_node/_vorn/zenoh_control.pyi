"""Zenoh adapter for the Node Control Plane."""
from vorn_node._vorn import _PybindType
from collections.abc import Callable, Mapping
from typing import Any, Self, TypeAlias

import zenoh

from vorn_node._vorn.zenoh import _Session
from google.protobuf.message import Message

from vorn_node.control import (
    NodeRegistration,
    PortBindingSpec,
    RegistrationRejection,
    SharedMemoryAvailability,
)
from vorn_node.control_queue import CooperativeControlQueue
from vorn_node.lifecycle import NodeStatus
from vorn_node.node import Node, NodeDescription
from vorn_node.runtime import NodeRuntime
from vorn_node.transport import PortBinding

StatusReceiver: TypeAlias = Callable[[NodeStatus], None]
RegistrationReceiver: TypeAlias = Callable[[NodeRegistration], RegistrationRejection | None]
ProtobufMessage: TypeAlias = Message

class ZenohDataPlaneBindingFactory(metaclass=_PybindType):
    """Creates concrete Zenoh bindings requested for one Node run."""
    def __init__(self, session: _Session, node: Node, *, request_capacity: int) -> None:
        """Creates bindings on `session` for the ports of `node`; request_capacity bounds each request server's
        queue.
        """
    def __call__(self, specs: Mapping[str, PortBindingSpec]) -> dict[str, PortBinding]:
        """Creates one binding per port named in `specs`; what it created is closed again when one fails."""
    def _request_server_prefix(self, specs: Mapping[str, PortBindingSpec]) -> str | None: ...

class ZenohNodeStatusPublisher(metaclass=_PybindType):
    """Publishes the latest NodeStatus immediately and at a fixed heartbeat period."""
    def __enter__(self) -> Self:
        """Return this object; leaving the block closes it."""
    def __exit__(self, *args: object) -> None:
        """Close this object; an exception in the block goes on."""
    def __init__(self, session: _Session, key_expr: str, runtime: NodeRuntime, *, period_s: float) -> None:
        """Publishes the status of `runtime` under `key_expr` every `period_s` seconds once started."""
    def start(self) -> None:
        """Publishes the first status at once and starts the heartbeat."""
    def notify(self) -> None:
        """Publishes the current status now, between heartbeats."""
    def close(self) -> None:
        """Stops publishing and undeclares the publisher; a second close does nothing."""

class ZenohNodeStatusSubscriber(metaclass=_PybindType):
    """Orchestrator side: receives the status publications of Nodes and hands each decoded NodeStatus to a
    receiver.
    """
    def __enter__(self) -> Self:
        """Return this object; leaving the block closes it."""
    def __exit__(self, *args: object) -> None:
        """Close this object; an exception in the block goes on."""
    def __init__(self, session: _Session, key_expr: str) -> None:
        """Subscribes, once started, to the status publications matching `key_expr`."""
    def start(self, receiver: StatusReceiver, *, capacity: int = 1) -> None:
        """Declares the subscriber; each publication is decoded and handed to `receiver` on the subscriber's
        worker thread, at most `capacity` waiting. A status that does not decode, or `receiver` raising, ends
        delivery; the error goes to threading.excepthook.
        """
    def close(self) -> None:
        """Undeclares the subscriber and joins its worker; a second close does nothing."""

class ZenohNodeRegistrationServer(metaclass=_PybindType):
    """Orchestrator side: answers the registration queries of Nodes with the decision of a receiver."""
    def __enter__(self) -> Self:
        """Return this object; leaving the block closes it."""
    def __exit__(self, *args: object) -> None:
        """Close this object; an exception in the block goes on."""
    def __init__(
        self, session: _Session, registration_key_prefix: str, receiver: RegistrationReceiver, *, capacity: int
    ) -> None:
        """Serves registrations under `registration_key_prefix`, queueing at most `capacity` queries; `receiver`
        returns a RegistrationRejection to refuse one, None to accept it; what it raises is answered as an
        error reply and logged on vorn_node.zenoh_control, once per distinct failure. Raises ValueError for an
        empty prefix, one ending with '/', or a capacity that is not positive.
        """
    def start(self) -> None:
        """Declares the queryable and starts the worker thread. Raises ZenohBindingError when already started."""
    def close(self) -> None:
        """Undeclares the queryable and joins the worker; a second close, or one before start, does nothing."""
    def _register(self, payload: bytes) -> bytes: ...

class ZenohNodeRegistrationClient(metaclass=_PybindType):
    """Node side of registration: sends one registration request to the Orchestrator's registration endpoint and
    reports whether one is there.
    """
    def __enter__(self) -> Self:
        """Return this object; leaving the block closes it."""
    def __exit__(self, *args: object) -> None:
        """Close this object; an exception in the block goes on."""
    def __init__(self, session: _Session, registration_key_prefix: str) -> None:
        """Builds the query client on the registration key; nothing is declared on the network yet."""
    def register(self, node_id: str, node_key_prefix: str, status: NodeStatus, *, timeout_s: float) -> None:
        """Registers the Node within `timeout_s` seconds. Raises ControlTransportError when the query fails and
        RemoteControlOperationError when the Orchestrator refuses.
        """
    def is_available(self) -> bool:
        """True when a registration endpoint currently matches; sends no query. Raises ControlTransportError
        after close.
        """
    def close(self) -> None:
        """Closes the query client; register and is_available fail afterwards."""

class ZenohNodeControlServer(metaclass=_PybindType):
    """Exposes one NodeRuntime through lifecycle-independent Zenoh endpoints."""
    def __enter__(self) -> Self:
        """Return this object; leaving the block closes it."""
    def __exit__(self, *args: object) -> None:
        """Close this object; an exception in the block goes on."""
    def __init__(
        self,
        session: _Session,
        node_key_prefix: str,
        runtime: NodeRuntime,
        *,
        control_request_capacity: int,
        data_request_capacity: int,
        status_period_s: float,
        control_queue: CooperativeControlQueue,
        control_operation_deadline_s: float = 9.0,
    ) -> None:
        """Serves the control endpoints of `runtime` under `node_key_prefix`; operations run on `control_queue`,
        and status is published every `status_period_s` seconds.
        """
    def start(self, *, publish_status: bool = True) -> None:
        """Declares the control endpoints and, unless publish_status is false, starts publishing status."""
    def start_status_publishing(self) -> None:
        """Starts publishing status (the first publication at once)."""
    def wait_for_shutdown_response(self, timeout_s: float | None = None) -> bool:
        """Waits up to `timeout_s` seconds; True once a Shutdown reply has gone out or the server is closed."""
    def close(self) -> None:
        """Stops publishing and undeclares the endpoints; a second close does nothing."""

class ZenohNodeControlClient(metaclass=_PybindType):
    """Orchestrator side: drives one Node through its control endpoints, one Zenoh query per operation."""
    def __enter__(self) -> Self:
        """Return this object; leaving the block closes it."""
    def __exit__(self, *args: object) -> None:
        """Close this object; an exception in the block goes on."""
    def __init__(self, session: _Session, node_key_prefix: str) -> None:
        """Drives the Node under `node_key_prefix` on `session`, which the caller keeps and closes. Raises
        ValueError for a prefix that is empty or ends with '/'.
        """
    def _request(self, endpoint: str, payload: bytes, timeout_s: float | None) -> bytes: ...
    def describe(self, *, timeout_s: float | None = None) -> NodeDescription:
        """Returns the Node's description. timeout_s (seconds, greater than 0) bounds the query; absent, Zenoh's
        default applies. Raises ControlTransportError when the query fails, RemoteControlOperationError when
        the Node refuses and ControlPlaneProtocolError when its reply breaks the protocol.
        """
    def configure(self, config: Mapping[str, Any], *, timeout_s: float | None = None) -> NodeDescription:
        """Configures the Node with `config` and returns the description it reports after. timeout_s (seconds,
        greater than 0) bounds the query; absent, Zenoh's default applies. Raises ControlTransportError when
        the query fails, RemoteControlOperationError when the Node refuses and ControlPlaneProtocolError when
        its reply breaks the protocol.
        """
    def start(self, bindings: Mapping[str, PortBindingSpec], *, timeout_s: float | None = None) -> None:
        """Starts the Node with a binding for each named port. timeout_s (seconds, greater than 0) bounds the
        query; absent, Zenoh's default applies. Raises ControlTransportError when the query fails,
        RemoteControlOperationError when the Node refuses and ControlPlaneProtocolError when its reply breaks
        the protocol.
        """
    def stop(self, *, timeout_s: float | None = None) -> None:
        """Stops the Node. timeout_s (seconds, greater than 0) bounds the query; absent, Zenoh's default applies.
        Raises ControlTransportError when the query fails, RemoteControlOperationError when the Node refuses
        and ControlPlaneProtocolError when its reply breaks the protocol.
        """
    def report_fault(self, code: str, message: str, *, timeout_s: float | None = None) -> None:
        """Puts the Node into fault with `code` and `message`. timeout_s (seconds, greater than 0) bounds the
        query; absent, Zenoh's default applies. Raises ControlTransportError when the query fails,
        RemoteControlOperationError when the Node refuses and ControlPlaneProtocolError when its reply breaks
        the protocol.
        """
    def reset_fault(self, *, timeout_s: float | None = None) -> None:
        """Clears the Node's fault. timeout_s (seconds, greater than 0) bounds the query; absent, Zenoh's default
        applies. Raises ControlTransportError when the query fails, RemoteControlOperationError when the Node
        refuses and ControlPlaneProtocolError when its reply breaks the protocol.
        """
    def shutdown(self, *, timeout_s: float | None = None) -> None:
        """Finalizes the Node. timeout_s (seconds, greater than 0) bounds the query; absent, Zenoh's default
        applies. Raises ControlTransportError when the query fails, RemoteControlOperationError when the Node
        refuses and ControlPlaneProtocolError when its reply breaks the protocol.
        """
    def check_shared_memory(
        self, peer_node_id: str, *, pool_size_bytes: int, timeout_s: float
    ) -> SharedMemoryAvailability:
        """Asks the Node whether shared memory of `pool_size_bytes` reaches the Node `peer_node_id`, probing
        within `timeout_s` seconds. Raises ControlTransportError when the query fails.
        """
    def close(self) -> None:
        """Closes the client's query clients; the session stays open."""
