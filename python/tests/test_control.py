import math
import pickle
import threading

import pydantic
import pytest
from google.protobuf.message import DecodeError

from vorn_node import (
    CommunicationPattern,
    Fault,
    FieldContract,
    LifecycleState,
    Node,
    NodeDescription,
    NodeRuntime,
    NodeRuntimeError,
    NodeStatus,
    OverflowPolicy,
    PayloadContract,
    PortContract,
    PortDirection,
    TransportMode,
    ValueKind,
)
from vorn_node import control
from vorn_node.control import (
    ControlClientError,
    ControlPlaneProtocolError,
    ControlTransportError,
    NodeControlHandler,
    NodeRegistration,
    PortBindingSpec,
    RegistrationRejection,
    RemoteControlOperationError,
    SharedMemoryAvailability,
)
from vorn_node.control_queue import CooperativeControlQueue
from vorn_node.gen.v1 import control_plane_pb2 as pb

NET, SHM, AUTO = TransportMode.ZENOH_NETWORK, TransportMode.ZENOH_SHARED_MEMORY, TransportMode.AUTO
X = PayloadContract(fields={"x": FieldContract(kind=ValueKind.SCALAR)})


def protocol_error(call, *args):
    with pytest.raises(ControlPlaneProtocolError) as caught:
        call(*args)
    assert caught.value.code == "control_protocol_error"
    assert str(caught.value) == "control_protocol_error: " + caught.value.message
    return caught.value


# ---- vocabulary ----


def test_endpoints_version_and_module_text():
    assert control.__doc__ == "Transport-independent Node Control Plane contract handling."
    assert [
        control.DESCRIBE_ENDPOINT,
        control.CONFIGURE_ENDPOINT,
        control.REGISTER_ENDPOINT,
        control.START_ENDPOINT,
        control.STOP_ENDPOINT,
        control.REPORT_FAULT_ENDPOINT,
        control.RESET_FAULT_ENDPOINT,
        control.SHUTDOWN_ENDPOINT,
    ] == ["describe", "configure", "register", "start", "stop", "report_fault", "reset_fault", "shutdown"]
    assert control.CONTROL_PROTOCOL_VERSION == 2


@pytest.mark.parametrize(
    ("forward", "reverse", "enum", "past"),
    [
        ("_LIFECYCLE_TO_WIRE", "_WIRE_TO_LIFECYCLE", LifecycleState, 6),
        ("_TRANSPORT_TO_WIRE", "_WIRE_TO_TRANSPORT", TransportMode, 4),
        ("_PATTERN_TO_WIRE", "_WIRE_TO_PATTERN", CommunicationPattern, 3),
        ("_DIRECTION_TO_WIRE", "_WIRE_TO_DIRECTION", PortDirection, 5),
        ("_VALUE_KIND_TO_WIRE", "_WIRE_TO_VALUE_KIND", ValueKind, 7),
    ],
)
def test_tables_are_inverse_read_only_and_miss_zero(forward, reverse, enum, past):
    to_wire, from_wire = getattr(control, forward), getattr(control, reverse)
    assert list(to_wire) == list(enum)
    assert {number: member for member, number in to_wire.items()} == dict(from_wire)
    assert 0 not in from_wire and past not in from_wire
    with pytest.raises(TypeError):
        to_wire[list(enum)[0]] = 0


def test_lifecycle_numbers_follow_the_schema():
    assert control._LIFECYCLE_TO_WIRE[LifecycleState.CONFIGURED] == pb.LIFECYCLE_STATE_CONFIGURED == 5
    assert control._WIRE_TO_LIFECYCLE[2] is LifecycleState.ACTIVE
    assert control._TRANSPORT_TO_WIRE[AUTO] == 1


def test_control_records_are_plain_immutable_values():
    assert RegistrationRejection("c", "m") == RegistrationRejection(code="c", message="m")
    availability = SharedMemoryAvailability(True, "ok")
    assert (availability.available, availability.reason) == (True, "ok")
    with pytest.raises(Exception):
        availability.reason = "x"
    with pytest.raises(TypeError):
        NodeRegistration("n", 2, "p")


# ---- client errors ----


@pytest.mark.parametrize(
    ("error", "code", "message"),
    [
        (ControlClientError("c", "m"), "c", "m"),
        (ControlPlaneProtocolError("invalid StopRequest protobuf"), "control_protocol_error", "invalid StopRequest protobuf"),
        (ControlTransportError("timed out"), "control_transport_error", "timed out"),
        (RemoteControlOperationError("", ""), "", ""),
        (RemoteControlOperationError(" x ", ""), " x ", ""),
    ],
)
def test_client_errors_keep_code_and_message(error, code, message):
    assert (error.code, error.message) == (code, message)
    assert str(error) == f"{code}: {message}"
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is type(error) and (copy.code, copy.message) == (code, message)


