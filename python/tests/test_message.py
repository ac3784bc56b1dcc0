import array
import copy
import dataclasses
import enum
import gc
import subprocess
import sys
import threading
import types
import typing

import numpy as np
import pytest

import vorn_node
from vorn_node import message as m
from vorn_node._vorn import _test_hooks as hooks
from vorn_node.message import (
    AudioValue,
    ImageValue,
    MediaBuffer,
    Message,
    ReceivedMessage,
    TensorValue,
)

SIZE_ERROR = "media buffer byte_size must be a non-negative integer"
UNSUPPORTED = " is not a supported raw image encoding; use to_bytes() for encoded images"


class Recorder:
    """A writable destination that records every assignment."""

    def __init__(self, size=None):
        self.calls = []
        self.size = size

    def __len__(self):
        if self.size is None:
            raise TypeError("no length")
        return self.size

    def __setitem__(self, key, value):
        self.calls.append((key, bytes(value), value))


class NoLength:
    def __init__(self):
        self.calls = []

    def __setitem__(self, key, value):
        self.calls.append((key, bytes(value)))


def storage_buffer(content=b"abc", *, byte_size=None, write=None):
    calls = []

    def copy_into(destination):
        calls.append(destination)
        if write is None:
            destination[:] = content
        else:
            write(destination)

    buffer = MediaBuffer._from_storage(
        byte_size=len(content) if byte_size is None else byte_size,
        copy_to_bytes=lambda: content,
        copy_into=copy_into,
        owner="owner",
    )
    return buffer, calls


def transport_buffer(content=b"abc", *, byte_size=None):
    return MediaBuffer._from_transport(
        byte_size=len(content) if byte_size is None else byte_size,
        copy_to_bytes=lambda: content,
        owner="lease",
    )


def engine_buffer(content=b"abc", contiguous=True):
    image = ImageValue.from_bytes(content or b"x", encoding="jpeg", width=1, height=1)
    if not content:
        image = ImageValue("jpeg", 1, 1, MediaBuffer.from_bytes(b""))
    return hooks.rebuilt_payload({"i": image}, contiguous)["i"].data


# One buffer holding b"abc" of every kind the kit builds.
BUFFER_KINDS = {
    "view": lambda: MediaBuffer(memoryview(b"abc")),
    "strided_view": lambda: MediaBuffer(memoryview(b"aXbXcX")[::2]),
    "bytes": lambda: MediaBuffer.from_bytes(b"abc"),
    "bytearray": lambda: MediaBuffer.from_bytes(bytearray(b"abc")),
    "storage": lambda: storage_buffer()[0],
    "transport": lambda: transport_buffer(),
    "engine": lambda: engine_buffer(),
    "engine_copy_only": lambda: engine_buffer(contiguous=False),
}


# ---- MediaBuffer ----


def test_view_buffer_shares_the_view_and_copies_on_every_call():
    view = memoryview(b"abc")
    buffer = MediaBuffer(view)
    assert buffer.byte_size == 3 and buffer._byte_size == 3
    first, second = buffer.to_bytes(), buffer.to_bytes()
    assert first == second == b"abc" and first is not second
    assert buffer._owner is view
    assert MediaBuffer(data=view).byte_size == 3


def test_read_only_view_over_changing_storage_shows_the_changes():
    storage = bytearray(b"abc")
    with pytest.raises(ValueError, match="^media buffer requires read-only storage$"):
        MediaBuffer(memoryview(storage))
    buffer = MediaBuffer(memoryview(storage).toreadonly())
    storage[0] = ord("z")
    assert buffer.to_bytes() == b"zbc"
    assert hooks.engine_copy(buffer) == b"zbc"


@pytest.mark.parametrize("data", [b"abc", bytearray(b"abc"), "abc", None, array.array("b", b"abc")])
def test_constructor_takes_only_memoryviews(data):
    with pytest.raises(TypeError, match="^media buffer storage must be a memoryview$"):
        MediaBuffer(data)


def test_byte_size_counts_bytes_not_items():
    buffer = MediaBuffer(memoryview(array.array("i", [1, 2, 3])).toreadonly())
    assert buffer.byte_size == 12
    destination = Recorder()
    buffer._copy_into(destination)
    assert [(key, len(value)) for key, value, _ in destination.calls] == [(slice(None), 12)]


def test_empty_byte_string():
    data = b""
    buffer = MediaBuffer.from_bytes(data)
    assert buffer.byte_size == 0 and buffer.to_bytes() == b""
    destination = Recorder()
    buffer._copy_into(destination)
    assert destination.calls == [(slice(None), b"", b"")]
    assert hooks.engine_copy(buffer) == b""


def test_from_bytes_assigns_the_shared_byte_string_itself():
    data = b"shared bytes"
    buffer = MediaBuffer.from_bytes(data)
    assert buffer._owner is data
    destination = Recorder(len(data))
    buffer._copy_into(destination)
    assert len(destination.calls) == 1 and destination.calls[0][2] is data


@pytest.mark.parametrize("byte_size", [True, False, -1, -(2**70), 1.0, "3", None])
def test_from_storage_refuses_sizes(byte_size):
    for build in (
        lambda: MediaBuffer._from_storage(
            byte_size=byte_size, copy_to_bytes=bytes, copy_into=print, owner=None
        ),
        lambda: MediaBuffer._from_transport(byte_size=byte_size, copy_to_bytes=bytes, owner=None),
    ):
        with pytest.raises(ValueError, match=f"^{SIZE_ERROR}$"):
            build()


