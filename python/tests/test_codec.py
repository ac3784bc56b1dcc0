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


# ---- codec ----

import dataclasses
import logging
import math

from google.protobuf.message import DecodeError

from vorn_node import codec
from vorn_node.codec import (
    EncodedSharedMemoryEnvelope,
    MessageCodecError,
    UnsupportedWireValueError,
    decode_message,
    decode_payload,
    decode_shared_memory_message,
    decode_shared_memory_payload,
    encode_message,
    encode_payload,
    encode_shared_memory_message,
    encode_shared_memory_payload,
)
from vorn_node.message import AudioValue, ImageValue, MediaBuffer, Message, TensorValue


def _image(data=b"rgb", encoding="rgb24", width=1, height=1):
    return ImageValue(encoding=encoding, width=width, height=height, data=MediaBuffer.from_bytes(data))


def _audio(data=b"", encoding="pcm_s16le", sample_rate=16000, channels=1, frame_count=0):
    return AudioValue(
        encoding=encoding,
        sample_rate=sample_rate,
        channels=channels,
        frame_count=frame_count,
        data=MediaBuffer.from_bytes(data),
    )


def _tensor(data=b"", dtype="uint8", shape=()):
    return TensorValue(dtype=dtype, shape=shape, data=memoryview(data))


def _message(payload, timestamp_ns=0, sequence=0):
    return Message(timestamp_ns=timestamp_ns, sequence=sequence, payload=payload)


def _plain_payload(payload):
    return decode_payload(encode_payload(payload))


def _plain_message(payload):
    return decode_message(encode_message(_message(payload, 3, 4))).payload


def _packed_payload(payload):
    return decode_shared_memory_payload(encode_shared_memory_payload(payload))


def _packed_message(payload):
    return decode_shared_memory_message(encode_shared_memory_message(_message(payload, 3, 4))).payload


FORMS = [_plain_payload, _plain_message, _packed_payload, _packed_message]
ENCODERS = [
    encode_payload,
    lambda p: encode_message(_message(p)),
    encode_shared_memory_payload,
    lambda p: encode_shared_memory_message(_message(p)),
]


def test_codec_errors_are_value_errors():
    assert issubclass(UnsupportedWireValueError, MessageCodecError)
    assert issubclass(MessageCodecError, ValueError)
    assert MessageCodecError.__module__ == "vorn_node.codec"
    assert codec.__doc__ == "Protobuf and shared-memory codecs for Node Graph streams and requests."
    with pytest.raises(MessageCodecError):
        encode_payload({"v": object()})


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize(
    "value",
    [True, False, 0, 1, -(2**63), 2**63 - 1, 3.0, 0.0, math.inf, -math.inf, "", "h\u00e9llo"],
)
def test_scalars_keep_their_kind(form, value):
    decoded = form({"v": value})["v"]
    assert type(decoded) is type(value)
    assert decoded == value


@pytest.mark.parametrize("form", FORMS)
def test_nan_stays_a_float(form):
    decoded = form({"v": math.nan})["v"]
    assert isinstance(decoded, float) and math.isnan(decoded)


@pytest.mark.parametrize("form", FORMS)
def test_binary_values_round_trip(form):
    payload = {
        "t": _tensor(b"abcdef", shape=(2, 3)),
        "odd": _tensor(b"abc", dtype="float32", shape=(4, 4)),
        "empty": _tensor(dtype=""),
        "i": _image(b"rgbrgb", width=2),
        "small": _image(b"abc", encoding="mono8", width=4, height=4),
        "a": _audio(b"LLRR", channels=2, frame_count=1),
        "silence": _audio(),
    }
    decoded = form(payload)
    assert set(decoded) == set(payload)
    for name in ("t", "odd", "empty"):
        assert (decoded[name].dtype, tuple(decoded[name].shape)) == (payload[name].dtype, payload[name].shape)
        assert decoded[name].data.readonly
        assert bytes(decoded[name].data) == bytes(payload[name].data)
    for name in ("i", "small"):
        got, want = decoded[name], payload[name]
        assert (got.encoding, got.width, got.height) == (want.encoding, want.width, want.height)
        assert got.data.to_bytes() == want.data.to_bytes()
    for name in ("a", "silence"):
        got, want = decoded[name], payload[name]
        assert (got.encoding, got.sample_rate, got.channels, got.frame_count) == (
            want.encoding,
            want.sample_rate,
            want.channels,
            want.frame_count,
        )
        assert got.data.to_bytes() == want.data.to_bytes()