def test_client_errors_are_not_runtime_errors():
    for cls in (ControlPlaneProtocolError, ControlTransportError, RemoteControlOperationError):
        assert cls.__bases__ == (ControlClientError,)
    assert ControlClientError.__bases__ == (Exception,)
    with pytest.raises(ControlClientError):
        try:
            raise ControlTransportError("x")
        except RuntimeError:
            pytest.fail("caught by a runtime-error handler")


# ---- framing ----


@pytest.mark.parametrize("request_type", [pb.DescribeNodeRequest, pb.StopRequest, pb.ResetFaultRequest, pb.ShutdownRequest])
def test_empty_requests_are_zero_bytes(request_type):
    assert control._serialize(request_type()) == b""
    assert control.encode_empty_request(request_type()) == b""


def test_map_order_does_not_change_the_bytes():
    a, b = pb.NodeStatus(), pb.NodeStatus()
    a.metrics["b"], a.metrics["a"] = 1, 2
    b.metrics["a"], b.metrics["b"] = 2, 1
    assert control._serialize(a) == control._serialize(b)


def test_parse_message_names_the_type_and_keeps_the_decode_error():
    message = pb.StopRequest()
    assert control._parse_message(message, b"", "StopRequest") is message
    error = protocol_error(control._parse_message, pb.StopRequest(), b"\xff", "StopRequest")
    assert error.message == "invalid StopRequest protobuf"
    assert isinstance(error.__cause__, DecodeError)
    with pytest.raises(TypeError):
        control._parse_message(pb.StopRequest(), "text", "StopRequest")
    wire = control._wire_error("c", "m")
    assert isinstance(wire, pb.ControlError) and (wire.code, wire.message) == ("c", "m")


# ---- status ----


def test_status_encodes_to_the_schema_bytes():
    assert control.encode_status(NodeStatus(LifecycleState.IDLE, 0)).hex() == "0801"
    assert control.encode_status(NodeStatus(LifecycleState.ACTIVE, 7)).hex() == "08021007"
    assert control._encode_status(NodeStatus(LifecycleState.CONFIGURED, 1)).lifecycle == 5


def test_status_round_trip():
    status = NodeStatus(LifecycleState.CONFIGURED, 2**64 - 1, Fault("", ""), {"b": 2, "a": 1.5, "n": math.inf})
    back = control.decode_status(control.encode_status(status))
    assert back.lifecycle is LifecycleState.CONFIGURED
    assert back.status_sequence == 2**64 - 1
    assert back.fault == Fault("", "")
    assert list(back.metrics.items()) == [("a", 1.5), ("b", 2.0), ("n", math.inf)]
    assert all(type(v) is float for v in back.metrics.values())
    assert control.encode_status(status).index(b"\x0a\x01a") < control.encode_status(status).index(b"\x0a\x01b")
    assert control._decode_status(control._encode_status(status)) == back


@pytest.mark.parametrize(
    ("payload", "message"),
    [
        (b"", "unknown LifecycleState value: 0"),
        (b"\x10\x07", "unknown LifecycleState value: 0"),
        (b"\x08\x09", "unknown LifecycleState value: 9"),
        (b"\x08", "invalid NodeStatus protobuf"),
        (b"\xff", "invalid NodeStatus protobuf"),
        (b"\x1a\x05\x0a\x01", "invalid NodeStatus protobuf"),  # truncated fault
    ],
)
def test_status_refusals(payload, message):
    assert protocol_error(control.decode_status, payload).message == message


@pytest.mark.parametrize("sequence", [-1, 2**64])
def test_status_sequence_outside_the_wire_field_is_refused(sequence):
    with pytest.raises(ValueError, match=f"^Value out of range: {sequence}$"):
        control.encode_status(NodeStatus(LifecycleState.IDLE, sequence))


# ---- contracts ----

TENSOR = FieldContract(kind=ValueKind.TENSOR, dtype="float32", shape=(2, None, 0))
PORTS = {
    "stream": PortContract(
        pattern=CommunicationPattern.STREAM,
        direction=PortDirection.OUTPUT,
        payload=PayloadContract(fields={"t": TENSOR, "f": FieldContract(kind=ValueKind.BOOL, required=False)}),
        supported_transports=(SHM, NET),
        transport=SHM,
    ),
    "empty": PortContract(pattern=CommunicationPattern.STREAM, direction=PortDirection.INPUT, payload=PayloadContract()),
    "request": PortContract(
        pattern=CommunicationPattern.REQUEST_REPLY,
        direction=PortDirection.REQUEST_SERVER,
        request=X,
        response=PayloadContract(fields={"e": FieldContract(kind=ValueKind.TENSOR, dtype="u8", shape=())}),
        response_transport=NET,
    ),
}


@pytest.mark.parametrize("name", list(PORTS))
def test_contracts_round_trip(name):
    contract = PORTS[name]
    back = control._decode_port_contract(control._encode_port_contract(contract))
    assert back == contract
    assert back.supported_transports == contract.supported_transports


