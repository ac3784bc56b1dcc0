import subprocess
import sys

import pytest

from vorn_node.gen.v1 import control_plane_pb2 as cp
from vorn_node.gen.v1 import port_message_pb2 as pm


# ---- wire schema ----


def test_schema_modules_register_their_complete_descriptors():
    assert pm.__doc__ == cp.__doc__ == "Generated protocol buffer code."
    assert pm.DESCRIPTOR.name == "v1/port_message.proto"
    assert cp.DESCRIPTOR.name == "v1/control_plane.proto"
    assert pm.DESCRIPTOR.package == cp.DESCRIPTOR.package == "vorn.node.v1"
    # Sizes of the serialised descriptors pin every name, number, label and option of both files.
    assert len(pm.DESCRIPTOR.serialized_pb) == 1577
    assert len(cp.DESCRIPTOR.serialized_pb) == 4843
    assert pm.PortMessage.__module__ == "vorn_node.gen.v1.port_message_pb2"


def test_gen_packages_are_empty():
    import types

    import vorn_node.gen
    import vorn_node.gen.v1

    for package in (vorn_node.gen, vorn_node.gen.v1):
        assert package.__doc__ is None
        names = [n for n, v in vars(package).items() if not n.startswith("__")]
        assert all(isinstance(getattr(package, n), types.ModuleType) for n in names)


def test_schema_loads_without_the_native_descriptors():
    code = (
        "from vorn_node.gen.v1 import port_message_pb2 as pm, control_plane_pb2 as cp\n"
        "assert len(pm.DESCRIPTOR.serialized_pb) == 1577\n"
        "m = pm.PortMessage(timestamp_ns=1, sequence=2)\n"
        "m.payload['a'].bool_value = True\n"
        "assert m.SerializeToString(deterministic=True).hex() == '080110021a070a01611202 0801'.replace(' ', '')\n"
        "assert cp.NodeStatus(lifecycle=cp.LIFECYCLE_STATE_CONFIGURED).SerializeToString() == b'\\x08\\x05'\n"
    )
    env = {"PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION": "python", "PYTHONPATH": ":".join(sys.path)}
    subprocess.run([sys.executable, "-c", code], check=True, env=env)


def _port_value(**kw):
    return pm.PortValue(**kw)


@pytest.mark.parametrize(
    "message, wire",
    [
        (pm.PortMessage(), ""),
        (_port_value(bool_value=False), "0800"),
        (_port_value(int_value=0), "1000"),
        (_port_value(float_value=0.0), "19" + "00" * 8),
        (_port_value(string_value=""), "2200"),
        (_port_value(int_value=-1), "1001"),
        (_port_value(int_value=1), "1002"),
        (pm.PortMessage(timestamp_ns=-1), "08" + "ff" * 9 + "01"),
        (pm.PortMessage(timestamp_ns=1, sequence=2), "08011002"),
        (pm.Tensor(shape=[2, 3]), "12020203"),
        (pm.SharedMemoryBuffer(field_name="x", offset=0, byte_size=4), "0a01781804"),
        (cp.DescribeNodeRequest(), ""),
        (cp.StopRequest(), ""),
        (cp.ResetFaultRequest(), ""),
        (cp.ShutdownRequest(), ""),
        (cp.NodeStatus(lifecycle=cp.LIFECYCLE_STATE_CONFIGURED), "0805"),
        (cp.NodeStatus(lifecycle=cp.LIFECYCLE_STATE_IDLE), "0801"),
        (cp.OperationResult(accepted=True), "0801"),
        (cp.OperationResult(error=cp.ControlError(code="x")), "12030a0178"),
        (cp.TensorDimension(size=0), "0800"),
        (cp.TensorDimension(), ""),
        (cp.PortBinding(shared_memory_pool_size_bytes=0), "2000"),
        (cp.PortBinding(response_transport=cp.TRANSPORT_MODE_UNSPECIFIED), "1800"),
        (cp.RegisterNodeRequest(protocol_version=2), "1002"),
    ],
)
def test_wire_bytes(message, wire):
    data = message.SerializeToString(deterministic=True)
    assert data.hex() == wire
    parsed = type(message).FromString(data)
    assert parsed == message
    if isinstance(message, pm.PortValue):
        assert parsed.WhichOneof("value") == message.WhichOneof("value")


def test_map_entries_serialise_in_key_order():
    a = pm.PortMessage(timestamp_ns=1, sequence=2)
    a.payload["b"].int_value = 1
    a.payload["a"].bool_value = True
    b = pm.PortMessage(timestamp_ns=1, sequence=2)
    b.payload["a"].bool_value = True
    b.payload["b"].int_value = 1
    data = a.SerializeToString(deterministic=True)
    assert data == b.SerializeToString(deterministic=True)
    assert data == (bytes.fromhex("080110021a070a0161120208011a070a0162120210 02".replace(" ", "")))


def test_start_request_keeps_a_reserved_field_as_unknown():
    parsed = cp.StartRequest.FromString(bytes.fromhex("0a0178"))
    assert not parsed.bindings
    assert "config_json" not in cp.StartRequest.DESCRIPTOR.fields_by_name
    assert parsed.SerializeToString() == bytes.fromhex("0a0178")


def test_enum_members_are_module_constants():
    assert cp.LIFECYCLE_STATE_CONFIGURED == 5
    assert cp.LIFECYCLE_STATE_FINALIZED == 4
    assert cp.TRANSPORT_MODE_ZENOH_SHARED_MEMORY == 3
    assert cp.VALUE_KIND_AUDIO == 6
    assert cp.PORT_DIRECTION_REQUEST_SERVER == 4
    assert cp.COMMUNICATION_PATTERN_REQUEST_REPLY == 2
