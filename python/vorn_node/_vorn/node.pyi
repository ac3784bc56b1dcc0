"""Public Node base class for Vorn platform applications."""
from typing import Never

from vorn_node._vorn import _PybindType

from typing import Any

from vorn_node.contract import PayloadContract, TransportMode
from vorn_node.host import NodeConnectionConfig
from vorn_node.lifecycle import NodeStatus
from vorn_node.message import Payload, ReceivedMessage
from vorn_node.port import (
    CallbackInputPort,
    InputCallback,
    PolledInputPort,
    Port,
    RequestClientPort,
    RequestHandler,
    RequestServerPort,
    StreamOutputPort,
)
from vorn_node.transport import OverflowPolicy

from vorn_node.node import FaultReporter, Node, NodeDescription

def _create_host(node: Node[Any], node_id: str, connection: NodeConnectionConfig) -> Any: ...

class _EngineLock(metaclass=_PybindType):
    # Made by the engine only: pybind11 refuses any construction from Python.
    """A plain lock of the engine: not re-entrant."""
    def __init__(self, *args: Never, **kwargs: Never) -> None: ...
    def acquire(self, blocking: bool = True, timeout: float = -1.0) -> bool: ...
    def release(self) -> None: ...
    def locked(self) -> bool: ...
    def __enter__(self) -> bool: ...
    def __exit__(self, exc_type: object, exc: object, traceback: object) -> None: ...

class _NodeEngine(metaclass=_PybindType):
    """The engine side of one Node."""
    def __init__(self, node: Node[Any]) -> None: ...
    @property
    def callback_execution_lock(self) -> _EngineLock: ...
    @property
    def request_execution_lock(self) -> _EngineLock: ...
    def describe(self) -> NodeDescription: ...
    def polled_input(
        self, name: str, payload: PayloadContract, capacity: int, overflow: OverflowPolicy, transport: TransportMode
    ) -> PolledInputPort: ...
    def callback_input(
        self,
        name: str,
        payload: PayloadContract,
        capacity: int,
        overflow: OverflowPolicy,
        transport: TransportMode,
        callback: InputCallback,
    ) -> CallbackInputPort: ...
    def stream_output(self, name: str, payload: PayloadContract, transport: TransportMode) -> StreamOutputPort: ...
    def request_client(
        self,
        name: str,
        request: PayloadContract,
        response: PayloadContract,
        request_transport: TransportMode,
        response_transport: TransportMode,
    ) -> RequestClientPort: ...
    def request_server(
        self,
        name: str,
        request: PayloadContract,
        response: PayloadContract,
        handler: RequestHandler,
        request_transport: TransportMode,
        response_transport: TransportMode,
    ) -> RequestServerPort: ...
    def add_port(self, port: Port) -> None: ...
    def dispatch_callback(self, callback: InputCallback, message: ReceivedMessage) -> None: ...
    def dispatch_request(self, handler: RequestHandler, payload: Payload) -> Payload: ...
    def report_fault(self, code: str, message: str) -> None: ...
    def attach_fault_reporter(self, reporter: FaultReporter) -> None: ...