def test_contract_wire_details():
    wire = control._encode_port_contract(PORTS["stream"])
    dims = wire.payload.fields["t"].shape
    assert [d.HasField("size") for d in dims] == [True, False, True] and dims[2].size == 0
    assert b"\x10" not in wire.payload.fields["f"].SerializeToString()  # required false is not written
    empty = control._encode_port_contract(PORTS["empty"])
    assert empty.HasField("payload") and not empty.HasField("request")
    assert control._decode_port_contract(empty).payload == PayloadContract()
    assert control._encode_payload_contract(X).fields["x"].kind == pb.VALUE_KIND_SCALAR


def valid_wire_port(**changes):
    port = pb.PortContract(
        pattern=pb.COMMUNICATION_PATTERN_STREAM,
        direction=pb.PORT_DIRECTION_INPUT,
        transport=pb.TRANSPORT_MODE_AUTO,
        response_transport=pb.TRANSPORT_MODE_AUTO,
        supported_transports=[pb.TRANSPORT_MODE_ZENOH_NETWORK],
        payload=pb.PayloadContract(),
    )
    for key, value in changes.items():
        port.ClearField(key)
        if value is not None:
            if key == "supported_transports":
                port.supported_transports.extend(value)
            else:
                setattr(port, key, value)
    return port


@pytest.mark.parametrize(
    ("port", "message"),
    [
        (pb.PortContract(), "unknown Port Contract enum value: 0"),
        (valid_wire_port(direction=9), "unknown Port Contract enum value: 9"),
        (valid_wire_port(response_transport=0), "unknown Port Contract enum value: 0"),
        (valid_wire_port(supported_transports=[2, 9]), "unknown Port Contract enum value: 9"),
    ],
)
def test_port_contract_protocol_refusals(port, message):
    assert protocol_error(control._decode_port_contract, port).message == message


def wire_field(kind, dtype=None, dims=0):
    field = pb.FieldContract(kind=kind)
    if dtype is not None:
        field.dtype = dtype
    for _ in range(dims):
        field.shape.add()
    return field


@pytest.mark.parametrize(
    ("message", "rule"),
    [
        (valid_wire_port(supported_transports=[]), "supported_transports must contain concrete transport modes"),
        (valid_wire_port(supported_transports=[1]), "supported_transports must contain concrete transport modes"),
        (valid_wire_port(payload=None), "stream contract requires payload"),
        (pb.PayloadContract(fields={"a": wire_field(pb.VALUE_KIND_SCALAR, "")}), "dtype and shape are only valid for tensor fields"),
        (pb.PayloadContract(fields={"a": wire_field(pb.VALUE_KIND_TENSOR, None, 1)}), "tensor field requires dtype"),
        (pb.PayloadContract(fields={"a": wire_field(pb.VALUE_KIND_TENSOR, "", 1)}), "tensor field requires dtype"),
        (pb.PayloadContract(fields={"": wire_field(pb.VALUE_KIND_BOOL)}), "payload field names must not be empty"),
    ],
)
def test_contract_rule_refusals_are_validation_errors(message, rule):
    decode = control._decode_port_contract if isinstance(message, pb.PortContract) else control._decode_payload_contract
    with pytest.raises(pydantic.ValidationError, match=rule):
        decode(message)


def test_field_decoding_details():
    assert protocol_error(
        control._decode_payload_contract, pb.PayloadContract(fields={"a": wire_field(pb.VALUE_KIND_UNSPECIFIED)})
    ).message == "unknown ValueKind value: 0"
    scalar = control._decode_payload_contract(pb.PayloadContract(fields={"a": wire_field(pb.VALUE_KIND_SCALAR, None, 2)}))
    assert scalar.fields["a"] == FieldContract(kind=ValueKind.SCALAR, required=False)
    tensor = control._decode_payload_contract(pb.PayloadContract(fields={"a": wire_field(pb.VALUE_KIND_TENSOR, "u8")}))
    assert tensor.fields["a"].shape == ()
    edge = PayloadContract(fields={"a": FieldContract(kind=ValueKind.TENSOR, dtype="u8", shape=(2**63, None, 2**64 - 1, 0))})
    wire = control._encode_payload_contract(edge)
    assert [(d.HasField("size"), d.size) for d in wire.fields["a"].shape] == [
        (True, 2**63), (False, 0), (True, 2**64 - 1), (True, 0)]
    back = control._decode_payload_contract(pb.PayloadContract.FromString(wire.SerializeToString()))
    assert back.fields["a"].shape == (2**63, None, 2**64 - 1, 0)
    assert back.is_subset_of(edge) and edge.is_subset_of(back)


# ---- node descriptions ----


