// The record types of vorn_node.message (TensorValue, ImageValue, AudioValue, Message,
// ReceivedMessage): frozen native records of object fields, made from one table with a row per kind.
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>

#include "message/internal.hpp"
#include "vorn/error.hpp"

#if PY_VERSION_HEX >= 0x030C0000
// Builds five Python heap types that share one C struct and one set of slot functions, with the
// row in record_classes telling them apart. create_record_types has to run first, since it fills
// in the type pointers that the other functions compare with. A record is allocated with null
// fields, filled once by its __init__ or by build_record, and from then on refuses changes to its
// fields. Null fields mark a record that is not yet built or already cleared. The cached engine
// form lives beside the fields and is reported to the collector and released with them.
#define VORN_T_OBJECT_EX Py_T_OBJECT_EX
#define VORN_READONLY Py_READONLY
#else
#define VORN_T_OBJECT_EX T_OBJECT_EX
#define VORN_READONLY READONLY
#endif

namespace vorn::py::message_binding {
namespace {

// METH_CLASS passes the class the call was made on, so that from_numpy on a subclass can build
// that subclass. The type keeps pointers into these tables, which therefore need static storage.
PyMethodDef tensor_methods[] = {
    {"from_numpy", VORN_METHOD(tensor_from_numpy), METH_VARARGS | METH_KEYWORDS | METH_CLASS, nullptr},
    {"to_numpy", tensor_to_numpy, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef image_methods[] = {
    {"from_bytes", VORN_METHOD(image_from_bytes), METH_VARARGS | METH_KEYWORDS | METH_CLASS, nullptr},
    {"to_bytes", image_to_bytes, METH_NOARGS, nullptr},
    {"from_numpy", VORN_METHOD(image_from_numpy), METH_VARARGS | METH_KEYWORDS | METH_CLASS, nullptr},
    {"to_numpy", image_to_numpy, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Only the end marker, so that kinds without methods can still fill the Py_tp_methods slot.
PyMethodDef plain_record_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Rows are indexed by RecordKind and must keep its order. The order of the fields matters as well:
// it is the order of the constructor's arguments, of __match_args__ and of the repr, and the
// conversions read fields by number, such as 2 for a tensor's data. No row may have more than the
// five fields that record_init has room for.
RecordClass record_classes[kRecordKinds] = {
    {.name = "TensorValue",
     .count = 3,
     .fields = {"dtype", "shape", "data"},
     .methods = tensor_methods},
    {.name = "ImageValue",
     .count = 4,
     .fields = {"encoding", "width", "height", "data"},
     .methods = image_methods},
    {.name = "AudioValue",
     .count = 5,
     .fields = {"encoding", "sample_rate", "channels", "frame_count", "data"},
     .methods = plain_record_methods},
    {.name = "Message",
     .count = 3,
     .fields = {"timestamp_ns", "sequence", "payload"},
     .methods = plain_record_methods},
    {.name = "ReceivedMessage",
     .count = 4,
     .fields = {"timestamp_ns", "sequence", "payload", "received_at_ns"},
     .methods = plain_record_methods},
};

namespace {

// A subclass gets the kind of the record type it derives from; -1 means that the type is no
// record.
int kind_of_type(PyTypeObject* type) {
  for (int k = 0; k < kRecordKinds; ++k)
    if (type == record_classes[k].type || PyType_IsSubtype(type, record_classes[k].type)) return k;
  return -1;
}

// Allocation takes any arguments and __init__ binds them, so that a subclass may define an
// __init__ of its own that calls the record's.
PyObject* record_new(PyTypeObject* type, PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    // tp_alloc zeroes the memory, which gives the null fields that record_init and complete rely
    // on. The object is known to the collector from here on, so engine and cell must be
    // constructed before anything can start a collection, as record_traverse reads the engine.
    auto* r = reinterpret_cast<Record*>(type->tp_alloc(type, 0));
    if (r == nullptr) throw pyb::error_already_set();
    r->kind = kind_of_type(type);
    r->engine.init();
    r->cell.init();
    return reinterpret_cast<PyObject*>(r);
  });
}

int record_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded_int([&] {
    Record* r = as_record(self);
    const RecordClass& shape = record_classes[r->kind];
    PyObject* values[5] = {};
    bind_arguments(Py_TYPE(self), "__init__", args, kwargs, shape.fields, shape.count, shape.count, values);
    // All fields are set together below, with no step between that can fail, so the first one
    // tells for all. A second __init__ on a tensor raises "cannot assign to field 'dtype'".
    if (r->fields[0] != nullptr) {  // built already: a record never changes
      pyb::object name = steal(PyUnicode_FromString(shape.fields[0]));
      PyErr_Format(frozen_error(), "cannot assign to field %R", name.ptr());
      throw pyb::error_already_set();
    }
    for (int i = 0; i < shape.count; ++i) {
      // The bound values are borrowed, so the record takes a reference of its own to each.
      Py_INCREF(values[i]);
      r->fields[i] = values[i];
    }
    return 0;
  });
}

int record_traverse(PyObject* self, visitproc visit, void* arg) {
  Record* r = as_record(self);
  // Instances of heap types own a reference to their type, and the collector must be told of it to
  // free a cycle through the class.
  Py_VISIT(Py_TYPE(self));
  for (PyObject* f : r->fields) Py_VISIT(f);
  // The cached engine form holds Python objects of its own (storage, buffers).
  const auto& engine = r->engine.get();
  // With other holders of the engine form, its Python references don't belong to this record
  // alone. Reporting them would let the collector take objects for garbage that the engine still
  // uses.
  if (!engine || engine.use_count() != 1) return 0;
  switch (r->kind) {
    case kTensor:
      return visit_owner(static_cast<const TensorValue*>(engine.get())->data.owner, visit, arg);
    case kImage:
      return visit_media(static_cast<const ImageValue*>(engine.get())->data, visit, arg);
    case kAudio:
      return visit_media(static_cast<const AudioValue*>(engine.get())->data, visit, arg);
    default:
      return 0;
  }
}

// Called by the collector and once more by record_dealloc, so it has to cope with fields that are
// already null. A record cleared by the collector may still be reached by Python code; complete
// then returns false and field throws.
int record_clear(PyObject* self) {
  Record* r = as_record(self);
  // Comes first because it needs the address of the engine form, which is gone after the reset
  // below.
  forget_links(r->cell, r->in_table, r->engine.get().get());
  for (PyObject*& f : r->fields) Py_CLEAR(f);
  r->engine.get().reset();
  return 0;
}

void record_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracked first, so that a collection started by the releases below can't visit a
  // half-dismantled record. The engine and cell are destroyed only after record_clear has used
  // them, and the type is released last because tp_free is called through it.
  PyObject_GC_UnTrack(self);
  record_clear(self);
  Record* r = as_record(self);
  r->engine.destroy();
  r->cell.destroy();
  type->tp_free(self);
  Py_DECREF(type);
}

pyb::object fields_tuple(Record* r) {
  const int count = record_classes[r->kind].count;
  pyb::object t = steal(PyTuple_New(count));
  for (int i = 0; i < count; ++i) {
    PyObject* f = r->fields[i] ? r->fields[i] : Py_None;
    // PyTuple_SET_ITEM takes over a reference, and the record keeps its own.
    Py_INCREF(f);
    PyTuple_SET_ITEM(t.ptr(), i, f);
  }
  return t;
}

// Raw C: 7x faster than a Python __eq__, 6x than pybind11's, bench/message_bench.py "==".
PyObject* record_richcompare(PyObject* a, PyObject* b, int op) {
  // Only records of exactly the same type are compared by value; a record and an instance of its
  // subclass fall back to Python's identity comparison. Ordering operators are left unsupported.
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(a) != Py_TYPE(b)) Py_RETURN_NOTIMPLEMENTED;
  Record* x = as_record(a);
  Record* y = as_record(b);
  bool equal = true;
  for (int i = 0; i < record_classes[x->kind].count && equal; ++i) {
    PyObject* f = x->fields[i] ? x->fields[i] : Py_None;
    PyObject* g = y->fields[i] ? y->fields[i] : Py_None;
    // An identical object counts as equal without its __eq__ being asked, so a field holding the
    // same NaN object on both sides matches. An error in a comparison is passed on.
    const int same = PyObject_RichCompareBool(f, g, Py_EQ);
    if (same < 0) return nullptr;
    equal = same == 1;
  }
  // For != on records that differ both sides are false, which makes the result True.
  return PyBool_FromLong((op == Py_EQ) == equal);
}

// Raw C: 2.6x faster than a Python __hash__, 3.2x than pybind11's, bench/message_bench.py "hash".
Py_hash_t record_hash(PyObject* self) {
  try {
    pyb::object fields = fields_tuple(as_record(self));
    // Equal records hash alike because both functions go over the same fields, with None for a
    // null one. An unhashable field, such as a dict payload or a list shape, makes the record
    // unhashable too.
    return PyObject_Hash(fields.ptr());
  } catch (...) {
    try_translate_exceptions();
    return -1;
  }
}

// Raw C: 1.8x faster than a Python __repr__ (with reprlib's guard), 1.9x than pybind11's,
// bench/message_bench.py "repr".
PyObject* record_repr(PyObject* self) {
  // A positive result means that this record is already being printed further up, as when its
  // payload contains the record itself; a negative one is an error. Both return without
  // Py_ReprLeave, which belongs only to a successful entry.
  const int entered = Py_ReprEnter(self);
  if (entered != 0) return entered > 0 ? PyUnicode_FromString("...") : nullptr;
  PyObject* out = guarded([&] {
    Record* r = as_record(self);
    const RecordClass& shape = record_classes[r->kind];
    std::string text = type_name(reinterpret_cast<PyObject*>(Py_TYPE(self))) + "(";
    for (int i = 0; i < shape.count; ++i) {
      if (i) text += ", ";
      text += shape.fields[i];
      text += "=";
      text += std::string(pyb::repr(borrow(r->fields[i] ? r->fields[i] : Py_None)));
    }
    text += ")";
    return steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))).release().ptr();
  });
  // Reached after a failing field repr too, since guarded turns exceptions into a null result.
  Py_ReprLeave(self);
  return out;
}

