"""Transport-independent Node Control Plane contract handling."""

from collections.abc import Callable, Mapping
from dataclasses import dataclass
from types import MappingProxyType
from typing import Any, TypeAlias, TypeVar, Union

from google.protobuf.message import Message as _ProtobufMessage

from vorn_node.contract import (
    CommunicationPattern,
    PayloadContract,
    PortContract,
    PortDirection,
    TransportMode,
    ValueKind,
)
from vorn_node.gen.v1 import control_plane_pb2 as _pb
from vorn_node.lifecycle import LifecycleState, NodeRuntimeError, NodeStatus
from vorn_node.node import NodeDescription
from vorn_node.runtime import NodeRuntime
from vorn_node.transport import PortBinding

DESCRIBE_ENDPOINT: str
CONFIGURE_ENDPOINT: str
REGISTER_ENDPOINT: str
START_ENDPOINT: str
STOP_ENDPOINT: str
REPORT_FAULT_ENDPOINT: str
RESET_FAULT_ENDPOINT: str
SHUTDOWN_ENDPOINT: str
CONTROL_PROTOCOL_VERSION: int

_LIFECYCLE_TO_WIRE: MappingProxyType[LifecycleState, int]
_WIRE_TO_LIFECYCLE: MappingProxyType[int, LifecycleState]
_TRANSPORT_TO_WIRE: MappingProxyType[TransportMode, int]
_WIRE_TO_TRANSPORT: MappingProxyType[int, TransportMode]
_PATTERN_TO_WIRE: MappingProxyType[CommunicationPattern, int]
_WIRE_TO_PATTERN: MappingProxyType[int, CommunicationPattern]
_DIRECTION_TO_WIRE: MappingProxyType[PortDirection, int]
_WIRE_TO_DIRECTION: MappingProxyType[int, PortDirection]
_VALUE_KIND_TO_WIRE: MappingProxyType[ValueKind, int]
_WIRE_TO_VALUE_KIND: MappingProxyType[int, ValueKind]

class ControlClientError(Exception):
    code: str
    message: str
    def __init__(self, code: str, message: str) -> None: ...

class ControlPlaneProtocolError(ControlClientError):
    def __init__(self, message: str) -> None: ...

class ControlTransportError(ControlClientError):
    def __init__(self, message: str) -> None: ...

class RemoteControlOperationError(ControlClientError): ...

@dataclass(frozen=True, slots=True)
class NodeRegistration:
    node_id: str
    protocol_version: int
    node_key_prefix: str
    status: NodeStatus

@dataclass(frozen=True, slots=True)
class RegistrationRejection:
    code: str
    message: str

@dataclass(frozen=True, slots=True)
class SharedMemoryAvailability:
    available: bool
    reason: str

@dataclass(frozen=True, slots=True)
class PortBindingSpec:
    transport: TransportMode
    endpoint: str
    response_transport: TransportMode | None = None
    shared_memory_pool_size_bytes: int | None = None
    selection_reason: str = ""
    response_selection_reason: str = ""

PortBindingFactory: TypeAlias = Callable[[Mapping[str, PortBindingSpec]], Mapping[str, PortBinding]]
StatusChanged: TypeAlias = Callable[[], None]
ControlOperationExecutor: TypeAlias = Callable[[Callable[[], None]], None]
OperationResponse: TypeAlias = Union[
    _pb.RegisterNodeResponse,
    _pb.ConfigureResponse,
    _pb.StartResponse,
    _pb.StopResponse,
    _pb.ReportFaultResponse,
    _pb.ResetFaultResponse,
    _pb.ShutdownResponse,
]
MessageT = TypeVar("MessageT", bound=_ProtobufMessage)

class NodeControlHandler:
    def __init__(
        self,
        runtime: NodeRuntime[Any],
        *,
        binding_factory: PortBindingFactory,
        status_changed: StatusChanged,
        operation_executor: ControlOperationExecutor | None = None,
    ) -> None: ...
    def describe(self, payload: bytes) -> bytes: ...
    def configure(self, payload: bytes) -> bytes: ...
    def start(self, payload: bytes) -> bytes: ...
    def stop(self, payload: bytes) -> bytes: ...
    def report_fault(self, payload: bytes) -> bytes: ...
    def reset_fault(self, payload: bytes) -> bytes: ...
    def shutdown(self, payload: bytes) -> bytes: ...

def _serialize(message: _ProtobufMessage) -> bytes: ...
def _parse_message(message: MessageT, payload: bytes, name: str) -> MessageT: ...
def _wire_error(code: str, message: str) -> _pb.ControlError: ...
def encode_status(status: NodeStatus) -> bytes: ...
def decode_status(payload: bytes) -> NodeStatus: ...
def _encode_status(status: NodeStatus) -> _pb.NodeStatus: ...
def _decode_status(message: _pb.NodeStatus) -> NodeStatus: ...
def _encode_payload_contract(contract: PayloadContract) -> _pb.PayloadContract: ...
def _decode_payload_contract(message: _pb.PayloadContract) -> PayloadContract: ...
def _encode_port_contract(contract: PortContract) -> _pb.PortContract: ...
def _decode_port_contract(message: _pb.PortContract) -> PortContract: ...
def _encode_node_description(description: NodeDescription) -> _pb.NodeDescription: ...
def _decode_node_description(message: _pb.NodeDescription) -> NodeDescription: ...
def _decode_config_json(config_json: str) -> tuple[dict[str, Any] | None, _pb.ControlError | None]: ...
def _reject_json_constant(value: str) -> None: ...
def _decode_binding_specs(request: _pb.StartRequest) -> dict[str, PortBindingSpec]: ...
def encode_start_request(bindings: Mapping[str, PortBindingSpec]) -> bytes: ...
def _operation_response(response: OperationResponse, *, error: _pb.ControlError | None = None) -> bytes: ...
def _runtime_error(error: NodeRuntimeError) -> _pb.ControlError: ...
def _execute_immediately(operation: Callable[[], None]) -> None: ...
def decode_operation_response(response: OperationResponse, payload: bytes, name: str) -> None: ...
def encode_register_request(node_id: str, node_key_prefix: str, status: NodeStatus) -> bytes: ...
def decode_register_request(payload: bytes) -> NodeRegistration: ...
def encode_register_response(rejection: RegistrationRejection | None = None) -> bytes: ...
def decode_register_response(payload: bytes) -> None: ...
def encode_describe_request() -> bytes: ...
def encode_configure_request(config: Mapping[str, Any]) -> bytes: ...
def encode_report_fault_request(code: str, message: str) -> bytes: ...
def encode_empty_request(message: _ProtobufMessage) -> bytes: ...
def decode_describe_response(payload: bytes) -> NodeDescription: ...
def decode_configure_response(payload: bytes) -> NodeDescription: ...