def test_description_round_trip_and_canonical_schema():
    schema = {"type": "object", "title": "\u00e9\U0001f600", "properties": {"b": {"default": math.nan}, "a": {}}}
    description = NodeDescription(schema, {"b": PORTS["empty"], "a": PORTS["stream"]})
    wire = control._encode_node_description(description)
    assert wire.config_schema_json == (
        '{"properties":{"a":{},"b":{"default":NaN}},"title":"\\u00e9\\ud83d\\ude00","type":"object"}'
    )
    raw = control._serialize(wire)
    assert raw.index(b"\x12") < raw.index(b"\n\x01a") < raw.index(b"\n\x01b")
    back = control._decode_node_description(wire)
    assert math.isnan(back.config_schema["properties"]["b"]["default"])
    assert back.config_schema["title"] == schema["title"]
    assert back.port_contracts == description.port_contracts
    empty = control._decode_node_description(control._encode_node_description(NodeDescription({}, {})))
    assert empty == NodeDescription({}, {})


@pytest.mark.parametrize(
    ("schema_json", "message"),
    [
        ("", "invalid Config Schema JSON: Expecting value: line 1 column 1 (char 0)"),
        ("{", "invalid Config Schema JSON: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
        ("[]", "Config Schema must be a JSON object"),
        ("null", "Config Schema must be a JSON object"),
    ],
)
def test_description_schema_refusals(schema_json, message):
    wire = pb.NodeDescription(config_schema_json=schema_json)
    wire.port_contracts["bad"].CopyFrom(pb.PortContract())  # the schema is checked first
    assert protocol_error(control._decode_node_description, wire).message == message


# ---- configuration JSON ----


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("[1, 2]", "Node Config must be a JSON object"),
        ("null", "Node Config must be a JSON object"),
        ('"x"', "Node Config must be a JSON object"),
        ('{"a": NaN}', "invalid JSON constant: NaN"),
        ('{"a": [1, -Infinity]}', "invalid JSON constant: -Infinity"),
        ('{"a": Infinity}', "invalid JSON constant: Infinity"),
        ('{"a": 1e400}', "invalid JSON constant: Infinity"),
        ("", "Expecting value: line 1 column 1 (char 0)"),
        ("{} {}", "Extra data: line 1 column 4 (char 3)"),
        ('{"a": 1,}', "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"),
        ("[" * 5000, "JSON nesting is too deep: line 1 column 1001 (char 1000)"),
        (5, "the JSON object must be str, bytes or bytearray, not int"),
    ],
)
def test_config_json_refusals(text, message):
    config, error = control._decode_config_json(text)
    assert config is None
    assert (error.code, error.message) == ("invalid_config", message)


@pytest.mark.parametrize(
    "data",
    [
        b'{"a": "\xff"}',
        b"\x80{}",
        b'{"a": "\xc3"}',
        b'{"a": 1}\xc3',
        b'{"a": "\xe2\x82"}',
        b'{"a": "\xe2\x28\xa1"}',
        b'{"a": "\xe2\x82\x28"}',
        b'{"a": "\xe0\x80\x80"}',
        b'{"a": "\xf0\x8f\xbf\xbf"}',
        b'{"a": "\xf4\x90\x80\x80"}',
        b'{"a": "\xf0\x9f\x98"}',
        b'{"a": "\xf0\x9f\x98\x41"}',
        b'{"a": "\xed\xa0"}',
        b'{"a": "\xed\xa0\x41"}',
        b"{} \xc0\xaf",
        bytearray(b'{"a": "\xfe"}'),
    ],
)
def test_config_json_bytes_that_are_not_utf8_are_refused_with_the_decoders_text(data):
    with pytest.raises(UnicodeDecodeError) as expected:
        bytes(data).decode("utf-8", "surrogatepass")
    config, error = control._decode_config_json(data)
    assert config is None
    assert (error.code, error.message) == ("invalid_config", str(expected.value))


def test_config_json_bytes_carry_lone_surrogates_and_any_code_point():
    text = '{"a": "\ud800", "b": "\U0001f600\u00e9"}'
    data = text.encode("utf-8", "surrogatepass")
    assert control._decode_config_json(data) == ({"a": "\ud800", "b": "\U0001f600\u00e9"}, None)
    assert control._decode_config_json(text) == ({"a": "\ud800", "b": "\U0001f600\u00e9"}, None)


def test_config_json_objects_read_as_dicts():
    assert control._decode_config_json("{}") == ({}, None)
    config, error = control._decode_config_json('{"a": {"b": [1, 2.5, "\\u00e9"]}, "n": 123456789012345678901234567890}')
    assert error is None
    assert config == {"a": {"b": [1, 2.5, "\u00e9"]}, "n": 123456789012345678901234567890}


def test_reject_json_constant():
    with pytest.raises(ValueError, match="^invalid JSON constant: -Infinity$"):
        control._reject_json_constant("-Infinity")


def test_configure_request_is_canonical():
    payload = control.encode_configure_request({"b": 1, "a": {"d": True, "c": None}, "e": "\u00e9", "f": (1.0, 1e16)})
    text = pb.ConfigureRequest.FromString(payload).config_json
    assert text == '{"a":{"c":null,"d":true},"b":1,"e":"\\u00e9","f":[1.0,1e+16]}'
    assert control._decode_config_json(text)[0] == {"a": {"c": None, "d": True}, "b": 1, "e": "\u00e9", "f": [1.0, 1e16]}


