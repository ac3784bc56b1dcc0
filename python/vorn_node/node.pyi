"""Public Node base class for Vorn platform applications."""

from collections.abc import Callable, Mapping
from typing import Any, Generic, TypeAlias, TypeVar

import pydantic

from vorn_node.contract import PayloadContract, PortContract, TransportMode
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

ConfigT = TypeVar("ConfigT", bound=pydantic.BaseModel)
FaultReporter: TypeAlias = Callable[[str, str], None]

class EmptyConfig(pydantic.BaseModel): ...

class NodeDescription:
    config_schema: dict[str, Any]
    port_contracts: dict[str, PortContract]
    def __init__(self, config_schema: dict[str, Any], port_contracts: dict[str, PortContract]) -> None: ...

class _EngineLock:
    def acquire(self, blocking: bool = True, timeout: float = -1.0) -> bool: ...
    def release(self) -> None: ...
    def locked(self) -> bool: ...
    def __enter__(self) -> bool: ...
    def __exit__(self, *args: object) -> None: ...

class Node(Generic[ConfigT]):
    config_type: type[ConfigT]
    _configure_callback: Callable[[ConfigT], object] | None
    _start_callback: Callable[[], object] | None
    _stop_callback: Callable[[], object] | None
    _reset_fault_callback: Callable[[], object] | None
    _shutdown_callback: Callable[[], object] | None
    _ports: dict[str, Port]
    _callback_execution_lock: _EngineLock
    _request_execution_lock: _EngineLock
    _fault_reporter: FaultReporter | None
    _host: Any
    def __init__(
        self,
        *,
        config_type: type[ConfigT],
        on_configure: Callable[[ConfigT], object] | None = None,
        on_start: Callable[[], object] | None = None,
        on_stop: Callable[[], object] | None = None,
        on_reset_fault: Callable[[], object] | None = None,
        on_shutdown: Callable[[], object] | None = None,
    ) -> None: ...
    @property
    def is_running(self) -> bool: ...
    def start(self, *, node_id: str, connection: NodeConnectionConfig) -> None: ...
    @property
    def status(self) -> NodeStatus: ...
    def process_control(self, *, timeout_s: float = 0.0) -> bool: ...
    def shutdown(self) -> None: ...
    def close(self) -> None: ...
    @property
    def ports(self) -> Mapping[str, Port]: ...
    @property
    def status_metrics(self) -> dict[str, int | float]: ...
    def describe(self) -> NodeDescription: ...
    def declare_polled_input(
        self,
        name: str,
        *,
        payload_contract: PayloadContract,
        capacity: int,
        overflow: OverflowPolicy,
        transport: TransportMode = ...,
    ) -> PolledInputPort: ...
    def declare_callback_input(
        self,
        name: str,
        *,
        payload_contract: PayloadContract,
        capacity: int,
        overflow: OverflowPolicy,
        transport: TransportMode = ...,
        callback: InputCallback,
    ) -> CallbackInputPort: ...
    def declare_stream_output(
        self, name: str, *, payload_contract: PayloadContract, transport: TransportMode = ...
    ) -> StreamOutputPort: ...
    def declare_request_client(
        self,
        name: str,
        *,
        request: PayloadContract,
        response: PayloadContract,
        request_transport: TransportMode = ...,
        response_transport: TransportMode = ...,
    ) -> RequestClientPort: ...
    def declare_request_server(
        self,
        name: str,
        *,
        request: PayloadContract,
        response: PayloadContract,
        request_transport: TransportMode = ...,
        response_transport: TransportMode = ...,
        handler: RequestHandler,
    ) -> RequestServerPort: ...
    def _add_port(self, port: Port) -> None: ...
    def _dispatch_callback(self, callback: InputCallback, message: ReceivedMessage) -> None: ...
    def _dispatch_request(self, handler: RequestHandler, payload: Payload) -> Payload: ...
    def report_fault(self, code: str, message: str) -> None: ...
    def _attach_fault_reporter(self, reporter: FaultReporter) -> None: ...
    def _require_host(self) -> Any: ...