def test_from_storage_keeps_what_it_is_given():
    routine, owner = (lambda: b""), object()
    buffer = MediaBuffer._from_storage(byte_size=0, copy_to_bytes=routine, copy_into=print, owner=owner)
    assert buffer.byte_size == 0 and buffer._owner is owner
    huge = MediaBuffer._from_transport(byte_size=2**70, copy_to_bytes=routine, owner=None)
    assert huge.byte_size == 2**70
    assert repr(huge) == f"MediaBuffer(_byte_size={2**70})"
    with pytest.raises(TypeError, match="positional"):
        MediaBuffer._from_transport(0, routine, None)


def test_buffers_compare_and_hash_by_identity():
    data = b"abc"
    a, b = MediaBuffer.from_bytes(data), MediaBuffer.from_bytes(data)
    assert a == a and a != b and len({a, b, a}) == 2
    assert hash(a) == hash(a) and hash(a) != hash(b)


def test_buffer_text_form_immutability_and_no_buffer_interface():
    buffer = MediaBuffer.from_bytes(b"abc")
    assert repr(buffer) == "MediaBuffer(_byte_size=3)"
    for name in ("_byte_size", "byte_size", "_owner", "anything"):
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(buffer, name, 1)
        with pytest.raises(AttributeError):
            delattr(buffer, name)
    assert buffer.to_bytes() == b"abc"
    with pytest.raises(TypeError):
        memoryview(buffer)
    with pytest.raises(TypeError):
        bytes(buffer)
    assert MediaBuffer.__doc__.startswith("Immutable logical media owner with an explicit copy boundary.")
    assert MediaBuffer.to_bytes.__doc__ == "Copy the media contents into an owned ``bytes`` value."
    assert MediaBuffer._copy_into.__doc__ == "Copy directly into transport-owned writable storage."
    assert MediaBuffer._from_transport.__doc__ == "Build a buffer whose transport lease is retained by ``owner``."
    assert MediaBuffer._from_storage.__doc__ == "Build a buffer from validated immutable storage operations."


@pytest.mark.parametrize("kind", list(BUFFER_KINDS))
def test_every_kind_copies_out_and_into(kind):
    buffer = BUFFER_KINDS[kind]()
    assert buffer.byte_size == 3
    assert buffer.to_bytes() == b"abc"
    assert hooks.engine_copy(buffer) == b"abc"
    for destination in (bytearray(3), memoryview(bytearray(3))):
        buffer._copy_into(destination)
        assert bytes(destination) == b"abc"
    window = bytearray(b"-----")
    buffer._copy_into(memoryview(window)[1:4])
    assert window == b"-abc-"
    recorder = NoLength()
    buffer._copy_into(recorder)
    assert recorder.calls == [(slice(None), b"abc")]


@pytest.mark.parametrize("kind", list(BUFFER_KINDS))
@pytest.mark.parametrize("size", [0, 2, 4])
def test_copy_into_a_wrong_sized_destination_writes_nothing(kind, size):
    buffer = BUFFER_KINDS[kind]()
    destination = bytearray(b"-" * size)
    recorder = Recorder(size)
    text = f"^media buffer destination size {size} does not match byte_size 3$"
    for target in (destination, recorder):
        with pytest.raises(ValueError, match=text):
            buffer._copy_into(target)
    assert destination == b"-" * size and recorder.calls == []


def test_copy_into_a_wrong_sized_destination_never_calls_the_routine():
    buffer, calls = storage_buffer()
    with pytest.raises(ValueError):
        buffer._copy_into(bytearray(4))
    assert calls == []
    buffer._copy_into(bytearray(3))
    assert len(calls) == 1


@pytest.mark.parametrize(
    "returned, error, text",
    [
        (b"ab", ValueError, "media buffer copy returned 2 bytes, expected 3"),
        (b"abcd", ValueError, "media buffer copy returned 4 bytes, expected 3"),
        (bytearray(b"abc"), TypeError, "media buffer copy must return bytes"),
        (None, TypeError, "media buffer copy must return bytes"),
    ],
)
def test_copies_of_the_wrong_size_are_refused(returned, error, text):
    buffer = MediaBuffer._from_transport(byte_size=3, copy_to_bytes=lambda: returned, owner=None)
    destination = bytearray(b"---")
    for attempt in (buffer.to_bytes, lambda: buffer._copy_into(destination), lambda: hooks.engine_copy(buffer)):
        with pytest.raises(error, match=f"^{text}$"):
            attempt()
    assert destination == b"---"


@pytest.mark.parametrize(
    "write, text",
    [
        (lambda d: d.__setitem__(slice(0, 2), b"ab"), "media buffer copy wrote 2 bytes, expected 3"),
        (lambda d: None, "media buffer copy wrote 0 bytes, expected 3"),
        (lambda d: d.__setitem__(slice(None), b"abcd"), "media buffer write of 4 bytes does not fit a slice of 3 bytes"),
        (lambda d: d.__setitem__(slice(None), b"ab"), "media buffer write of 2 bytes does not fit a slice of 3 bytes"),
        (lambda d: d.__setitem__(slice(5, 9), b"ab"), "media buffer write of 2 bytes does not fit a slice of 0 bytes"),
    ],
)
def test_engine_copy_through_a_python_routine_is_checked(write, text):
    buffer, _ = storage_buffer(write=write)
    with pytest.raises(ValueError, match=f"^{text}$"):
        hooks.engine_copy(buffer)