cycle: list = []
cycle.append(cycle)


@pytest.mark.parametrize(
    ("config", "error", "text"),
    [
        ({"a": math.nan}, ValueError, "Out of range float values are not JSON compliant"),
        ({"a": [1, {"b": -math.inf}]}, ValueError, "Out of range float values are not JSON compliant"),
        ({"a": object()}, TypeError, "Object of type object is not JSON serializable"),
        ({"a": {(1, 2): 1}}, TypeError, "keys must be str, int, float, bool or None, not tuple"),
        ({"a": cycle}, ValueError, "Circular reference detected"),
        # not a mapping at all: the text says what configure takes, not what dict() could not do
        ([1, 2], TypeError, "Node Config must be a mapping of text keys to JSON values, such as a dict, not list"),
        ("a=1", TypeError, "Node Config must be a mapping of text keys to JSON values, such as a dict, not str"),
        (None, TypeError, "Node Config must be a mapping of text keys to JSON values, such as a dict, not NoneType"),
    ],
)
def test_configure_request_refuses_what_json_cannot_carry(config, error, text):
    with pytest.raises(error, match=f"^{text}$"):
        control.encode_configure_request(config)


# ---- binding specs ----


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"transport": "ZENOH_NETWORK"}, "'ZENOH_NETWORK' is not a valid TransportMode"),
        ({"response_transport": "x"}, "'x' is not a valid TransportMode"),
        ({"endpoint": ""}, "binding endpoint must not be empty"),
        ({"endpoint": "", "transport": AUTO, "shared_memory_pool_size_bytes": 0}, "binding endpoint must not be empty"),
        ({"transport": AUTO}, "binding requires concrete transport modes"),
        ({"response_transport": "auto"}, "binding requires concrete transport modes"),
        ({"transport": SHM, "shared_memory_pool_size_bytes": True}, "shared_memory_pool_size_bytes must be a positive integer"),
        ({"transport": SHM, "shared_memory_pool_size_bytes": 1.0}, "shared_memory_pool_size_bytes must be a positive integer"),
        ({"transport": SHM, "shared_memory_pool_size_bytes": 0}, "shared_memory_pool_size_bytes must be a positive integer"),
        ({"response_transport": SHM}, "zenoh_shared_memory requires shared_memory_pool_size_bytes"),
        ({"response_transport": NET, "shared_memory_pool_size_bytes": 1}, "zenoh_network must omit shared_memory_pool_size_bytes"),
    ],
)
def test_binding_spec_refusals(kwargs, message):
    arguments = {"transport": NET, "endpoint": "k"} | kwargs
    with pytest.raises(ValueError, match=f"^{message}$"):
        PortBindingSpec(**arguments)


def test_binding_spec_is_an_equal_hashable_record():
    spec = PortBindingSpec("zenoh_network", "k")
    assert spec.transport is NET
    assert spec == PortBindingSpec(transport=NET, endpoint="k", response_transport=None, selection_reason="")
    assert hash(spec) == hash(PortBindingSpec(NET, "k"))
    shm = PortBindingSpec(NET, "k", "zenoh_shared_memory", 64, "why", "because")
    assert shm.response_transport is SHM and shm.shared_memory_pool_size_bytes == 64


def start_request(**bindings):
    request = pb.StartRequest()
    for name, fields in bindings.items():
        request.bindings[name].CopyFrom(pb.PortBinding(**fields))
    return request


@pytest.mark.parametrize(
    ("fields", "message"),
    [
        ({"endpoint": "k"}, "Port 'x' specifies an unknown transport"),
        ({"endpoint": "k", "transport": 2, "response_transport": 0}, "Port 'x' specifies an unknown transport"),
        ({"endpoint": "k", "transport": 2, "response_transport": 9}, "Port 'x' specifies an unknown transport"),
        ({"endpoint": "", "transport": 7}, "Port 'x' specifies an unknown transport"),
        ({"endpoint": "k", "transport": 1}, "binding requires concrete transport modes"),
        ({"endpoint": "", "transport": 1, "shared_memory_pool_size_bytes": 0}, "binding endpoint must not be empty"),
        ({"endpoint": "k", "transport": 2, "response_transport": 3}, "zenoh_shared_memory requires shared_memory_pool_size_bytes"),
        ({"endpoint": "k", "transport": 3, "shared_memory_pool_size_bytes": 0}, "shared_memory_pool_size_bytes must be a positive integer"),
        ({"endpoint": "k", "transport": 2, "response_transport": 2, "shared_memory_pool_size_bytes": 1}, "zenoh_network must omit shared_memory_pool_size_bytes"),
    ],
)
def test_binding_decode_refusals(fields, message):
    with pytest.raises(ValueError, match=f"^{message}$") as caught:
        control._decode_binding_specs(start_request(x=fields))
    if "unknown transport" in message:
        assert isinstance(caught.value.__cause__, KeyError)


