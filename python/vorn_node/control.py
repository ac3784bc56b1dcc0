"""Transport-independent Node Control Plane contract handling."""

import typing as _typing
from collections.abc import Callable as _Callable
from collections.abc import Mapping as _Mapping

from google.protobuf.message import Message as _ProtobufMessage

from vorn_node.gen.v1 import control_plane_pb2 as _pb
from vorn_node.contract import TransportMode as _TransportMode  # noqa: F401  (PortBindingSpec's annotations)
from vorn_node.transport import PortBinding as _PortBinding

from vorn_node._types.control import NodeRegistration as NodeRegistration
from vorn_node._types.control import PortBindingSpec as PortBindingSpec
from vorn_node._types.control import RegistrationRejection as RegistrationRejection
from vorn_node._types.control import SharedMemoryAvailability as SharedMemoryAvailability
from vorn_node._vorn.control import (
    ControlClientError as ControlClientError,
    ControlPlaneProtocolError as ControlPlaneProtocolError,
    ControlTransportError as ControlTransportError,
    RemoteControlOperationError as RemoteControlOperationError,
    DESCRIBE_ENDPOINT as DESCRIBE_ENDPOINT,
    CONFIGURE_ENDPOINT as CONFIGURE_ENDPOINT,
    REGISTER_ENDPOINT as REGISTER_ENDPOINT,
    START_ENDPOINT as START_ENDPOINT,
    STOP_ENDPOINT as STOP_ENDPOINT,
    REPORT_FAULT_ENDPOINT as REPORT_FAULT_ENDPOINT,
    RESET_FAULT_ENDPOINT as RESET_FAULT_ENDPOINT,
    SHUTDOWN_ENDPOINT as SHUTDOWN_ENDPOINT,
    CONTROL_PROTOCOL_VERSION as CONTROL_PROTOCOL_VERSION,
    _serialize as _serialize,
    _parse_message as _parse_message,
    _wire_error as _wire_error,
    encode_status as encode_status,
    decode_status as decode_status,
    _encode_status as _encode_status,
    _decode_status as _decode_status,
    _encode_payload_contract as _encode_payload_contract,
    _decode_payload_contract as _decode_payload_contract,
    _encode_port_contract as _encode_port_contract,
    _decode_port_contract as _decode_port_contract,
    _encode_node_description as _encode_node_description,
    _decode_node_description as _decode_node_description,
    _decode_config_json as _decode_config_json,
    _reject_json_constant as _reject_json_constant,
    _decode_binding_specs as _decode_binding_specs,
    encode_start_request as encode_start_request,
    _operation_response as _operation_response,
    decode_operation_response as decode_operation_response,
    encode_register_request as encode_register_request,
    decode_register_request as decode_register_request,
    encode_register_response as encode_register_response,
    decode_register_response as decode_register_response,
    _runtime_error as _runtime_error,
    _check_binding_spec as _check_binding_spec,
    _execute_immediately as _execute_immediately,
    NodeControlHandler as NodeControlHandler,
    encode_describe_request as encode_describe_request,
    encode_configure_request as encode_configure_request,
    encode_report_fault_request as encode_report_fault_request,
    encode_empty_request as encode_empty_request,
    decode_describe_response as decode_describe_response,
    decode_configure_response as decode_configure_response,
    _LIFECYCLE_TO_WIRE as _LIFECYCLE_TO_WIRE,
    _WIRE_TO_LIFECYCLE as _WIRE_TO_LIFECYCLE,
    _TRANSPORT_TO_WIRE as _TRANSPORT_TO_WIRE,
    _WIRE_TO_TRANSPORT as _WIRE_TO_TRANSPORT,
    _PATTERN_TO_WIRE as _PATTERN_TO_WIRE,
    _WIRE_TO_PATTERN as _WIRE_TO_PATTERN,
    _DIRECTION_TO_WIRE as _DIRECTION_TO_WIRE,
    _WIRE_TO_DIRECTION as _WIRE_TO_DIRECTION,
    _VALUE_KIND_TO_WIRE as _VALUE_KIND_TO_WIRE,
    _WIRE_TO_VALUE_KIND as _WIRE_TO_VALUE_KIND,
)

PortBindingFactory: _typing.TypeAlias = _Callable[[_Mapping[str, PortBindingSpec]], _Mapping[str, _PortBinding]]
StatusChanged: _typing.TypeAlias = _Callable[[], None]
ControlOperationExecutor: _typing.TypeAlias = _Callable[[_Callable[[], None]], None]
OperationResponse: _typing.TypeAlias = _typing.Union[
    _pb.RegisterNodeResponse,
    _pb.ConfigureResponse,
    _pb.StartResponse,
    _pb.StopResponse,
    _pb.ReportFaultResponse,
    _pb.ResetFaultResponse,
    _pb.ShutdownResponse,
]
MessageT = _typing.TypeVar("MessageT", bound=_ProtobufMessage)


def _install_client_errors(
    base: type[Exception], protocol: type[Exception], transport: type[Exception], remote: type[Exception]
) -> None:
    def base_init(self: _typing.Any, code: str, message: str) -> None:
        super(base, self).__init__(f"{code}: {message}")
        self.code = code
        self.message = message

    def protocol_init(self: _typing.Any, message: str) -> None:
        base.__init__(self, "control_protocol_error", message)

    def transport_init(self: _typing.Any, message: str) -> None:
        base.__init__(self, "control_transport_error", message)

    def reduce_with_code(self: _typing.Any) -> tuple[type, tuple[str, str]]:
        return (type(self), (self.code, self.message))

    def reduce_message(self: _typing.Any) -> tuple[type, tuple[str]]:
        return (type(self), (self.message,))

    setattr(base, "__init__", base_init)
    setattr(base, "__reduce__", reduce_with_code)
    setattr(protocol, "__init__", protocol_init)
    setattr(protocol, "__reduce__", reduce_message)
    setattr(transport, "__init__", transport_init)
    setattr(transport, "__reduce__", reduce_message)


_install_client_errors(ControlClientError, ControlPlaneProtocolError, ControlTransportError, RemoteControlOperationError)