def test_engine_copy_through_a_python_routine_writes_windows_and_closes_them():
    kept = []

    def write(destination):
        kept.append(destination)
        assert len(destination) == 6
        destination[3:] = b"def"
        destination[0:3:2] = b"ac"
        destination[1:2] = b"b"
        with pytest.raises(TypeError, match="indices must be slices"):
            destination[0] = 1

    buffer, _ = storage_buffer(b"abcdef", write=write)
    assert hooks.engine_copy(buffer) == b"abcdef"
    with pytest.raises(ValueError, match="no longer writable"):
        kept[0][:] = b"zzzzzz"


def test_engine_copy_passes_the_routines_own_exception_through():
    class Failure(Exception):
        pass

    raised = Failure("storage gone")

    def fail(destination):
        raise raised

    buffer, _ = storage_buffer(write=fail)
    with pytest.raises(Failure) as caught:
        hooks.engine_copy(buffer)
    assert caught.value is raised
    with pytest.raises(Failure):
        buffer._copy_into(bytearray(3))


def test_engine_made_buffers_keep_their_storage_and_owner():
    buffer = engine_buffer(b"abc", contiguous=False)
    owner = buffer._owner
    assert owner is buffer._owner
    gc.collect()
    assert buffer.to_bytes() == b"abc"
    again = hooks.roundtrip_payload({"b": ImageValue("raw", 1, 1, buffer)})["b"].data
    assert again is buffer


def test_huge_buffers_cross_the_engine_as_foreign_values():
    huge = MediaBuffer._from_transport(byte_size=2**70, copy_to_bytes=bytes, owner=None)
    image = ImageValue("jpeg", 1, 1, huge)
    assert hooks.roundtrip_payload({"i": image})["i"] is image
    with pytest.raises(ValueError, match="^media buffer byte_size is out of range$"):
        hooks.engine_copy(huge)
    with pytest.raises(ValueError, match="does not match byte_size"):
        huge._copy_into(bytearray(3))


# ---- records ----

RECORDS = [
    (TensorValue, ("dtype", "shape", "data")),
    (ImageValue, ("encoding", "width", "height", "data")),
    (AudioValue, ("encoding", "sample_rate", "channels", "frame_count", "data")),
    (Message, ("timestamp_ns", "sequence", "payload")),
    (ReceivedMessage, ("timestamp_ns", "sequence", "payload", "received_at_ns")),
]


@pytest.mark.parametrize("cls, fields", RECORDS, ids=[c.__name__ for c, _ in RECORDS])
def test_records_are_plain_immutable_records(cls, fields):
    values = [object() for _ in fields]
    by_position = cls(*values)
    by_keyword = cls(**dict(zip(fields, values)))
    assert cls.__bases__ == (object,) and cls.__module__ == "vorn_node.message"
    assert all(getattr(by_position, f) is v for f, v in zip(fields, values))
    assert by_position == by_keyword and not (by_position != by_keyword)
    assert by_position != cls(*values[:-1], object())
    assert hash(by_position) == hash(tuple(values))
    assert repr(by_position) == f"{cls.__name__}(" + ", ".join(f"{f}={v!r}" for f, v in zip(fields, values)) + ")"
    for name in (*fields, "other"):
        with pytest.raises(dataclasses.FrozenInstanceError, match=f"cannot assign to field '{name}'"):
            setattr(by_position, name, 1)
        with pytest.raises(dataclasses.FrozenInstanceError):
            delattr(by_position, name)
    assert getattr(by_position, fields[0]) is values[0]
    assert copy.copy(by_position) == by_position
    assert cls.__match_args__ == fields
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        cls(*values[:-1])
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        cls(*values, bogus=1)
    with pytest.raises(TypeError, match="multiple values"):
        cls(*values, **{fields[0]: 1})


def test_message_records_keep_their_payload_and_are_unrelated():
    payload = {"a": 1}
    message = Message(timestamp_ns=1, sequence=2, payload=payload)
    received = ReceivedMessage(1, 2, payload, 3)
    assert message.payload is payload
    assert message != ReceivedMessage(1, 2, payload, 3) and message != Message(1, 2, {"a": 2})
    assert not isinstance(message, ReceivedMessage) and not isinstance(received, Message)
    with pytest.raises(TypeError, match="unhashable"):
        hash(message)
    payload["self"] = message  # a cycle through the record: repr stays finite, the collector frees it
    assert "..." in repr(message)


def test_records_take_anything_and_tensor_data_is_the_very_view():
    view = memoryview(b"\x00" * 4)
    tensor = TensorValue("float32", (1,), view)
    assert tensor.data is view
    assert TensorValue(None, None, None).dtype is None
    assert ImageValue("", -1, "x", None).height == "x"