def test_binding_specs_travel_unchanged_in_key_order():
    specs = {
        "b": PortBindingSpec(NET, "kb"),
        "a": PortBindingSpec(NET, "ka", SHM, 2**64 - 1, "near", "fast"),
    }
    payload = control.encode_start_request(specs)
    assert payload == control.encode_start_request(dict(sorted(specs.items())))
    request = pb.StartRequest.FromString(payload)
    assert not request.bindings["b"].HasField("response_transport")
    assert not request.bindings["b"].HasField("shared_memory_pool_size_bytes")
    assert control._decode_binding_specs(request) == specs
    assert control._decode_binding_specs(pb.StartRequest()) == {}
    with pytest.raises(ValueError, match=r"^Value out of range: 18446744073709551616$"):
        control.encode_start_request({"a": PortBindingSpec(SHM, "k", shared_memory_pool_size_bytes=2**64)})


# ---- registration ----


def test_registration_response_bytes():
    assert control.encode_register_response().hex() == "0a020801"
    assert control.encode_register_response(RegistrationRejection("x", "y")).hex() == "0a0812060a0178120179"
    control.decode_register_response(control.encode_register_response())
    with pytest.raises(RemoteControlOperationError) as caught:
        control.decode_register_response(control.encode_register_response(RegistrationRejection("", "")))
    assert (caught.value.code, caught.value.message) == ("", "")


def test_registration_request_round_trip_keeps_any_version():
    status = NodeStatus(LifecycleState.FAULT, 3, Fault("c", "m"), {})
    payload = control.encode_register_request("n", "vorn/nodes/n", status)
    assert control.decode_register_request(payload) == NodeRegistration("n", 2, "vorn/nodes/n", status)
    for version in (0, 1, 7):
        request = pb.RegisterNodeRequest(protocol_version=version, status=pb.NodeStatus(lifecycle=1))
        registration = control.decode_register_request(request.SerializeToString())
        assert registration.protocol_version == version and registration.node_id == ""


@pytest.mark.parametrize(
    ("request_message", "message"),
    [
        (pb.RegisterNodeRequest(node_id="n", protocol_version=2, node_key_prefix="p"), "RegisterNodeRequest does not contain NodeStatus"),
        (pb.RegisterNodeRequest(status=pb.NodeStatus()), "unknown LifecycleState value: 0"),
        (b"\xff", "invalid RegisterNodeRequest protobuf"),
    ],
)
def test_registration_request_refusals(request_message, message):
    payload = request_message if isinstance(request_message, bytes) else request_message.SerializeToString()
    assert protocol_error(control.decode_register_request, payload).message == message


# ---- Orchestrator-side replies ----


def result_bytes(accepted=None, error=None, response_type=pb.StopResponse):
    response = response_type()
    if accepted is not None:
        response.result.accepted = accepted
    if error is not None:
        response.result.error.CopyFrom(error)
    return response.SerializeToString()


@pytest.mark.parametrize(
    ("payload", "message"),
    [
        (b"", "StopResponse does not contain a result"),
        (b"\xff", "invalid StopResponse protobuf"),
        (result_bytes(True, pb.ControlError()), "StopResponse contains both acceptance and an error"),
        (result_bytes(False), "StopResponse rejected the operation without an error"),
    ],
)
def test_operation_response_protocol_refusals(payload, message):
    assert protocol_error(control.decode_operation_response, pb.StopResponse(), payload, "StopResponse").message == message


def test_operation_response_refusal_and_acceptance():
    response = pb.StopResponse()
    with pytest.raises(RemoteControlOperationError) as caught:
        control.decode_operation_response(response, result_bytes(False, pb.ControlError()), "StopResponse")
    assert (caught.value.code, caught.value.message) == ("", "")
    assert response.HasField("result")  # the caller's message holds what was read
    control.decode_operation_response(pb.StopResponse(), result_bytes(True), "StopResponse")
    assert control._operation_response(pb.StopResponse()) == bytes.fromhex("0a020801")
    refusal = control._operation_response(pb.RegisterNodeResponse(), error=control._wire_error("x", "y"))
    assert refusal == bytes.fromhex("0a0812060a0178120179")
    assert control._operation_response(pb.StopResponse(), error=pb.ControlError()) == bytes.fromhex("0a021200")
    with pytest.raises(TypeError):
        control.decode_operation_response(pb.StopRequest(), b"", "StopRequest")


def test_describe_and_configure_replies():
    both = pb.DescribeNodeResponse(error=pb.ControlError(code="describe_failed", message="x"))
    both.description.config_schema_json = "{}"
    with pytest.raises(RemoteControlOperationError, match="^describe_failed: x$"):
        control.decode_describe_response(both.SerializeToString())
    assert protocol_error(control.decode_describe_response, b"").message == "DescribeNodeResponse does not contain a description"
    refused = result_bytes(False, pb.ControlError(code="invalid_config", message="m"), pb.ConfigureResponse)
    with pytest.raises(RemoteControlOperationError):
        control.decode_configure_response(refused)
    accepted = result_bytes(True, None, pb.ConfigureResponse)
    assert protocol_error(control.decode_configure_response, accepted).message == "ConfigureResponse does not contain a description"


