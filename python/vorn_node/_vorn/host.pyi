"""Explicit process host for one Zenoh-backed Node."""
from vorn_node._vorn import _PybindType
import logging
from typing import Any, Protocol

import zenoh

from vorn_node.lifecycle import NodeStatus
from vorn_node.node import Node

class _Connection(Protocol):
    @property
    def vorn_endpoint(self) -> str: ...
    @property
    def status_period_ms(self) -> int: ...
    @property
    def control_request_capacity(self) -> int: ...
    @property
    def data_request_capacity(self) -> int: ...

def _validate_config(
    vorn_endpoint: object,
    status_period_ms: object,
    control_request_capacity: object,
    data_request_capacity: object,
    zenoh_config_file: object = None,
    zenoh_config: object = None,
) -> None: ...
def _validate_positive_integer(name: str, value: Any) -> None: ...
def _connect_config(endpoint: str) -> zenoh.Config: ...

_REGISTRATION_ATTEMPT_TIMEOUT_S: float
_REGISTRATION_RETRY_DELAY_S: float
_REGISTRATION_MONITOR_PERIOD_S: float
_LOGGER: logging.Logger

class _NodeHost(metaclass=_PybindType):
    """Internal transport host owned by one public Node."""
    def __init__(self, node: Node[Any], *, node_id: str, connection: _Connection) -> None: ...
    def start(self) -> None:
        """Start transport and background registration without blocking the caller."""
    def process_control(self, *, timeout_s: float) -> bool:
        """Process one pending Control operation on the caller's thread."""
    def shutdown(self) -> None:
        """Run an explicit local lifecycle Shutdown on the caller's thread."""
    def close(self) -> None:
        """Close this Node's Vorn connection without owning application cleanup."""
    @property
    def is_running(self) -> bool: ...
    @property
    def _started(self) -> bool: ...
    @property
    def status(self) -> NodeStatus: ...
    @property
    def _runtime(self) -> object: ...
    @property
    def _node_id(self) -> str: ...
    @property
    def _connection(self) -> object: ...
    @property
    def _session(self) -> object: ...
    def _control_queue_pending(self) -> int: ...