def test_subclasses_of_records_are_records():
    class Tagged(ImageValue):
        pass

    image = Tagged.from_bytes(b"abc", encoding="jpeg", width=1, height=1)
    assert type(image) is Tagged
    assert hooks.roundtrip_payload({"i": image})["i"] is image
    assert image != ImageValue("jpeg", 1, 1, image.data)
    image.note = "free"  # a subclass may add attributes of its own, not reassign fields
    with pytest.raises(dataclasses.FrozenInstanceError):
        image.width = 2

    class Stamped(TensorValue):
        def __init__(self, dtype, shape, data, stamp):
            super().__init__(dtype, shape, data)
            self.stamp = stamp

    stamped = Stamped("uint8", (1,), memoryview(b"x"), stamp=7)
    assert (stamped.dtype, stamped.stamp) == ("uint8", 7)
    with pytest.raises(dataclasses.FrozenInstanceError):
        stamped.__init__("int8", (1,), memoryview(b"y"), 8)
    assert stamped.dtype == "uint8"
    assert hooks.rebuilt_payload({"s": stamped})["s"] == TensorValue("uint8", (1,), memoryview(b"x"))


def test_value_and_payload_aliases():
    value = getattr(m.Value, "__value__", m.Value)
    assert typing.get_args(value) == (bool, int, float, str, TensorValue, ImageValue, AudioValue)
    payload = getattr(m.Payload, "__value__", m.Payload)
    assert typing.get_origin(payload) is dict and typing.get_args(payload)[0] is str
    for name in ("AudioValue", "ImageValue", "MediaBuffer", "Message", "ReceivedMessage", "TensorValue"):
        assert getattr(vorn_node, name) is getattr(m, name)
        assert name in vorn_node.__all__
    assert "Value" not in vorn_node.__all__ and "Payload" not in vorn_node.__all__
    assert m.__doc__ == "Logical message values, independent from their wire representation."


# ---- tensors and arrays ----

DTYPES = ["?", "i1", "<i2", ">i2", "<i4", ">i8", "u1", "<u2", ">u4", ">u8", "<f2", ">f4", "<f8", ">f8", "<c8", ">c16"]


@pytest.mark.parametrize("dtype", DTYPES)
def test_tensor_from_numpy_is_a_little_endian_snapshot(dtype):
    source = (np.arange(6) % 2).astype(dtype).reshape(2, 3)
    tensor = TensorValue.from_numpy(source)
    little = source.astype(source.dtype.newbyteorder("<"))
    assert tensor.dtype == source.dtype.name and tensor.shape == (2, 3)
    assert tensor.data.readonly and tensor.data.tobytes() == little.tobytes()
    back = tensor.to_numpy()
    assert back.flags.writeable and back.flags.owndata and back.dtype.byteorder in "=|<"
    np.testing.assert_array_equal(back, source)
    source[0, 0] = 1
    back[0, 1] = 1
    assert tensor.data.tobytes() == little.tobytes()


def test_big_endian_floats_are_swapped():
    source = np.array([[1.5, -2.0, 3.25], [0.0, 1e10, -7.0]], dtype=">f4")
    tensor = TensorValue.from_numpy(source)
    assert tensor.dtype == "float32" and tensor.shape == (2, 3) and len(tensor.data.tobytes()) == 24
    assert tensor.data.tobytes() == source.astype("<f4").tobytes()
    np.testing.assert_array_equal(tensor.to_numpy(), source)


@pytest.mark.parametrize(
    "source",
    [
        np.array(7, dtype="<i4"),
        np.arange(12, dtype=">i4").reshape(3, 4).T,
        np.arange(20, dtype="f8")[::3],
        np.asfortranarray(np.arange(6, dtype="u2").reshape(2, 3)),
        np.zeros((0, 3), dtype="f4"),
    ],
    ids=["0-d", "transposed", "strided", "fortran", "empty"],
)
def test_tensor_from_unusual_layouts(source):
    tensor = TensorValue.from_numpy(source)
    assert tensor.shape == source.shape
    assert tensor.data.tobytes() == np.ascontiguousarray(source, dtype=source.dtype.newbyteorder("<")).tobytes()
    back = tensor.to_numpy()
    assert back.shape == source.shape
    np.testing.assert_array_equal(back, source)


@pytest.mark.parametrize(
    "source, error, text",
    [
        (np.array(["a", "b"]), TypeError, "tensor arrays must have a boolean or numeric dtype"),
        (np.array([b"a"]), TypeError, "tensor arrays must have a boolean or numeric dtype"),
        (np.array(["2020-01-01"], dtype="datetime64[D]"), TypeError, "tensor arrays must have a boolean or numeric dtype"),
        (np.array([1], dtype="timedelta64[s]"), TypeError, "tensor arrays must have a boolean or numeric dtype"),
        (np.array([object()]), TypeError, "tensor arrays must have a boolean or numeric dtype"),
        (np.zeros(2, dtype=[("x", "f4")]), TypeError, "tensor arrays must have a boolean or numeric dtype"),
        ([1.0, 2.0], TypeError, "from_numpy expects a NumPy ndarray"),
        (memoryview(b"ab"), TypeError, "from_numpy expects a NumPy ndarray"),
    ],
)
def test_tensor_from_numpy_refusals(source, error, text):
    with pytest.raises(error, match=f"^{text}$"):
        TensorValue.from_numpy(source)