// Raw C: a subclass sets an attribute of its own 2.2x faster than through a Python __setattr__,
// bench/message_bench.py "set an attribute of its own".
int record_setattro(PyObject* self, PyObject* name, PyObject* value) {
  if (!PyUnicode_Check(name)) {
    PyErr_SetString(PyExc_TypeError, "attribute name must be string");
    return -1;
  }
  Record* r = as_record(self);
  // The record types themselves refuse every name. A subclass refuses only the record's field
  // names and may set others. Deletion arrives here as well, with a null value.
  bool field = Py_TYPE(self) == record_classes[r->kind].type;
  for (int i = 0; i < record_classes[r->kind].count && !field; ++i)
    field = PyUnicode_CompareWithASCIIString(name, record_classes[r->kind].fields[i]) == 0;
  if (field) return refuse_assignment(self, name, value);
  return PyObject_GenericSetAttr(self, name, value);
}

}  // namespace

// Takes over the references in fields, on success and on failure. A subclass is called with them
// as positional arguments, so that its own __init__ runs.
PyObject* build_record(RecordKind kind, PyObject* cls, std::initializer_list<PyObject*> fields) {
  if (cls == nullptr || cls == reinterpret_cast<PyObject*>(record_classes[kind].type))
    return new_record(kind, record_classes[kind].type, fields);
  // A null entry is the result of a failed call in the caller's list, whose Python error is still
  // set; the other references are released before it is raised.
  if (std::find(fields.begin(), fields.end(), nullptr) != fields.end()) {
    for (PyObject* f : fields) Py_XDECREF(f);
    throw pyb::error_already_set();
  }
  pyb::object args = steal(PyTuple_New(static_cast<Py_ssize_t>(fields.size())));
  Py_ssize_t i = 0;
  for (PyObject* f : fields) PyTuple_SET_ITEM(args.ptr(), i++, f);
  return steal(PyObject_Call(cls, args.ptr(), nullptr)).release().ptr();
}