def test_client_request_encoders():
    assert control.encode_describe_request() == b""
    with pytest.raises(ValueError, match="^Node fault code must not be empty$"):
        control.encode_report_fault_request("", "")
    with pytest.raises(ValueError, match="^Node fault message must not be empty$"):
        control.encode_report_fault_request("c", "")
    assert pb.ReportFaultRequest.FromString(control.encode_report_fault_request(" ", " ")).code == " "


# ---- the control handler ----


class Config(pydantic.BaseModel):
    model_config = pydantic.ConfigDict(extra="forbid")
    gain: int = 1


class Output:
    def publish(self, message):
        pass

    def close(self):
        pass


class Harness:
    def __init__(self, executor=None, on_start=None):
        self.calls = []
        self.notified = 0
        self.node = Node(config_type=Config, on_start=on_start)
        self.node.declare_stream_output("out", payload_contract=X)
        self.runtime = NodeRuntime(self.node)
        self.factory_result = lambda specs: {"out": Output()}
        self.handler = NodeControlHandler(
            self.runtime, binding_factory=self.factory, status_changed=self.changed, operation_executor=executor
        )

    def factory(self, specs):
        self.calls.append((dict(specs), threading.current_thread()))
        return self.factory_result(specs)

    def changed(self):
        self.notified += 1


def result_of(reply, response_type=pb.StopResponse):
    return response_type.FromString(reply).result


def configure_payload(text):
    return pb.ConfigureRequest(config_json=text).SerializeToString()


START = control.encode_start_request({"out": PortBindingSpec(NET, "k/out")})


def test_handler_runs_configure_and_start():
    h = Harness()
    reply = pb.ConfigureResponse.FromString(h.handler.configure(configure_payload('{"gain": 3}')))
    assert reply.result.accepted and not reply.result.HasField("error")
    assert control._decode_node_description(reply.description) == h.node.describe()
    assert result_of(h.handler.start(START)).accepted
    assert h.calls[0][0] == {"out": PortBindingSpec(NET, "k/out")}
    assert h.calls[0][1] is threading.current_thread()  # no executor: the caller's thread
    assert h.runtime.status.lifecycle is LifecycleState.ACTIVE
    assert h.notified == 2


@pytest.mark.parametrize(
    ("call", "code", "message"),
    [
        (lambda h: h.handler.stop(b""), "invalid_lifecycle_transition", "cannot stop while node is idle"),
        (lambda h: h.handler.reset_fault(b""), "invalid_lifecycle_transition", "cannot reset fault while node is idle"),
        (lambda h: h.handler.start(b""), "invalid_lifecycle_transition", "cannot start while node is idle"),
        (lambda h: h.handler.configure(configure_payload('{"speed": 1}')), "configuration_rejected", None),
    ],
)
def test_refused_operations_are_answered_and_notified(call, code, message):
    h = Harness()
    result = result_of(call(h))
    assert not result.accepted and result.error.code == code
    if message is not None:
        assert result.error.message == message
    assert h.notified == 1


def test_configure_while_active_has_no_description():
    h = Harness()
    h.runtime.configure({})
    h.runtime.start({})
    reply = pb.ConfigureResponse.FromString(h.handler.configure(configure_payload("{}")))
    assert reply.result.error.message == "cannot configure while node is active"
    assert not reply.HasField("description")


@pytest.mark.parametrize(
    ("call", "code", "message"),
    [
        (lambda h: h.handler.configure(configure_payload("[1]")), "invalid_config", "Node Config must be a JSON object"),
        (lambda h: h.handler.configure(configure_payload("")), "invalid_config", "Expecting value: line 1 column 1 (char 0)"),
        (
            lambda h: h.handler.start(control.encode_start_request({"out": PortBindingSpec(NET, "k")}).replace(b"\x10\x02", b"\x10\x01")),
            "invalid_port_binding",
            "binding requires concrete transport modes",
        ),
        (
            lambda h: h.handler.report_fault(pb.ReportFaultRequest().SerializeToString()),
            "invalid_fault",
            "Node fault code must not be empty",
        ),
        (
            lambda h: h.handler.report_fault(pb.ReportFaultRequest(code="c").SerializeToString()),
            "invalid_fault",
            "Node fault message must not be empty",
        ),
    ],
)
def test_refusals_before_any_operation(call, code, message):
    h = Harness(executor=lambda op: pytest.fail("queued"))
    result = result_of(call(h))
    assert (result.accepted, result.error.code, result.error.message) == (False, code, message)
    assert h.notified == 0 and h.calls == []