@pytest.mark.parametrize(
    "tensor, error, text",
    [
        (TensorValue("float32", (-1, 2), memoryview(b"")), ValueError, "^tensor dimensions must be non-negative$"),
        (TensorValue("object", (-1,), memoryview(b"")), TypeError, "^tensor arrays must have a boolean or numeric dtype$"),
        (TensorValue("datetime64[s]", (1,), memoryview(bytes(8))), TypeError, "^tensor arrays must have a boolean or numeric dtype$"),
        (TensorValue("float32", (-(2**70),), memoryview(b"")), ValueError, "^tensor dimensions must be non-negative$"),
        (TensorValue("no_such_type", (1,), memoryview(b"")), TypeError, None),
        (TensorValue("float32", (3,), memoryview(bytes(8))), ValueError, None),
        (TensorValue("float32", (1,), memoryview(bytes(3))), ValueError, None),
    ],
)
def test_tensor_to_numpy_refusals(tensor, error, text):
    with pytest.raises(error, match=text):
        tensor.to_numpy()


def test_tensor_dtype_text_with_byte_order_is_read_in_that_order():
    data = np.array([1, 2], dtype=">i4").tobytes()
    np.testing.assert_array_equal(TensorValue(">i4", (2,), memoryview(data)).to_numpy(), [1, 2])
    np.testing.assert_array_equal(TensorValue("int32", [2], memoryview(np.array([1, 2], "<i4").tobytes())).to_numpy(), [1, 2])


def test_tensor_to_numpy_never_aliases_engine_storage():
    tensor = hooks.rebuilt_payload({"t": TensorValue.from_numpy(np.arange(4, dtype="i2"))})["t"]
    assert tensor.data.readonly
    first = tensor.to_numpy()
    first[:] = 9
    np.testing.assert_array_equal(tensor.to_numpy(), [0, 1, 2, 3])


def test_tensor_over_writable_storage_crosses_with_the_bytes_of_the_moment():
    storage = bytearray(b"\x01\x02")
    tensor = TensorValue("uint8", (2,), memoryview(storage))
    first = hooks.rebuilt_payload({"t": tensor})["t"]
    storage[0] = 9
    second = hooks.rebuilt_payload({"t": tensor})["t"]
    assert first.data.tobytes() == b"\x01\x02" and second.data.tobytes() == b"\x09\x02"
    assert hooks.roundtrip_payload({"t": tensor})["t"] is tensor
    class Shrinking:
        def __index__(self):
            dims.clear()
            return 2

    dims = [Shrinking(), 1, 1]
    assert hooks.rebuilt_payload({"t": TensorValue("uint8", dims, memoryview(b"ab"))})["t"].shape == (2, 1, 1)
    strided = TensorValue("uint8", (2,), memoryview(b"aXbX")[::2])
    assert hooks.rebuilt_payload({"t": strided})["t"].data.tobytes() == b"ab"


# ---- images ----


@pytest.mark.parametrize(
    "encoding, shape",
    [("mono8", (480, 640)), ("rgb24", (480, 640, 3)), ("bgr24", (480, 640, 3)), ("yuyv", (480, 640, 2)), ("uyvy", (480, 640, 2))],
)
def test_raw_image_shapes(encoding, shape):
    assert m._raw_image_shape(encoding, 640, 480) == shape
    assert m._raw_image_shape(encoding=encoding, width=640, height=480) == shape


@pytest.mark.parametrize(
    "encoding, width, height, error, text",
    [
        ("yuyv", 641, 480, ValueError, "yuyv requires an even image width"),
        ("uyvy", 1, 1, ValueError, "uyvy requires an even image width"),
        ("yuyv", 2**70 + 1, 1, ValueError, "yuyv requires an even image width"),
        ("MONO8", 640, 480, ValueError, "'MONO8'" + UNSUPPORTED),
        ("jpeg", 640, 480, ValueError, "'jpeg'" + UNSUPPORTED),
        ("it's", 1, 1, ValueError, '"it\'s"' + UNSUPPORTED),
        ("caf\u00e9\n", 1, 1, ValueError, "'caf\u00e9\\n'" + UNSUPPORTED),
        ("\ud800", 1, 1, ValueError, "'\\ud800'" + UNSUPPORTED),
        (b"mono8", 1, 1, ValueError, "b'mono8'" + UNSUPPORTED),
        (None, 1, 1, ValueError, "None" + UNSUPPORTED),
        ("mono8", 0, 480, ValueError, "raw image dimensions must be positive"),
        ("jpeg", 0, 480, ValueError, "raw image dimensions must be positive"),
        ("mono8", 640, -1, ValueError, "raw image dimensions must be positive"),
        ("mono8", -(2**70), 1, ValueError, "raw image dimensions must be positive"),
        ("mono8", False, 1, ValueError, "raw image dimensions must be positive"),
        ("mono8", "640", 480, TypeError, "not supported between instances of 'str' and 'int'"),
        ("mono8", 640, None, TypeError, "not supported between instances of 'NoneType' and 'int'"),
    ],
)
def test_raw_image_shape_refusals(encoding, width, height, error, text):
    with pytest.raises(error) as caught:
        m._raw_image_shape(encoding, width, height)
    assert text in str(caught.value)
    if error is ValueError:
        assert str(caught.value) == text


def test_raw_image_shape_keeps_huge_even_dimensions():
    assert m._raw_image_shape("yuyv", 2**70, 3) == (3, 2**70, 2)


