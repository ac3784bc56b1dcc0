// What the files of the message unit's binding share (python/src/message/): engine owners of Python
// objects and the links from engine forms back to them, views of engine storage, the MediaBuffer type
// and the record types with their table of kinds. Everything here needs the GIL.
#pragma once

#include <Python.h>
#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "message/capi.hpp"

namespace vorn::py::message_binding {

// ---- engine owners of Python objects (links.cpp) ----

// A Python object, and optionally a buffer export held on it (moved in), owned by engine code. The
// buffer export pins the storage, so the engine may read it without the GIL for as long as the owner
// lives.
inline std::shared_ptr<PyOwned> storage_of(PyObject* object, Py_buffer* view = nullptr) {
  return PyOwned::make(object, view);
}

// The Python object an engine owner stands for, else nullptr.
PyObject* storage_object(const Owner& owner);

// Reports to the collector the Python objects that an engine owner keeps, when the caller holds the
// only reference to it: then those references are the caller's own, and dropping it releases them.
// Shared owners are not reported; they stay alive (and keep what they hold) while others use them.
int visit_owner(const Owner& owner, visitproc visit, void* arg);
int visit_media(const std::shared_ptr<const MediaBuffer>& media, visitproc visit, void* arg);

// ---- links from engine records back to their Python objects (links.cpp) ----

// Where a Python object can be found from the engine forms made of it; cleared when it goes away.
struct Cell {
  PyObject* object = nullptr;
};

template <class T>
struct Link {
  std::shared_ptr<Cell> cell;
  void operator()(const T* p) const noexcept { delete p; }
};

template <class T, class... Args>
std::shared_ptr<const T> make_linked(const std::shared_ptr<Cell>& cell, Args&&... args) {
  return std::shared_ptr<const T>(new T(std::forward<Args>(args)...), Link<T>{cell});
}

template <class T>
PyObject* linked_object(const std::shared_ptr<const T>& p) {
  const auto* link = std::get_deleter<Link<T>>(p);
  return link != nullptr && link->cell ? link->cell->object : nullptr;
}

// Python wrappers of engine-made records, by the engine record's address; a wrapper holds its record,
// so the address stays unique while the entry exists. Only touched under the GIL.
std::unordered_map<const void*, PyObject*>& wrappers();

inline PyObject* wrapper_of(const void* engine) {
  auto& table = wrappers();
  auto it = table.find(engine);
  return it == table.end() ? nullptr : it->second;
}

// The cell of an object that links its engine forms to it, made on first use.
const std::shared_ptr<Cell>& cell_of(Slot<std::shared_ptr<Cell>>& slot, PyObject* self);

// Forgets an object that goes away: its engine forms no longer find it, nor does the wrapper table.
void forget_links(Slot<std::shared_ptr<Cell>>& cell, bool& in_table, const void* engine);

// ---- views of engine storage (storage_views.cpp) ----

// A memoryview over engine storage that keeps the storage alive, writable for a loan's memory.
pyb::object exported_view(const ByteView& bytes, bool writable);

// A read-only memoryview over engine storage that keeps the storage alive; nothing is copied.
inline pyb::object memoryview_of(const ByteView& bytes) { return exported_view(bytes, false); }

// The live loan whose memory is exactly [data, data + size), else null.
MediaBufferPtr loan_over(const void* data, std::size_t size);

// ---- writable window onto engine storage, handed to Python copy routines (storage_views.cpp) ----

struct Destination {
  PyObject_HEAD
  std::byte* data;
  Py_ssize_t size;
  Py_ssize_t written;
  bool open;
};

extern PyTypeObject* destination_type;

// ---- MediaBuffer (media_buffer.cpp) ----

enum class BufferKind {
  native,     // an engine buffer: over a memoryview or bytes, or made by the engine
  storage,    // Python routines from _from_storage
  transport,  // a Python copy-out routine from _from_transport
};

struct Buffer {
  PyObject_HEAD
  BufferKind kind;
  PyObject* byte_size;      // routine kinds: the int given
  PyObject* copy_to_bytes;  // routine kinds
  PyObject* copy_into;      // storage kind
  PyObject* owner;          // made lazily for engine-made buffers
  PyObject* assign;         // from_bytes: the byte string assigned as it is
  bool sized;               // routine kinds: byte_size fits the engine
  std::size_t size;
  bool in_table;
  Slot<MediaBufferPtr> engine;                      // native kind
  Slot<std::weak_ptr<const MediaBuffer>> adapter;   // routine kinds: the engine form while it lives
  Slot<std::shared_ptr<Cell>> cell;
};

extern PyTypeObject* buffer_type;

inline bool is_buffer(PyObject* o) { return Py_TYPE(o) == buffer_type; }
inline Buffer* as_buffer(PyObject* o) { return reinterpret_cast<Buffer*>(o); }

// A new buffer over an engine buffer, entered in the wrapper table.
PyObject* buffer_wrap(const MediaBufferPtr& engine);
// A buffer over a byte string: shares it and assigns it unchanged into destinations.
PyObject* buffer_over_bytes(PyObject* data);
// A routine-backed buffer whose routines the collector cleared cannot copy any more.
bool buffer_usable(Buffer* b);
// The engine form of a buffer, or nullptr when its size is beyond any engine buffer.
MediaBufferPtr buffer_engine(Buffer* b);
// A new byte string of the buffer's contents, by its routine for a routine-backed one.
pyb::object buffer_to_bytes(Buffer* b);

// ---- records (records.cpp) ----

enum RecordKind { kTensor, kImage, kAudio, kMessage, kReceived, kRecordKinds };
constexpr int kMostFields = 5;

// Raw C storage, read by the conversions without a lookup: reading the fields costs what a __slots__
// class's do, a pybind11 class's 6x that, bench/message_bench.py "read 3 fields".
struct Record {
  PyObject_HEAD
  int kind;
  PyObject* fields[kMostFields];
  bool in_table;
  Slot<std::shared_ptr<const void>> engine;  // cached engine form, once it can no longer change
  Slot<std::shared_ptr<Cell>> cell;
};

// Everything about one kind of record, one row per kind (records.cpp): its class name, fields and
// methods as written (their texts are the stub's), then what the module makes of them when it loads
// (the class, and the definitions the class is made from, which live as long as it does).
struct RecordClass {
  const char* name;  // in vorn_node.message
  int count;
  const char* fields[kMostFields];
  PyMethodDef* methods;   // its own, besides the record protocol
  PyTypeObject* type = nullptr;
  std::string qualified_name = {};
  PyMemberDef members[kMostFields + 1] = {};
  PyType_Slot slots[12] = {};
  PyType_Spec spec = {};
};

extern RecordClass record_classes[kRecordKinds];

inline PyTypeObject* record_type(RecordKind kind) { return record_classes[kind].type; }

inline Record* as_record(PyObject* o) { return reinterpret_cast<Record*>(o); }

inline bool is_record(PyObject* o, RecordKind kind) {
  PyTypeObject* type = record_type(kind);
  return Py_TYPE(o) == type || PyType_IsSubtype(Py_TYPE(o), type);
}

// A new record of `kind` from field references that it takes over.
inline PyObject* new_record(RecordKind kind, PyTypeObject* type, std::initializer_list<PyObject*> fields) {
  auto* r = reinterpret_cast<Record*>(type->tp_alloc(type, 0));
  if (r == nullptr) {
    for (PyObject* f : fields) Py_XDECREF(f);
    throw pyb::error_already_set();
  }
  r->kind = kind;
  r->engine.init();
  r->cell.init();
  int i = 0;
  bool complete = true;
  for (PyObject* f : fields) {
    r->fields[i++] = f;
    complete = complete && f != nullptr;
  }
  if (!complete) {
    Py_DECREF(r);
    throw pyb::error_already_set();
  }
  return reinterpret_cast<PyObject*>(r);
}

// Builds a record of the class `cls` that was asked for: directly for the kit's own class, through
// the class itself for a subclass.
PyObject* build_record(RecordKind kind, PyObject* cls, std::initializer_list<PyObject*> fields);

// A record whose fields the collector cleared (only seen from finalizers of cyclic garbage).
bool complete(Record* r);

// A field of a record; ValueError "record was released" when the collector cleared it.
PyObject* field(Record* r, int i);

// A new str of UTF-8 text, and a new int.
inline pyb::object text_of(const std::string& text) {
  return steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

inline PyObject* long_of(std::int64_t v) { return PyLong_FromLongLong(v); }

// ---- the records' own methods (images.cpp, numpy.cpp), and what they share ----

PyObject* image_from_bytes(PyObject* cls, PyObject* args, PyObject* kwargs);
PyObject* image_to_bytes(PyObject* self, PyObject*);
// An image's bytes, through its data's own to_bytes when that is no MediaBuffer.
pyb::object image_bytes(Record* r);
// ImageValue.from_bytes once its arguments are bound; `cls` is the class asked for.
PyObject* image_build_from_bytes(PyObject* cls, PyObject* data, PyObject* encoding, PyObject* width, PyObject* height);

// The engine's raw image shape of whatever the caller passes, read as the host reads it: each
// dimension compared with 0 (the height only when the width passed), then taken as an integer; an
// encoding that is no text is written as the host writes it. The integers are kept in `width` and
// `height`, the shape's first two entries being only their saturated values.
std::vector<std::int64_t> raw_shape_of(PyObject* encoding, PyObject* width, PyObject* height, pyb::object& w,
                                       pyb::object& h);
// The array shape of one raw image of the encoding and dimensions, as a tuple.
pyb::object raw_image_shape_of(PyObject* encoding, PyObject* width, PyObject* height);

PyObject* tensor_from_numpy(PyObject* cls, PyObject* args, PyObject* kwargs);
PyObject* tensor_to_numpy(PyObject* self, PyObject*);
PyObject* image_from_numpy(PyObject* cls, PyObject* args, PyObject* kwargs);
PyObject* image_to_numpy(PyObject* self, PyObject*);

// The array library, imported for a conversion; ImportError with the kit's text when it is missing.
pyb::object import_numpy();
// The unit's own _numpy: conversions that find it unchanged import the library directly.
void set_numpy_loader(PyObject* loader);

// ---- payload maps kept by the payloads made of them ----

// A payload made of a dict keeps that dict, so that a received message can hand on the very map that
// was delivered instead of building a second one. The payload lives inside the link, in the one
// allocation of its shared pointer's control block; the pointer aliases it.
struct PayloadLink {
  Payload payload;
  PyObject* map = nullptr;  // a reference, set once the link is in place
  // Runs when the last pointer goes; the payload itself goes with the control block.
  void operator()(const Payload*) noexcept {
    PyObject* m = std::exchange(map, nullptr);
    if (m == nullptr) return;
    if (interpreter_alive() && PyGILState_Check()) {
      Py_DECREF(m);  // the usual case: the sending thread drops it at once
      return;
    }
    release_with_gil([](void* o) { Py_DECREF(static_cast<PyObject*>(o)); }, m);
  }
};

// ---- the unit's types, made once when it loads ----

void create_storage_types();  // storage_views.cpp
void create_buffer_type();    // media_buffer.cpp
void create_record_types();   // records.cpp

}  // namespace vorn::py::message_binding