@pytest.mark.parametrize("endpoint", ["describe", "configure", "start", "stop", "report_fault", "reset_fault", "shutdown"])
def test_unparsable_payload_raises_protocol_error(endpoint):
    h = Harness()
    name = {"describe": "DescribeNodeRequest", "report_fault": "ReportFaultRequest", "reset_fault": "ResetFaultRequest"}.get(
        endpoint, endpoint.capitalize() + "Request"
    )
    error = protocol_error(getattr(h.handler, endpoint), b"\xff")
    assert error.message == f"invalid {name} protobuf"
    assert h.notified == 0


def test_configure_text_that_is_not_utf8_does_not_parse():
    h = Harness()
    assert protocol_error(h.handler.configure, b"\x0a\x02\xc3\x28").message == "invalid ConfigureRequest protobuf"


def test_factory_refusal_after_the_operation_ran():
    h = Harness()
    h.runtime.configure({})

    def refuse(specs):
        from vorn_node import NodeConfigurationError

        raise NodeConfigurationError("port binding mismatch")

    h.factory_result = refuse
    result = result_of(h.handler.start(START))
    assert (result.error.code, result.error.message) == ("configuration_rejected", "port binding mismatch")
    assert h.notified == 1


def test_describe_failure_is_answered():
    h = Harness()
    assert pb.DescribeNodeResponse.FromString(h.handler.describe(b"")).HasField("description")
    h.node.config_type = None  # its schema can no longer be made
    reply = pb.DescribeNodeResponse.FromString(h.handler.describe(b""))
    assert not reply.HasField("description") and reply.error.code == "describe_failed"
    assert h.notified == 0


def test_closed_queue_answers_internal_error():
    queue = CooperativeControlQueue()
    h = Harness(executor=queue.submit)
    queue.close()
    result = result_of(h.handler.stop(b""))
    assert (result.error.code, result.error.message) == ("internal_error", "Node Control queue is closed")
    assert h.notified == 1
    assert pb.DescribeNodeResponse.FromString(h.handler.describe(b"")).HasField("description")


def test_operation_waiting_when_the_queue_closes():
    queue = CooperativeControlQueue()
    h = Harness(executor=queue.submit)
    replies = []
    caller = threading.Thread(target=lambda: replies.append(h.handler.shutdown(b"")))
    caller.start()
    while queue._pending_count == 0:
        pass
    queue.close()
    caller.join()
    result = result_of(replies[0])
    assert (result.error.code, result.error.message) == (
        "internal_error",
        "Node connection closed before the Control operation was processed",
    )
    assert h.runtime.status.lifecycle is LifecycleState.IDLE and h.notified == 1


def test_queued_operations_run_on_the_application_thread():
    queue = CooperativeControlQueue()
    started_on = []
    h = Harness(executor=queue.submit, on_start=lambda: started_on.append(threading.current_thread()))
    h.runtime.configure({})
    replies = []
    caller = threading.Thread(target=lambda: replies.append(h.handler.start(START)))
    caller.start()
    assert queue.process_next(timeout_s=60.0) is True
    caller.join()
    assert result_of(replies[0]).accepted
    assert started_on == [threading.current_thread()] and h.calls[0][1] is threading.current_thread()


def test_python_executor_errors_get_their_codes():
    def raising(error):
        def executor(operation):
            raise error

        return executor

    from vorn_node import NodeOperationError

    for error, code in [
        (NodeOperationError("x"), "node_operation_failed"),
        (NodeRuntimeError("y"), "node_runtime_error"),
        (ValueError("z"), "internal_error"),
    ]:
        result = result_of(Harness(executor=raising(error)).handler.stop(b""))
        assert (result.error.code, result.error.message) == (code, str(error))
    runs = []
    h = Harness(executor=lambda operation: runs.append(operation()))
    assert result_of(h.handler.stop(b"")).error.code == "invalid_lifecycle_transition"
    assert runs == []  # the operation raised inside the executor


def test_interruption_passes_after_the_notification():
    def interrupted(operation):
        raise KeyboardInterrupt

    h = Harness(executor=interrupted)
    with pytest.raises(KeyboardInterrupt):
        h.handler.reset_fault(b"")
    assert h.notified == 1


def test_kept_operation_runs_safely_after_the_reply():
    kept = []
    h = Harness(executor=kept.append)
    assert result_of(h.handler.configure(configure_payload("{}")), pb.ConfigureResponse).accepted
    del h.handler
    kept[0]()
    assert h.runtime.status.lifecycle is LifecycleState.CONFIGURED


def test_runtime_error_codes():
    from vorn_node import InvalidLifecycleTransitionError, NodeConfigurationError

    cases = [
        (InvalidLifecycleTransitionError("start", LifecycleState.IDLE), "invalid_lifecycle_transition"),
        (NodeConfigurationError("c"), "configuration_rejected"),
        (NodeRuntimeError("r"), "node_runtime_error"),
    ]
    for error, code in cases:
        wire = control._runtime_error(error)
        assert (wire.code, wire.message) == (code, str(error))
    assert control._runtime_error(ValueError("v")) is None
    ran = []
    control._execute_immediately(lambda: ran.append(1))
    assert ran == [1]