def test_image_from_bytes():
    data = b"\xff\xd8 any number of bytes"
    image = ImageValue.from_bytes(data, encoding="jpeg", width=640, height=480)
    assert (image.encoding, image.width, image.height) == ("jpeg", 640, 480)
    assert image.data._owner is data and image.to_bytes() == data and image.to_bytes() is not data
    assert image == image and image != ImageValue.from_bytes(data, encoding="jpeg", width=640, height=480)
    with pytest.raises(TypeError, match="^image data must be bytes$"):
        ImageValue.from_bytes(bytearray(data), encoding="jpeg", width=1, height=1)
    with pytest.raises(TypeError, match="^image data must be bytes$"):
        ImageValue.from_bytes(memoryview(data), encoding="jpeg", width=1, height=1)
    for encoding, width, height in [("", 1, 1), (None, 1, 1), ("jpeg", 0, 1), ("jpeg", 1, -1)]:
        with pytest.raises(ValueError, match="^image encoding and positive dimensions are required$"):
            ImageValue.from_bytes(data, encoding=encoding, width=width, height=height)
    with pytest.raises(TypeError, match="positional"):
        ImageValue.from_bytes(data, "jpeg", 1, 1)
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'height'"):
        ImageValue.from_bytes(data, encoding="jpeg", width=1)


@pytest.mark.parametrize(
    "encoding, shape",
    [("mono8", (4, 6)), ("rgb24", (4, 6, 3)), ("bgr24", (4, 6, 3)), ("yuyv", (4, 6, 2)), ("uyvy", (4, 6, 2))],
)
def test_image_arrays_round_trip(encoding, shape):
    pixels = np.arange(np.prod(shape), dtype=np.uint8).reshape(shape)
    image = ImageValue.from_numpy(pixels, encoding=encoding)
    assert (image.encoding, image.width, image.height) == (encoding, 6, 4)
    assert image.to_bytes() == pixels.tobytes()
    back = image.to_numpy()
    np.testing.assert_array_equal(back, pixels)
    assert back.flags.writeable and back.flags.owndata
    back[...] = 0
    assert image.to_bytes() == pixels.tobytes()


def test_image_from_numpy_keeps_encoding_and_reads_non_contiguous_arrays():
    pixels = np.arange(4 * 6 * 3, dtype=np.uint8).reshape(4, 6, 3)[:, ::-1]
    bgr = ImageValue.from_numpy(pixels, encoding="bgr24")
    rgb = ImageValue.from_numpy(pixels, encoding="rgb24")
    assert bgr.encoding == "bgr24" and rgb.encoding == "rgb24"
    assert bgr.to_bytes() == rgb.to_bytes() == np.ascontiguousarray(pixels).tobytes()


@pytest.mark.parametrize(
    "pixels, encoding, error, text",
    [
        (np.zeros((480, 640), np.uint8), "rgb24", ValueError, "rgb24 requires image shape (480, 640, 3), received (480, 640)"),
        (np.zeros((480, 640, 3), np.uint8), "mono8", ValueError, "mono8 requires image shape (480, 640), received (480, 640, 3)"),
        (np.zeros((480, 640, 3), np.uint8), "yuyv", ValueError, "yuyv requires image shape (480, 640, 2), received (480, 640, 3)"),
        (np.zeros((480, 641, 2), np.uint8), "yuyv", ValueError, "yuyv requires an even image width"),
        (np.zeros((480, 640, 3), np.uint16), "rgb24", TypeError, "raw image arrays must have dtype uint8"),
        (np.zeros((2, 2, 2, 2), np.uint8), "rgb24", ValueError, "raw image arrays must have two or three dimensions"),
        (np.zeros(4, np.uint8), "mono8", ValueError, "raw image arrays must have two or three dimensions"),
        (np.zeros((0, 4), np.uint8), "mono8", ValueError, "raw image dimensions must be positive"),
        (np.zeros((2, 2), np.uint8), "png", ValueError, "'png'" + UNSUPPORTED),
        ([[0, 0]], "mono8", TypeError, "from_numpy expects a NumPy ndarray"),
    ],
)
def test_image_from_numpy_refusals(pixels, encoding, error, text):
    with pytest.raises(error) as caught:
        ImageValue.from_numpy(pixels, encoding=encoding)
    assert str(caught.value) == text


def test_image_to_numpy_refusals():
    with pytest.raises(ValueError, match="^'jpeg'" + UNSUPPORTED.replace("(", r"\(").replace(")", r"\)") + "$"):
        ImageValue.from_bytes(b"x", encoding="jpeg", width=1, height=1).to_numpy()
    with pytest.raises(ValueError, match="^yuyv requires an even image width$"):
        ImageValue.from_bytes(b"xxxxxx", encoding="yuyv", width=3, height=1).to_numpy()
    with pytest.raises(ValueError):  # the array library's own error: bytes that do not fit
        ImageValue.from_bytes(b"xxx", encoding="mono8", width=2, height=2).to_numpy()


def test_image_to_numpy_reads_engine_storage():
    pixels = np.arange(24, dtype=np.uint8).reshape(2, 4, 3)
    for contiguous in (True, False):
        image = hooks.rebuilt_payload({"i": ImageValue.from_numpy(pixels, encoding="rgb24")}, contiguous)["i"]
        np.testing.assert_array_equal(image.to_numpy(), pixels)


