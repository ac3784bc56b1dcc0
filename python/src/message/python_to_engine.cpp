// Python values to the engine's: scalars and text, the records' engine forms (cached once they can no
// longer change), payload maps with the cache of their field names, messages and media buffers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "message/internal.hpp"
#include "vorn/error.hpp"

namespace vorn::py::message_binding {
namespace {

// ---- engine forms of records ----

// The bytes of a tensor's data object: shared when read-only and contiguous (`stable`), else copied.
bool tensor_bytes(PyObject* data, ByteView& out, bool& stable) {
  if (!PyObject_CheckBuffer(data)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(data, &view, PyBUF_FULL_RO) < 0) {
    PyErr_Clear();
    return false;
  }
  if (view.readonly && PyBuffer_IsContiguous(&view, 'C')) {
    const auto* start = static_cast<const std::byte*>(view.buf);
    const auto size = static_cast<std::size_t>(view.len);
    out = ByteView{start, size, Owner(storage_of(data, &view))};
    stable = true;
    return true;
  }
  // Storage that its owner may still write (or that is strided) is copied now, so that the engine
  // sends the bytes of the moment of conversion.
  std::string bytes(static_cast<std::size_t>(view.len), '\0');
  const int copied = PyBuffer_ToContiguous(bytes.data(), &view, view.len, 'C');
  PyBuffer_Release(&view);
  if (copied < 0) {
    PyErr_Clear();
    return false;
  }
  out = own_bytes(std::move(bytes));
  stable = false;
  return true;
}

bool integer_of(PyObject* object, std::int64_t& out) { return int64_of(object, out); }
bool integer_of(PyObject* object, std::uint64_t& out) { return uint64_of(object, out); }

// The dimensions of a tuple or list shape, each an integer of Dim's range; false otherwise. A list is
// read from a snapshot: converting an item may run code that changes the list.
template <class Dim>
bool dimensions_of(PyObject* shape, std::vector<Dim>& out) {
  if (!PyTuple_Check(shape) && !PyList_Check(shape)) return false;
  pyb::object dims = PyTuple_Check(shape) ? borrow(shape) : steal(PyList_AsTuple(shape));
  const Py_ssize_t rank = PyTuple_GET_SIZE(dims.ptr());
  out.resize(static_cast<std::size_t>(rank));
  for (Py_ssize_t i = 0; i < rank; ++i)
    if (!integer_of(PyTuple_GET_ITEM(dims.ptr(), i), out[static_cast<std::size_t>(i)])) return false;
  return true;
}

TensorPtr tensor_engine(Record* r) {
  if (r->engine.get()) return std::static_pointer_cast<const TensorValue>(r->engine.get());
  if (!complete(r)) return nullptr;
  TensorValue value;
  if (!utf8_of(r->fields[0], value.dtype)) return nullptr;
  PyObject* shape = r->fields[1];
  if (!dimensions_of(shape, value.shape)) return nullptr;
  bool stable = false;
  if (!tensor_bytes(r->fields[2], value.data, stable)) return nullptr;
  auto engine = make_linked<TensorValue>(cell_of(r->cell, reinterpret_cast<PyObject*>(r)), std::move(value));
  if (stable && PyTuple_Check(shape)) r->engine.get() = engine;  // a list shape may still change
  return engine;
}

MediaBufferPtr media_of_field(PyObject* data) {
  if (!is_buffer(data) || !buffer_usable(as_buffer(data))) return nullptr;
  return buffer_engine(as_buffer(data));
}

ImagePtr image_engine(Record* r) {
  if (r->engine.get()) return std::static_pointer_cast<const ImageValue>(r->engine.get());
  if (!complete(r)) return nullptr;
  ImageValue value;
  if (!utf8_of(r->fields[0], value.encoding) || !int64_of(r->fields[1], value.width) ||
      !int64_of(r->fields[2], value.height) || !(value.data = media_of_field(r->fields[3])))
    return nullptr;
  auto engine = make_linked<ImageValue>(cell_of(r->cell, reinterpret_cast<PyObject*>(r)), std::move(value));
  r->engine.get() = engine;
  return engine;
}

AudioPtr audio_engine(Record* r) {
  if (r->engine.get()) return std::static_pointer_cast<const AudioValue>(r->engine.get());
  if (!complete(r)) return nullptr;
  AudioValue value;
  if (!utf8_of(r->fields[0], value.encoding) || !int64_of(r->fields[1], value.sample_rate) ||
      !int64_of(r->fields[2], value.channels) || !uint64_of(r->fields[3], value.frame_count) ||
      !(value.data = media_of_field(r->fields[4])))
    return nullptr;
  auto engine = make_linked<AudioValue>(cell_of(r->cell, reinterpret_cast<PyObject*>(r)), std::move(value));
  r->engine.get() = engine;
  return engine;
}

// The dtype and shape of a tensor that the engine cannot hold only because a dimension is negative,
// so that payload checks still see its shape; nullptr when anything else keeps it from the engine.
std::shared_ptr<const SignedTensorShape> signed_tensor(Record* r) {
  if (!complete(r)) return nullptr;
  SignedTensorShape out;
  if (!utf8_of(r->fields[0], out.dtype) || !dimensions_of(r->fields[1], out.shape)) return nullptr;
  const bool negative = std::any_of(out.shape.begin(), out.shape.end(), [](std::int64_t dim) { return dim < 0; });
  ByteView data;
  bool stable = false;
  if (!negative || !tensor_bytes(r->fields[2], data, stable)) return nullptr;
  return std::make_shared<const SignedTensorShape>(std::move(out));
}

// Whether an audio value is kept from the engine only by a negative frame count.
bool negative_frames_audio(Record* r) {
  if (!complete(r)) return false;
  std::string encoding;
  std::int64_t sample_rate = 0, channels = 0, frame_count = 0;
  return utf8_of(r->fields[0], encoding) && int64_of(r->fields[1], sample_rate) &&
         int64_of(r->fields[2], channels) && int64_of(r->fields[3], frame_count) && frame_count < 0 &&
         media_of_field(r->fields[4]) != nullptr;
}

// ---- message records ----

std::int64_t signed_field(PyObject* value, const char* name) {
  if (!PyLong_Check(value) && !PyIndex_Check(value)) throw pyb::type_error(std::string(name) + " must be an integer");
  std::int64_t out = 0;
  if (!int64_of(value, out)) throw pyb::value_error(std::string(name) + " must fit in a signed 64-bit integer");
  return out;
}

std::uint64_t unsigned_field(PyObject* value, const char* name) {
  if (!PyLong_Check(value) && !PyIndex_Check(value)) throw pyb::type_error(std::string(name) + " must be an integer");
  pyb::object index = PyLong_CheckExact(value) ? borrow(value) : steal(PyNumber_Index(value));
  const unsigned long long out = PyLong_AsUnsignedLongLong(index.ptr());
  if (out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    throw pyb::value_error(std::string(name) + " must fit in an unsigned 64-bit integer");
  }
  return out;
}

Record* message_record(PyObject* message, RecordKind kind) {
  if (!is_record(message, kind)) throw pyb::type_error(std::string("expected a ") + record_classes[kind].name);
  Record* r = as_record(message);
  for (int i = 0; i < record_classes[kind].count; ++i)
    if (r->fields[i] == nullptr) throw pyb::type_error(std::string("expected a ") + record_classes[kind].name);
  return r;
}

// ---- payload field names ----

void name_of(PyObject* key, std::string& out) {
  if (!PyUnicode_Check(key)) throw pyb::type_error("payload field names must be strings");
  if (utf8_of(key, out)) return;
  // Lone surrogates: kept byte for byte, so that the name comes back as it was.
  pyb::object encoded = steal(PyUnicode_AsEncodedString(key, "utf-8", "surrogatepass"));
  out.assign(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

// The engine names of recently sent field names, by the address of their str: the same interned
// names come with every message of a stream, so each is read once. A slot keeps a reference to its
// str, so that address cannot be taken by another object while the slot names it. Only exact str
// keys are cached (no code of a subclass runs on a later hit or release). Only touched under the GIL.
// Small objects lie at addresses that share their low bits, and at the same offsets of different
// pools, so the address is mixed before it picks a set, and each set holds two names: a stream's
// names then rarely evict one another on every message.
struct NameSlot {
  PyObject* key = nullptr;
  std::string name;
};
struct NameSet {
  NameSlot slots[2];
  unsigned char older = 0;  // the slot a miss replaces
};
constexpr unsigned kNameSetBits = 8;

const std::string& cached_name(PyObject* key) {
  static auto* sets = new NameSet[std::size_t{1} << kNameSetBits];  // outlives finalisation
  const auto mixed = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key)) * 0x9E3779B97F4A7C15ull;
  NameSet& set = sets[mixed >> (64 - kNameSetBits)];
  for (unsigned char i = 0; i < 2; ++i) {
    if (set.slots[i].key == key) {
      set.older = static_cast<unsigned char>(1 - i);
      return set.slots[i].name;
    }
  }
  std::string name;
  name_of(key, name);
  NameSlot& slot = set.slots[set.older];
  set.older = static_cast<unsigned char>(1 - set.older);
  Py_INCREF(key);
  PyObject* old = std::exchange(slot.key, key);
  slot.name = std::move(name);
  Py_XDECREF(old);  // a plain str: its release runs no Python code
  return slot.name;
}

// A plain scalar or text, whose conversion runs no Python code (nothing can change the payload map
// meanwhile or release its items).
bool inert(PyObject* value) {
  return PyLong_CheckExact(value) || PyFloat_CheckExact(value) || PyBool_Check(value) || PyUnicode_CheckExact(value);
}

}  // namespace
}  // namespace vorn::py::message_binding

