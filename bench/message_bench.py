"""Cost of moving one payload across the Python boundary, next to a plain dict copy; and what the
message records cost per message, next to the records Python or pybind11 would give instead.

Run: PYTHONPATH=build/pkg .venv/bin/python bench/message_bench.py [--no-pybind11]

The round trip converts a payload to the engine's form and back, as a publish followed by an
in-process delivery does; values made by Python come back as the same objects, so the cost should
stay flat in the size of tensor and image bytes. The rebuilt case wraps engine-made values (what a
decoded message costs to hand to Python) and includes one copy of their bytes.

The record rows time what users do per message (build a record by position and by keyword, read its
fields, compare and hash it, pickle it, build values from bytes) for the native records and for the
alternatives: a frozen __slots__ class, a frozen dataclass with slots, the native record with its
binding and protocol written in Python (a subclass whose def __init__ hands on to the native store, and
__eq__, __hash__, __repr__, __reduce__, __setattr__ in Python) and a pybind11 class of object fields (compiled here into a temporary directory when a C++ compiler
and pybind11 are at hand). The native records pickle through vorn_node.message's own __reduce__.
"""

import dataclasses
import os
import operator
import pickle
import reprlib
import subprocess
import sys
import sysconfig
import tempfile
import timeit

import numpy as np

from vorn_node import message as m
from vorn_node.message import AudioValue, ImageValue, MediaBuffer, Message, ReceivedMessage, TensorValue

from vorn_node._vorn import _test_hooks as hooks  # built with the test hooks (the default build)


def per_call(call, seconds=0.3):
    number, elapsed = 1, 0.0
    while elapsed < seconds:
        number *= 2
        elapsed = timeit.timeit(call, number=number)
    # The best of a few runs: records cost tens of nanoseconds, where other load on the machine shows.
    best = min(timeit.repeat(call, number=number, repeat=3))
    return min(best, elapsed) / number * 1e6


class SlotsMessage:
    """The record protocol in plain Python: frozen fields in slots."""

    __slots__ = ("timestamp_ns", "sequence", "payload")
    __match_args__ = ("timestamp_ns", "sequence", "payload")

    def __init__(self, timestamp_ns, sequence, payload):
        set_field = object.__setattr__
        set_field(self, "timestamp_ns", timestamp_ns)
        set_field(self, "sequence", sequence)
        set_field(self, "payload", payload)

    def __setattr__(self, name, value):
        raise dataclasses.FrozenInstanceError(f"cannot assign to field {name!r}")

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return (self.timestamp_ns, self.sequence, self.payload) == (other.timestamp_ns, other.sequence, other.payload)

    def __hash__(self):
        return hash((self.timestamp_ns, self.sequence, self.payload))

    def __repr__(self):
        return f"{type(self).__qualname__}(timestamp_ns={self.timestamp_ns!r}, sequence={self.sequence!r}, payload={self.payload!r})"

    def __reduce__(self):
        return type(self), (self.timestamp_ns, self.sequence, self.payload)


@dataclasses.dataclass(frozen=True, slots=True)
class DataclassMessage:
    timestamp_ns: object
    sequence: object
    payload: object


_fields = operator.attrgetter(*Message.__match_args__)
_template = "{}(" + ", ".join(f"{name}={{!r}}" for name in Message.__match_args__) + ")"


class PythonProtocolMessage(Message):
    """The native record with the binding and the record protocol written in Python, as the public
    module could define them on the native storage."""

    def __init__(self, timestamp_ns, sequence, payload):
        Message.__init__(self, timestamp_ns, sequence, payload)

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return _fields(self) == _fields(other)

    def __hash__(self):
        return hash(_fields(self))

    @reprlib.recursive_repr()
    def __repr__(self):
        return _template.format(type(self).__qualname__, *_fields(self))

    def __reduce__(self):
        return type(self), _fields(self)

    def __setattr__(self, name, value):
        if name in Message.__match_args__:
            raise dataclasses.FrozenInstanceError(f"cannot assign to field {name!r}")
        self.__dict__[name] = value  # what a generic setattr of the native base would do


class NativeSubclass(Message):
    pass


PYBIND11_SOURCE = r"""
#include <pybind11/pybind11.h>
namespace py = pybind11;
struct Record { py::object timestamp_ns, sequence, payload; };
PYBIND11_MODULE(bench_records, m) {
  py::class_<Record>(m, "Message")
      .def(py::init<py::object, py::object, py::object>(), py::arg("timestamp_ns"), py::arg("sequence"),
           py::arg("payload"))
      .def_readonly("timestamp_ns", &Record::timestamp_ns)
      .def_readonly("sequence", &Record::sequence)
      .def_readonly("payload", &Record::payload)
      .def("__eq__", [](const Record& a, py::object b) -> py::object {
        if (!py::isinstance<Record>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        const Record& o = b.cast<const Record&>();
        return py::bool_(a.timestamp_ns.equal(o.timestamp_ns) && a.sequence.equal(o.sequence) &&
                         a.payload.equal(o.payload));
      })
      .def("__hash__", [](const Record& a) { return py::hash(py::make_tuple(a.timestamp_ns, a.sequence, a.payload)); })
      .def("__repr__", [](const Record& a) {
        return py::str("Message(timestamp_ns={!r}, sequence={!r}, payload={!r})").format(a.timestamp_ns, a.sequence,
                                                                                      a.payload);
      })
      .def("__reduce__", [](py::object self) {
        const Record& a = self.cast<const Record&>();
        return py::make_tuple(self.get_type(), py::make_tuple(a.timestamp_ns, a.sequence, a.payload));
      });
}
"""