def test_plain_bytes():
    assert encode_message(_message({})) == b""
    assert encode_message(_message({"a": True}, 1, 2)).hex() == "080110021a070a0161120208" + "01"
    assert encode_message(_message({}, -1)).hex() == "08" + "ff" * 9 + "01"
    empty = decode_message(b"")
    assert (empty.timestamp_ns, empty.sequence, empty.payload) == (0, 0, {})
    assert decode_payload(b"") == {}


def test_insertion_order_does_not_change_the_bytes():
    t = _tensor(b"xyz", shape=(3,))
    i = _image(b"q", encoding="mono8")
    forward = {"a": 1, "b": t, "c": i}
    backward = {"c": i, "b": t, "a": 1}
    assert encode_payload(forward) == encode_payload(backward)
    assert encode_message(_message(forward)) == encode_message(_message(backward))
    f, b = encode_shared_memory_payload(forward), encode_shared_memory_payload(backward)
    assert f.metadata == b.metadata
    assert f.buffer.to_bytes() == b.buffer.to_bytes() == b"xyzq"


@pytest.mark.parametrize("data", [bytes, bytearray, memoryview])
def test_decoded_values_own_their_bytes(data):
    payload = {"t": _tensor(b"tt", shape=(2,)), "i": _image(b"ii", encoding="mono8", height=2)}
    wire = bytearray(encode_payload(payload))
    source = data(wire)
    decoded = decode_payload(source)
    wire[:] = bytes(len(wire))
    assert bytes(decoded["t"].data) == b"tt"
    assert decoded["i"].data.to_bytes() == b"ii"


@pytest.mark.parametrize(
    "value, error, text",
    [
        (object(), UnsupportedWireValueError, "unsupported wire value: object"),
        (None, UnsupportedWireValueError, "unsupported wire value: NoneType"),
        (_image(b""), MessageCodecError, "image byte_size must be a positive integer"),
        (_image(encoding=""), MessageCodecError, "image encoding must not be empty"),
        (_image(width=0), MessageCodecError, "image width must be a positive integer"),
        (_image(width=640.0), MessageCodecError, "image width must be a positive integer"),
        (_image(height=-2), MessageCodecError, "image height must be a positive integer"),
        (_audio(encoding=""), MessageCodecError, "audio encoding must not be empty"),
        (_audio(sample_rate=0), MessageCodecError, "audio sample_rate must be a positive integer"),
        (_audio(channels=0), MessageCodecError, "audio channels must be a positive integer"),
        (_audio(frame_count=-1), MessageCodecError, "audio frame_count must be a non-negative integer"),
        (_audio(frame_count=1.5), MessageCodecError, "audio frame_count must be a non-negative integer"),
    ],
)
def test_encoders_refuse_values_without_a_wire_form(value, error, text):
    for encode in ENCODERS:
        with pytest.raises(error) as caught:
            encode({"ok": 1, "v": value})
        assert type(caught.value) is error
        assert str(caught.value) == text


@pytest.mark.parametrize(
    "value, text",
    [
        (2**63, "Value out of range: 9223372036854775808"),
        (-(2**63) - 1, "Value out of range: -9223372036854775809"),
        (_image(width=2**32), "Value out of range: 4294967296"),
        (_image(width=2**70), "Value out of range: 1180591620717411303424"),
        (_audio(channels=2**32), "Value out of range: 4294967296"),
        (lambda: _tensor(shape=(2, -1)), "Value out of range: -1"),
        (lambda: _tensor(shape=(2**64, 1)), "Value out of range: 18446744073709551616"),
        (_audio(frame_count=2**64), "Value out of range: 18446744073709551616"),
    ],
)
def test_values_beyond_their_wire_field_are_the_runtimes_refusal(value, text):
    value = value() if callable(value) else value
    for encode in ENCODERS:
        try:
            encode({"v": value})
        except MessageCodecError as error:
            pytest.fail(f"a codec error: {error}")
        except ValueError as error:
            refused = str(error)
        else:
            pytest.fail("not refused")
        assert refused == text