def test_conversions_without_numpy():
    code = (
        "import sys; sys.modules['numpy'] = None\n"
        "from vorn_node.message import TensorValue, ImageValue\n"
        "import vorn_node.message as m\n"
        "for attempt in (lambda: TensorValue.from_numpy([1]), lambda: m._numpy(),\n"
        "                lambda: TensorValue('float32', (1,), memoryview(bytes(4))).to_numpy(),\n"
        "                lambda: ImageValue.from_numpy(None, encoding='mono8')):\n"
        "    try:\n"
        "        attempt()\n"
        "    except ImportError as error:\n"
        "        assert str(error) == \"NumPy support requires 'vorn-node[numpy]'\", error\n"
        "        assert isinstance(error.__cause__, ImportError)\n"
        "    else:\n"
        "        raise AssertionError('no import error')\n"
        "try:\n"
        "    ImageValue.from_bytes(b'x', encoding='jpeg', width=1, height=1).to_numpy()\n"
        "except ValueError as error:\n"
        "    assert 'not a supported raw image encoding' in str(error)\n"
        "else:\n"
        "    raise AssertionError('jpeg converted')\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_conversions_load_the_library_through_the_unit(monkeypatch):
    def missing():
        raise ImportError("NumPy support requires 'vorn-node[numpy]'")

    monkeypatch.setattr(m, "_numpy", missing)
    with pytest.raises(ImportError, match="vorn-node"):
        TensorValue.from_numpy(np.ones(1))
    with pytest.raises(ValueError, match="not a supported raw image encoding"):
        ImageValue.from_bytes(b"x", encoding="jpeg", width=1, height=1).to_numpy()
    monkeypatch.undo()
    assert m._numpy() is np


def test_importing_the_unit_does_not_import_numpy():
    code = "import sys, vorn_node.message\nassert 'numpy' not in sys.modules\n"
    subprocess.run([sys.executable, "-c", code], check=True)


# ---- crossing the engine ----


class Level(enum.IntEnum):
    HIGH = 3


@pytest.mark.parametrize(
    "value, same",
    [
        (True, True),
        (False, True),
        (0, False),
        (2**63 - 1, False),
        (-(2**63), False),
        (2**63, True),
        (-(2**63) - 1, True),
        (10**40, True),
        (1.5, False),
        (float("inf"), False),
        ("text \u00e9", False),
        ("lone \ud800", True),
        (b"bytes", True),
        (None, True),
        ([1, 2], True),
        (np.int64(3), True),
    ],
)
def test_values_round_trip(value, same):
    back = hooks.roundtrip_payload({"v": value})["v"]
    assert back == value and type(back) is type(value)
    if same:
        assert back is value


@pytest.mark.parametrize("edge", [0, 2**63 - 1, 2**63, 2**64 - 1])
def test_dimensions_and_frame_counts_cross_the_engine_in_their_unsigned_range(edge):
    tensor = TensorValue("uint8", (edge, 0), memoryview(b""))
    audio = AudioValue("pcm", 1, 1, edge, MediaBuffer.from_bytes(b"ab"))
    back = hooks.rebuilt_payload({"t": tensor, "a": audio})
    assert back["t"] == tensor and back["t"] is not tensor
    assert back["a"].frame_count == edge and back["a"] is not audio


@pytest.mark.parametrize("dimension", [-1, -(2**63), 2**64, 2**70])
def test_dimensions_outside_the_unsigned_range_stay_with_the_host(dimension):
    # The engine cannot hold these; they pass through unchanged, as the same objects.
    tensor = TensorValue("uint8", (1, dimension), memoryview(b""))
    audio = AudioValue("pcm", 1, 1, dimension, MediaBuffer.from_bytes(b""))
    back = hooks.rebuilt_payload({"t": tensor, "a": audio})
    assert back["t"] is tensor and back["a"] is audio


def test_subclasses_of_scalars_cross_by_value():
    back = hooks.roundtrip_payload({"level": Level.HIGH, "f": np.float64(2.5)})
    assert back["level"] == 3 and type(back["level"]) is int
    assert back["f"] == 2.5 and type(back["f"]) is float


def test_structured_values_come_back_as_the_same_objects():
    buffer = MediaBuffer.from_bytes(b"pcm")
    payload = {
        "t": TensorValue.from_numpy(np.ones(3, "f4")),
        "i": ImageValue.from_bytes(b"jpg", encoding="jpeg", width=1, height=1),
        "a": AudioValue("s16le", 16000, 1, 1, buffer),
        "odd": TensorValue("float32", (2.5,), memoryview(b"")),
        "foreign": ImageValue("jpeg", 2**70, 1, buffer),
    }
    back = hooks.roundtrip_payload(payload)
    assert back == payload and all(back[k] is payload[k] for k in payload) and back is not payload
    assert list(back) == list(payload)


def test_engine_made_values_are_wrapped_once():
    payload = {
        "t": TensorValue.from_numpy(np.arange(3, dtype="u1")),
        "i": ImageValue.from_bytes(b"jpg", encoding="jpeg", width=2, height=3),
        "a": AudioValue("s16le", 16000, 2, 1, MediaBuffer.from_bytes(b"pcm!")),
    }
    rebuilt = hooks.rebuilt_payload(payload)
    assert rebuilt["t"] == payload["t"]  # equal memoryview contents
    assert rebuilt["i"] != payload["i"] and rebuilt["i"].to_bytes() == b"jpg"
    assert (rebuilt["a"].encoding, rebuilt["a"].sample_rate, rebuilt["a"].data.to_bytes()) == ("s16le", 16000, b"pcm!")
    again = hooks.roundtrip_payload(rebuilt)
    assert all(again[k] is rebuilt[k] for k in rebuilt)
    assert again["i"].data is rebuilt["i"].data


def test_values_outlive_their_python_records():
    payload = hooks.rebuilt_payload({"i": ImageValue.from_bytes(b"abc", encoding="jpeg", width=1, height=1)}, False)
    data = payload["i"].data
    del payload
    gc.collect()
    assert data.to_bytes() == b"abc"


def test_payload_shapes():
    assert hooks.roundtrip_payload(types.MappingProxyType({"a": 1})) == {"a": 1}
    assert hooks.roundtrip_payload({"\ud800": 1}) == {"\ud800": 1}
    with pytest.raises(TypeError, match="^payload field names must be strings$"):
        hooks.roundtrip_payload({1: 1})
    for not_a_mapping in ([("a", 1)], "ab", None):
        with pytest.raises(TypeError, match="^payload must be a mapping$"):
            hooks.roundtrip_payload(not_a_mapping)


def test_field_names_are_read_afresh_for_every_new_str():
    # Names made at run time die between payloads, so a new str may take a dead one's address; and
    # more names than any cache holds go through, each with every kind of plain value.
    class Name(str):
        pass

    for round_ in range(3):
        for i in range(600):
            name = "".join(("n", str(i), "_", str(round_)))
            values = {name: i, name + "f": i / 2, name + "b": i % 2 == 0, name + "s": "\ud800" if i % 7 else name,
                      name + "big": 2**70 + i, Name(name + "sub"): -i}
            back = hooks.roundtrip_payload(values)
            assert back == values and [type(k) for k in back] == [str] * len(values)
            assert [type(v) for v in back.values()] == [type(v) for v in values.values()]
            del name, values, back


def test_payload_map_is_released_with_the_payload():
    payload = {"a": 1}
    before = sys.getrefcount(payload)
    for _ in range(100):
        hooks.roundtrip_message(Message(0, 0, payload))
    assert sys.getrefcount(payload) == before


def test_messages_round_trip():
    message = Message(-5, 2**64 - 1, {"a": 1})
    back = hooks.roundtrip_message(message)
    assert back == message and back is not message and type(back) is Message
    received = ReceivedMessage(1, 2, {"b": "x"}, 3)
    assert hooks.roundtrip_message(received) == received


@pytest.mark.parametrize(
    "message, error, text",
    [
        (Message(2**63, 0, {}), ValueError, "timestamp_ns must fit in a signed 64-bit integer"),
        (Message(0, -1, {}), ValueError, "sequence must fit in an unsigned 64-bit integer"),
        (Message(0, 2**64, {}), ValueError, "sequence must fit in an unsigned 64-bit integer"),
        (Message(1.0, 0, {}), TypeError, "timestamp_ns must be an integer"),
        (Message(0, 0, None), TypeError, "payload must be a mapping"),
        (ReceivedMessage(0, 0, {}, 2**64), ValueError, "received_at_ns must fit in a signed 64-bit integer"),
        ({"timestamp_ns": 0}, TypeError, "expected a Message"),
    ],
)
def test_messages_that_do_not_fit_the_engine(message, error, text):
    with pytest.raises(error, match=f"^{text}$"):
        hooks.roundtrip_message(message)


def test_engine_copies_from_many_threads():
    buffers = [BUFFER_KINDS[kind]() for kind in BUFFER_KINDS] * 4
    results = []

    def copy_all():
        results.append([hooks.engine_copy(b) for b in buffers for _ in range(50)])

    threads = [threading.Thread(target=copy_all) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(results) == 6 and all(r == [b"abc"] * len(r) for r in results)


def test_cycles_through_records_and_buffers_are_collected():
    class Owner:
        pass

    for _ in range(3):
        owner = Owner()
        buffer = MediaBuffer._from_transport(byte_size=1, copy_to_bytes=lambda o=owner: b"x", owner=owner)
        owner.image = ImageValue("raw", 1, 1, buffer)
        owner.payload = {"i": owner.image}
        owner.payload["self"] = Message(0, 0, owner.payload)
        hooks.roundtrip_payload(owner.payload)
    del owner, buffer
    assert gc.collect() > 0


def test_collecting_a_cycle_with_an_exported_memoryview_does_not_crash():
    # A tensor whose view is held by the engine ends up in a cycle (through a caught exception's frame);
    # collecting it must leave the view's storage intact until the engine lets go.
    import subprocess
    import sys

    code = (
        "import gc\n"
        "from vorn_node.message import TensorValue\n"
        "from vorn_node._vorn._test_hooks import roundtrip_payload as _roundtrip_payload\n"
        "def once():\n"
        "    t = TensorValue(dtype='uint8', shape=(2,), data=memoryview(b'ab'))\n"
        "    _roundtrip_payload({'v': t})\n"
        "    try:\n"
        "        raise ValueError('x')\n"
        "    except ValueError as e:\n"
        "        err = e\n"
        "    return err\n"
        "errs = [once() for _ in range(3)]\n"
        "del errs\n"
        "gc.collect()\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "BufferError" not in done.stderr
