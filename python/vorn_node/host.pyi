from dataclasses import dataclass
from typing import Any

import zenoh

@dataclass(frozen=True, kw_only=True)
class NodeConnectionConfig:
    vorn_endpoint: str
    status_period_ms: int = 250
    control_request_capacity: int = 16
    data_request_capacity: int = 16

def _validate_positive_integer(name: str, value: Any) -> None: ...
def _connect_config(endpoint: str) -> zenoh.Config: ...

import logging

from vorn_node.lifecycle import NodeStatus
from vorn_node.node import Node

_REGISTRATION_ATTEMPT_TIMEOUT_S: float
_REGISTRATION_RETRY_DELAY_S: float
_REGISTRATION_MONITOR_PERIOD_S: float
_LOGGER: logging.Logger

class _NodeHost:
    def __init__(self, node: Node, *, node_id: str, connection: NodeConnectionConfig) -> None: ...
    def start(self) -> None: ...
    def process_control(self, *, timeout_s: float) -> bool: ...
    def shutdown(self) -> None: ...
    def close(self) -> None: ...
    @property
    def is_running(self) -> bool: ...
    @property
    def status(self) -> NodeStatus: ...