@pytest.mark.parametrize("edge", [2**63 - 1, 2**63, 2**64 - 1])
def test_dimensions_and_frame_counts_use_the_whole_unsigned_range(edge):
    payload = {"a": _audio(b"ab", frame_count=edge), "t": _tensor(shape=(0, edge)), "u": _tensor(b"xyz", shape=[edge, 1])}
    wire = pm.PortPayload.FromString(encode_payload(payload))
    assert wire.values["a"].audio_value.frame_count == edge
    assert list(wire.values["t"].tensor_value.shape) == [0, edge]
    for form in FORMS:
        back = form(payload)
        assert back["a"].frame_count == edge
        assert back["t"].shape == (0, edge)
        assert back["u"].shape == (edge, 1)
        assert bytes(back["u"].data) == b"xyz"


def test_first_bad_field_decides():
    payload = {"b": _image(width=0), "a": object()}
    with pytest.raises(MessageCodecError, match="image width"):
        encode_payload(payload)
    with pytest.raises(UnsupportedWireValueError, match="unsupported wire value: object"):
        encode_shared_memory_payload(payload)


@pytest.mark.parametrize(
    "decode, data, text",
    [
        (decode_message, bytes.fromhex("1a070a0161120208"), "invalid PortMessage protobuf"),
        (decode_payload, bytes.fromhex("0a070a01611202"), "invalid PortPayload protobuf"),
    ],
)
def test_bytes_cut_short_keep_the_decode_error_as_cause(decode, data, text):
    with pytest.raises(MessageCodecError) as caught:
        decode(data)
    assert str(caught.value) == text
    assert isinstance(caught.value.__cause__, DecodeError)


def test_texts_that_are_not_utf8_are_refused_without_a_word_on_stderr(capfd, caplog):
    message = encode_message(Message(1, 2, {"t": "abc"})).replace(b"abc", b"\xff\xfe\xfd")
    payload = encode_payload({"t": "abc"}).replace(b"abc", b"\xc3\x28\xa0")
    with caplog.at_level(logging.DEBUG, logger="vorn_node.codec"):
        for _ in range(2):
            for decode, data, text in ((decode_message, message, "invalid PortMessage protobuf"),
                                       (decode_payload, payload, "invalid PortPayload protobuf")):
                with pytest.raises(MessageCodecError, match=f"^{text}$"):
                    decode(data)
    assert capfd.readouterr().err == ""
    # The runtime's own word is kept, where only a debugging reader sees it.
    routed = [r for r in caplog.records if r.name == "vorn_node.codec"]
    assert len(routed) == 4 and {r.levelno for r in routed} == {logging.DEBUG}
    assert "contains invalid UTF-8 data" in routed[0].getMessage()


def test_plain_image_needs_its_bytes():
    from vorn_node.gen.v1 import port_message_pb2 as pm

    record = pm.PortPayload()
    record.values["a"].image_value.encoding = ""
    with pytest.raises(UnsupportedWireValueError, match="requires a shared-memory envelope"):
        decode_payload(record.SerializeToString())
    record = pm.PortPayload()
    record.values["a"].SetInParent()
    with pytest.raises(MessageCodecError, match="PortValue does not contain a value"):
        decode_payload(record.SerializeToString())


# ---- packed form ----


def test_envelope_is_a_frozen_record_compared_by_buffer_identity():
    buffer = MediaBuffer.from_bytes(b"x")
    envelope = EncodedSharedMemoryEnvelope(b"\x0a\x00", buffer)
    assert EncodedSharedMemoryEnvelope(metadata=b"\x0a\x00", buffer=buffer) == envelope
    assert EncodedSharedMemoryEnvelope(b"\x0a\x00", MediaBuffer.from_bytes(b"x")) != envelope
    assert EncodedSharedMemoryEnvelope.__doc__ == "Logical message metadata and one packed, type-independent data buffer."
    with pytest.raises(dataclasses.FrozenInstanceError):
        envelope.metadata = b""
    assert envelope.metadata == b"\x0a\x00"


def test_one_image_sends_and_receives_its_own_buffer():
    frame = _image(bytes(range(64)), encoding="mono8", width=8, height=8)
    envelope = encode_shared_memory_payload({"frame": frame, "n": 1})
    assert envelope.buffer is frame.data
    decoded = decode_shared_memory_payload(envelope)
    assert decoded["frame"].data is envelope.buffer
    assert decoded["n"] == 1