namespace vorn::py {

using namespace message_binding;

ForeignValue foreign_value(pyb::handle object, bool is_integer) {
  return ForeignValue{Owner(storage_of(object.ptr())), is_integer};
}

Value value_from_python(pyb::handle value) {
  PyObject* o = value.ptr();
  if (PyBool_Check(o)) return o == Py_True;
  if (PyLong_Check(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0) return foreign_value(value, true);
    return std::int64_t{v};
  }
  if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
  if (PyUnicode_Check(o)) {
    std::string text;
    if (utf8_of(o, text)) return text;
    return foreign_value(value);  // lone surrogates: only the host can carry it
  }
  PyTypeObject* type = Py_TYPE(o);
  if (type == record_classes[kTensor].type || PyType_IsSubtype(type, record_classes[kTensor].type)) {
    if (auto tensor = tensor_engine(as_record(o))) return tensor;
    ForeignValue foreign = foreign_value(value);
    foreign.tensor = signed_tensor(as_record(o));
    return foreign;
  } else if (type == record_classes[kImage].type || PyType_IsSubtype(type, record_classes[kImage].type)) {
    if (auto image = image_engine(as_record(o))) return image;
  } else if (type == record_classes[kAudio].type || PyType_IsSubtype(type, record_classes[kAudio].type)) {
    if (auto audio = audio_engine(as_record(o))) return audio;
    ForeignValue foreign = foreign_value(value);
    foreign.is_audio = negative_frames_audio(as_record(o));
    return foreign;
  }
  return foreign_value(value);
}

PayloadPtr payload_from_python(pyb::handle payload) {
  PyObject* d = payload.ptr();
  std::vector<Payload::Entry> entries;
  if (PyDict_Check(d)) {
    entries.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(d)));
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d, &pos, &key, &value)) {
      if (PyUnicode_CheckExact(key) && inert(value)) {  // nothing to hold: no Python code runs
        entries.emplace_back(cached_name(key), value_from_python(value));
        continue;
      }
      pyb::object k = borrow(key);  // held: converting a value may run Python code that changes the dict
      pyb::object v = borrow(value);
      std::string name;
      name_of(key, name);
      entries.emplace_back(std::move(name), value_from_python(v));
    }
    std::shared_ptr<const Payload> block(static_cast<const Payload*>(nullptr), PayloadLink{Payload(std::move(entries))});
    auto* link = std::get_deleter<PayloadLink>(block);
    link->map = Py_NewRef(d);
    return PayloadPtr(std::move(block), &link->payload);
  } else {
    PyObject* items = PyMapping_Items(d);
    if (items == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_TypeError))
        throw pyb::error_already_set();
      PyErr_Clear();
      throw vorn::TypeError("payload must be a mapping");
    }
    pyb::object list = steal(items);
    for (pyb::handle item : list) {
      if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) throw vorn::TypeError("payload must be a mapping");
      std::string name;
      name_of(PyTuple_GET_ITEM(item.ptr(), 0), name);
      entries.emplace_back(std::move(name), value_from_python(PyTuple_GET_ITEM(item.ptr(), 1)));
    }
  }
  return std::make_shared<const Payload>(std::move(entries));
}

Message message_from_python(pyb::handle message) {
  Record* r = message_record(message.ptr(), kMessage);
  return Message{signed_field(r->fields[0], "timestamp_ns"), unsigned_field(r->fields[1], "sequence"),
                 payload_from_python(r->fields[2])};
}

ReceivedMessage received_message_from_python(pyb::handle message) {
  Record* r = message_record(message.ptr(), kReceived);
  return ReceivedMessage{signed_field(r->fields[0], "timestamp_ns"), unsigned_field(r->fields[1], "sequence"),
                         payload_from_python(r->fields[2]), signed_field(r->fields[3], "received_at_ns")};
}

}  // namespace vorn::py