def pybind11_records():
    """The pybind11 record class, or None when it cannot be built here."""
    try:
        import pybind11
    except ImportError:
        return None
    directory = tempfile.mkdtemp(prefix="vorn_bench_")
    source = os.path.join(directory, "bench_records.cpp")
    with open(source, "w") as out:
        out.write(PYBIND11_SOURCE)
    target = os.path.join(directory, "bench_records" + sysconfig.get_config_var("EXT_SUFFIX"))
    command = [os.environ.get("CXX", "c++"), "-O2", "-shared", "-fPIC", "-std=c++17", "-fvisibility=hidden",
               "-I", pybind11.get_include(), "-I", sysconfig.get_paths()["include"], source, "-o", target]
    if subprocess.run(command, capture_output=True).returncode != 0:
        return None
    sys.path.insert(0, directory)
    import bench_records

    return bench_records.Message


def record_rows(name, cls):
    payload = {"x": 1.5}
    a, b = cls(1, 2, payload), cls(1, 2, payload)
    hashable = cls(1, 2, "camera")
    return [
        (f"{name}: (1, 2, payload)", lambda: cls(1, 2, payload)),
        (f"{name}: keywords", lambda: cls(timestamp_ns=1, sequence=2, payload=payload)),
        (f"{name}: read 3 fields", lambda: (a.timestamp_ns, a.sequence, a.payload)),
        (f"{name}: ==", lambda: a == b),
        (f"{name}: hash", lambda: hash(hashable)),
        (f"{name}: repr", lambda: repr(a)),
        (f"{name}: pickle round trip", lambda: pickle.loads(pickle.dumps(a))),
    ]


def main():
    scalars = {"x": 1.5, "y": 2, "ok": True, "name": "camera"}
    media = dict(
        scalars,
        pose=TensorValue.from_numpy(np.ones((4, 4), "f8")),
        frame=ImageValue.from_bytes(bytes(640 * 480 * 3), encoding="rgb24", width=640, height=480),
    )
    rows = [
        ("dict copy of 6 fields (baseline)", lambda: dict(media)),
        ("round trip, 4 scalars", lambda: hooks.roundtrip_payload(scalars)),
        ("round trip, 4 scalars + tensor + 921 kB image", lambda: hooks.roundtrip_payload(media)),
        ("round trip of a Message", lambda: hooks.roundtrip_message(Message(1, 2, media))),
        ("rebuilt by the engine (copies the bytes)", lambda: hooks.rebuilt_payload(media)),
    ]

    # Per-message record operations.
    alternatives = [("Message", Message), ("__slots__ class", SlotsMessage), ("dataclass(frozen, slots)", DataclassMessage),
                    ("Python protocol on native", PythonProtocolMessage)]
    if "--no-pybind11" not in sys.argv and (pybind11_class := pybind11_records()) is not None:
        alternatives.append(("pybind11 class", pybind11_class))
    for name, cls in alternatives:
        rows += record_rows(name, cls)

    tagged, protocol = NativeSubclass(1, 2, scalars), PythonProtocolMessage(1, 2, scalars)
    rows += [
        ("Message subclass: set an attribute of its own", lambda: setattr(tagged, "note", 1)),
        ("Python protocol on native: set an attribute of its own", lambda: setattr(protocol, "note", 1)),
    ]

    view = memoryview(bytes(64))
    frame = bytes(640 * 480 * 3)
    buffer = MediaBuffer.from_bytes(frame)
    received = ReceivedMessage(1, 2, scalars, 3)
    rows += [
        ("ReceivedMessage(1, 2, payload, 3)", lambda: ReceivedMessage(1, 2, scalars, 3)),
        ("ReceivedMessage: read received_at_ns", lambda: received.received_at_ns),
        ("TensorValue(dtype, shape, data)", lambda: TensorValue("float32", (4, 4), view)),
        ("ImageValue(encoding, width, height, data)", lambda: ImageValue("rgb24", 640, 480, buffer)),
        ("AudioValue(5 fields)", lambda: AudioValue("pcm_s16le", 48000, 2, 1024, buffer)),
        ("MediaBuffer.from_bytes(bytes)", lambda: MediaBuffer.from_bytes(frame)),
        ("MediaBuffer(memoryview)", lambda: MediaBuffer(view)),
        ("ImageValue.from_bytes(..., encoding, width, height)",
         lambda: ImageValue.from_bytes(frame, encoding="rgb24", width=640, height=480)),
    ]
    for name, call in rows:
        print(f"{name:55s} {per_call(call):9.3f} us")


if __name__ == "__main__":
    main()