def test_packed_bytes():
    data = memoryview(b"\x01\x02\x03\x04")
    envelope = encode_shared_memory_message(_message({"a": TensorValue(dtype="uint8", shape=(4,), data=data)}, 1, 2))
    assert envelope.metadata.hex(" ") == (
        "0a 17 08 01 10 02 1a 11 0a 01 61 12 0c 2a 0a 0a 05 75 69 6e 74 38 12 01 04 12 05 0a 01 61 18 04"
    )
    assert envelope.buffer.to_bytes() == b"\x01\x02\x03\x04"
    empty = encode_shared_memory_message(_message({}))
    assert empty.metadata == b"\x0a\x00"
    assert empty.buffer.to_bytes() == b"\x00"
    assert encode_shared_memory_payload({}).metadata == b"\x0a\x00"


def test_writable_tensor_storage_is_taken_at_encoding():
    storage = bytearray(b"abcd")
    envelope = encode_shared_memory_payload({"t": TensorValue(dtype="uint8", shape=(4,), data=memoryview(storage))})
    storage[:] = b"zzzz"
    assert envelope.buffer.to_bytes() == b"abcd"


def test_composite_buffer_copies_into_a_destination():
    envelope = encode_shared_memory_payload({"a": _image(b"x" * 50, encoding="mono8", width=50), "b": _audio()})
    destination = bytearray(50)
    envelope.buffer._copy_into(destination)
    assert bytes(destination) == b"x" * 50 == envelope.buffer.to_bytes()


@pytest.mark.parametrize(
    "key, value",
    [
        (slice(None), b"abc"),
        (slice(0, 4), b"abcd"),
        (slice(None, None, 1), b"abcd"),
        (0, b"abcd"),
        (slice(None), "abcd"),
    ],
)
def test_buffer_window_takes_only_whole_window_writes(key, value):
    destination = bytearray(b"........")
    window = codec._BufferWindow(destination, 2, 4)
    with pytest.raises(MessageCodecError, match="^invalid packed buffer write$"):
        window[key] = value
    assert destination == bytearray(b"........")


def test_buffer_window_writes_its_range():
    destination = bytearray(b"........")
    codec._BufferWindow(destination, 2, 4)[:] = b"abcd"
    assert destination == bytearray(b"..abcd..")
    with pytest.raises(dataclasses.FrozenInstanceError):
        codec._BufferWindow(destination, 2, 4).size = 3


def _packed(buffers, values, size):
    from vorn_node.gen.v1 import port_message_pb2 as pm

    record = pm.SharedMemoryPayloadMetadata()
    record.payload.SetInParent()
    for name, build in values.items():
        build(record.payload.values[name])
    for name, offset, byte_size in buffers:
        record.buffers.add(field_name=name, offset=offset, byte_size=byte_size)
    return EncodedSharedMemoryEnvelope(record.SerializeToString(), MediaBuffer.from_bytes(bytes(range(size))))


def _tensor_meta(v):
    v.tensor_value.dtype = "uint8"


def _image_meta(size):
    def build(v):
        v.image_value.encoding = "mono8"
        v.image_value.width = v.image_value.height = 1
        v.image_value.byte_size = size

    return build


def test_packed_layout_is_checked_before_any_value():
    huge = 2**64 - 1
    cases = [
        ([], {"n": lambda v: setattr(v, "int_value", 4)}, 2, "shared-memory buffer byte_size mismatch"),
        ([("a", 3, 4), ("a", 9, 4)], {"a": _tensor_meta}, 8, "duplicate shared-memory buffer field"),
        ([("a", 0, 1)], {"a": lambda v: setattr(v, "string_value", "s")}, 1,
         "shared-memory buffers must match the binary payload fields"),
        ([("b", 8, 4), ("a", 0, 8)], {"a": _tensor_meta, "b": _tensor_meta}, 12,
         "shared-memory buffers must be contiguous and non-overlapping"),
        ([("a", 0, huge), ("b", huge, 2)], {"a": _tensor_meta, "b": _tensor_meta}, 1,
         "shared-memory buffer byte_size mismatch"),
        ([("a", 0, 12)], {"a": _image_meta(10)}, 12, "image byte_size mismatch: metadata=10, media=12"),
    ]
    for buffers, values, size, text in cases:
        with pytest.raises(MessageCodecError) as caught:
            decode_shared_memory_payload(_packed(buffers, values, size))
        assert str(caught.value) == text


