"""Transport-independent Node Control Plane contract handling."""
from vorn_node._vorn import _PybindType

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
from vorn_node.control import (
    ControlOperationExecutor,
    MessageT,
    NodeRegistration,
    OperationResponse,
    PortBindingFactory,
    PortBindingSpec,
    RegistrationRejection,
    SharedMemoryAvailability,
    StatusChanged,
)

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
    """Base error raised by Node Control Plane clients."""
    code: str
    message: str
    def __init__(self, code: str, message: str) -> None: ...

class ControlPlaneProtocolError(ControlClientError):
    """A Node Control Plane message is malformed or contradicts the protocol."""
    def __init__(self, message: str) -> None: ...

class ControlTransportError(ControlClientError):
    """A Node Control Plane query failed in transport."""
    def __init__(self, message: str) -> None: ...

class RemoteControlOperationError(ControlClientError):
    """The remote peer rejected a Node Control Plane operation."""

class NodeControlHandler(metaclass=_PybindType):
    """Decode Control Plane messages and dispatch them to one Node Runtime."""
    def __init__(
        self,
        runtime: NodeRuntime[Any],
        *,
        binding_factory: PortBindingFactory,
        status_changed: StatusChanged,
        operation_executor: ControlOperationExecutor | None = None,
    ) -> None:
        """Drives `runtime`: Start makes its bindings with `binding_factory`, a change of state calls
        `status_changed`, and each state-changing operation runs through `operation_executor` (at once when
        None).
        """
    def describe(self, payload: bytes) -> bytes:
        """Runs the operation for one serialised request and returns the serialised reply; a refusal or failure
        is the reply's error.
        """
    def configure(self, payload: bytes) -> bytes:
        """Runs the operation for one serialised request and returns the serialised reply; a refusal or failure
        is the reply's error.
        """
    def start(self, payload: bytes) -> bytes:
        """Runs the operation for one serialised request and returns the serialised reply; a refusal or failure
        is the reply's error.
        """
    def stop(self, payload: bytes) -> bytes:
        """Runs the operation for one serialised request and returns the serialised reply; a refusal or failure
        is the reply's error.
        """
    def report_fault(self, payload: bytes) -> bytes:
        """Runs the operation for one serialised request and returns the serialised reply; a refusal or failure
        is the reply's error.
        """
    def reset_fault(self, payload: bytes) -> bytes:
        """Runs the operation for one serialised request and returns the serialised reply; a refusal or failure
        is the reply's error.
        """
    def shutdown(self, payload: bytes) -> bytes:
        """Runs the operation for one serialised request and returns the serialised reply; a refusal or failure
        is the reply's error.
        """

def _serialize(message: _ProtobufMessage) -> bytes: ...
def _parse_message(message: MessageT, payload: bytes, name: str) -> MessageT: ...
def _wire_error(code: str, message: str) -> _pb.ControlError: ...
def encode_status(status: NodeStatus) -> bytes:
    """The status as one serialised NodeStatus."""
def decode_status(payload: bytes) -> NodeStatus:
    """The status of one serialised NodeStatus. Raises ControlPlaneProtocolError for bytes that break the
    protocol.
    """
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
def encode_start_request(bindings: Mapping[str, PortBindingSpec]) -> bytes:
    """A serialised StartRequest with the binding of each named port."""
def _operation_response(response: OperationResponse, *, error: _pb.ControlError | None = None) -> bytes: ...
def _runtime_error(error: NodeRuntimeError) -> _pb.ControlError: ...
def _execute_immediately(operation: Callable[[], None]) -> None: ...
def decode_operation_response(response: OperationResponse, payload: bytes, name: str) -> None:
    """Parses `payload` into `response` (a new message of the type called `name`) and returns when the operation
    was accepted. Raises ControlPlaneProtocolError for bytes that break the protocol. Raises
    RemoteControlOperationError when the peer refused.
    """
def encode_register_request(node_id: str, node_key_prefix: str, status: NodeStatus) -> bytes:
    """A serialised RegisterNodeRequest of the Node `node_id`."""
def decode_register_request(payload: bytes) -> NodeRegistration:
    """The registration that one serialised RegisterNodeRequest carries. Raises ControlPlaneProtocolError for
    bytes that break the protocol.
    """
def encode_register_response(rejection: RegistrationRejection | None = None) -> bytes:
    """A serialised RegisterNodeResponse: accepted, or refused with the code and message of `rejection`."""
def decode_register_response(payload: bytes) -> None:
    """Returns when the registration was accepted. Raises ControlPlaneProtocolError for bytes that break the
    protocol. Raises RemoteControlOperationError when the peer refused.
    """
def encode_describe_request() -> bytes:
    """A serialised, empty DescribeNodeRequest."""
def encode_configure_request(config: Mapping[str, Any]) -> bytes:
    """A serialised ConfigureRequest carrying `config` as canonical JSON."""
def encode_report_fault_request(code: str, message: str) -> bytes:
    """A serialised ReportFaultRequest with `code` and `message`. Raises ValueError for an empty code or message.
    """
def encode_empty_request(message: _ProtobufMessage) -> bytes:
    """`message`, a request without fields, serialised."""
def decode_describe_response(payload: bytes) -> NodeDescription:
    """The description that one serialised DescribeNodeResponse carries. Raises ControlPlaneProtocolError for
    bytes that break the protocol. Raises RemoteControlOperationError when the peer refused.
    """
def decode_configure_response(payload: bytes) -> NodeDescription:
    """The description that one serialised ConfigureResponse carries. Raises ControlPlaneProtocolError for bytes
    that break the protocol. Raises RemoteControlOperationError when the peer refused.
    """

def _check_binding_spec(spec: PortBindingSpec) -> None: ...