// False as well for a subclass instance whose __init__ never called the record's.
bool complete(Record* r) {
  for (int i = 0; i < record_classes[r->kind].count; ++i)
    if (r->fields[i] == nullptr) return false;
  return true;
}

// Returns a borrowed reference, valid while the record holds the field.
PyObject* field(Record* r, int i) {
  if (r->fields[i] == nullptr) throw vorn::ValueError("record was released");
  return r->fields[i];
}

void create_record_types() {
  for (int k = 0; k < kRecordKinds; ++k) {
    RecordClass& row = record_classes[k];
    for (int i = 0; i < row.count; ++i) {
      // Each member points at its slot in the shared array: with 8-byte pointers the third field
      // lies 16 bytes after the first. This member type raises AttributeError for a null field,
      // where the plain object type would give None.
      row.members[i] = PyMemberDef{row.fields[i], VORN_T_OBJECT_EX,
                                     static_cast<Py_ssize_t>(offsetof(Record, fields) + i * sizeof(PyObject*)),
                                     VORN_READONLY, nullptr};
    }
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(record_new)},
        {Py_tp_init, reinterpret_cast<void*>(record_init)},
        {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(record_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(record_clear)},
        {Py_tp_repr, reinterpret_cast<void*>(record_repr)},
        {Py_tp_richcompare, reinterpret_cast<void*>(record_richcompare)},
        {Py_tp_hash, reinterpret_cast<void*>(record_hash)},
        {Py_tp_setattro, reinterpret_cast<void*>(record_setattro)},
        {Py_tp_members, row.members},
        {Py_tp_methods, row.methods},
        {0, nullptr},
    };
    // The slots are copied into the row, so an entry added above needs RecordClass::slots enlarged
    // to match.
    static_assert(std::size(slots) == std::extent_v<decltype(RecordClass::slots)>);
    std::copy(std::begin(slots), std::end(slots), row.slots);
    // Kept in the row because the spec holds only a pointer to its characters. Python takes the
    // part before the last dot as the type's __module__.
    row.qualified_name = std::string("vorn_node.message.") + row.name;
    row.spec = PyType_Spec{row.qualified_name.c_str(), sizeof(Record), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, row.slots};
    row.type = make_type(&row.spec);
    // Lets a class pattern match by position, as in case TensorValue(dtype, shape, data).
    pyb::object match_args = steal(PyTuple_New(row.count));
    for (int i = 0; i < row.count; ++i)
      PyTuple_SET_ITEM(match_args.ptr(), i, steal(PyUnicode_FromString(row.fields[i])).release().ptr());
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(row.type), "__match_args__", match_args.ptr()) < 0)
      throw pyb::error_already_set();
  }
}

}  // namespace vorn::py::message_binding