def test_packed_metadata_that_does_not_parse():
    buffer = MediaBuffer.from_bytes(b"\x00")
    for decode, text in [
        (decode_shared_memory_message, "invalid SharedMemoryMetadata protobuf"),
        (decode_shared_memory_payload, "invalid SharedMemoryPayloadMetadata protobuf"),
    ]:
        with pytest.raises(MessageCodecError) as caught:
            decode(EncodedSharedMemoryEnvelope(b"\x0a\x05\x08", buffer))
        assert str(caught.value) == text
        assert isinstance(caught.value.__cause__, DecodeError)
    with pytest.raises(MessageCodecError, match="^shared-memory envelope is missing its message$"):
        decode_shared_memory_message(EncodedSharedMemoryEnvelope(b"", buffer))
    with pytest.raises(MessageCodecError, match="^shared-memory envelope is missing its payload$"):
        decode_shared_memory_payload(EncodedSharedMemoryEnvelope(b"", buffer))


def test_range_values_read_their_own_bytes():
    envelope = _packed(
        [("a", 0, 6), ("b", 6, 10), ("t", 16, 4)],
        {"a": _image_meta(6), "b": _image_meta(10), "t": _tensor_meta},
        20,
    )
    decoded = decode_shared_memory_payload(envelope)
    assert decoded["a"].data.to_bytes() == bytes(range(6))
    assert decoded["b"].data.to_bytes() == bytes(range(6, 16))
    assert bytes(decoded["t"].data) == bytes(range(16, 20))
    assert decoded["t"].data.readonly


def _transport(size):
    calls = []
    content = bytes(range(size))

    def copy_to_bytes():
        calls.append(1)
        return content

    return MediaBuffer._from_transport(byte_size=size, copy_to_bytes=copy_to_bytes, owner="sample"), calls


def test_transport_buffer_is_copied_once_per_envelope():
    received, calls = _transport(16)
    envelope = _packed([("s", 0, 8), ("t", 8, 8)], {"s": _tensor_meta, "t": _tensor_meta}, 16)
    decoded = decode_shared_memory_payload(EncodedSharedMemoryEnvelope(envelope.metadata, received))
    assert len(calls) == 1
    assert bytes(decoded["s"].data) == bytes(range(8))
    assert bytes(decoded["t"].data) == bytes(range(8, 16))

    received, calls = _transport(16)
    envelope = _packed([("a", 0, 6), ("b", 6, 10)], {"a": _image_meta(6), "b": _image_meta(10)}, 16)
    decoded = decode_shared_memory_payload(EncodedSharedMemoryEnvelope(envelope.metadata, received))
    assert calls == []
    assert decoded["a"].data.to_bytes() == bytes(range(6))
    assert decoded["b"].data.to_bytes() == bytes(range(6, 16))
    assert len(calls) == 1
    assert decoded["a"].data._owner == "sample"


@pytest.mark.parametrize(
    "value, text",
    [
        (lambda: _image(width=True), "image width must be a positive integer"),
        (lambda: _image(height=False), "image height must be a positive integer"),
        (lambda: _audio(frame_count=True), "audio frame_count must be a non-negative integer"),
        (lambda: _audio(sample_rate=True), "audio sample_rate must be a positive integer"),
    ],
)
def test_a_boolean_is_never_a_wire_integer(value, text):
    for encode in ENCODERS:
        with pytest.raises(MessageCodecError, match=f"^{text}$"):
            encode({"ok": 1, "v": value()})


def test_a_boolean_tensor_dimension_is_the_runtimes_refusal():
    for encode in ENCODERS:
        with pytest.raises(TypeError, match="Expected an int, got a boolean"):
            encode({"v": _tensor(shape=(True,))})


@pytest.mark.parametrize(
    "header, error, text",
    [
        ({"timestamp_ns": 0, "sequence": -1}, ValueError, "Value out of range: -1"),
        ({"timestamp_ns": 2**63, "sequence": 0}, ValueError, "Value out of range: 9223372036854775808"),
        ({"timestamp_ns": 0, "sequence": 2**64}, ValueError, "Value out of range: 18446744073709551616"),
        ({"timestamp_ns": True, "sequence": 0}, TypeError, "Expected an int, got a boolean"),
    ],
)
def test_message_header_is_refused_before_any_value(header, error, text):
    for encode in (encode_message, encode_shared_memory_message):
        with pytest.raises(error) as caught:
            encode(Message(payload={"v": object()}, **header))
        assert text in str(caught.value)
        assert not isinstance(caught.value, MessageCodecError)
    assert decode_message(encode_message(Message(timestamp_ns=-5, sequence=2**64 - 1, payload={}))).sequence == 2**64 - 1
