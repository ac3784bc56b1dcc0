// vorn_node.message: the message records and media buffers as Python types, and their conversions to
// and from the engine's records.
//
// The records are native types whose only base is object, so that converting one on every publish is
// a type check and a read of its fields. Each record keeps the Python objects it was given and caches
// its engine form once that form can no longer change. The engine form points back to its record
// through its shared_ptr deleter (a Link), so a value that crosses the engine and returns is handed
// back as the record it came from while that record lives; engine-made values are wrapped once and
// found again through a table of wrappers.

#include <Python.h>
#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/bridge.hpp"
#include "vorn/error.hpp"
#include "vorn/message.hpp"

#if PY_VERSION_HEX >= 0x030C0000
#define VORN_T_OBJECT_EX Py_T_OBJECT_EX
#define VORN_READONLY Py_READONLY
#else
#define VORN_T_OBJECT_EX T_OBJECT_EX
#define VORN_READONLY READONLY
#endif

namespace vorn::py {
namespace {

namespace pyb = pybind11;
using pyb::detail::try_translate_exceptions;

// ---- small helpers ----

pyb::object steal(PyObject* p) {
  if (p == nullptr) throw pyb::error_already_set();
  return pyb::reinterpret_steal<pyb::object>(p);
}

pyb::object borrow(PyObject* p) { return pyb::reinterpret_borrow<pyb::object>(p); }

// Runs the body of a C entry point; an exception becomes the pending Python error.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    try_translate_exceptions();
    return nullptr;
  }
}

template <class F>
int guarded_int(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    try_translate_exceptions();
    return -1;
  }
}

std::string type_name(PyObject* type) {
  PyObject* name = PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type));
  if (name == nullptr) {
    PyErr_Clear();
    return "?";
  }
  std::string out = pyb::str(steal(name));
  return out;
}

// The text as UTF-8; false (and no pending error) when `object` is no str or holds lone surrogates.
bool utf8_of(PyObject* object, std::string& out) {
  if (!PyUnicode_Check(object)) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  out.assign(text, static_cast<std::size_t>(size));
  return true;
}

// `object` as an int: itself, or what its __index__ gives (kept in `index`); null and no pending
// error for anything else.
PyObject* as_int(PyObject* object, pyb::object& index) {
  if (PyLong_Check(object)) return object;
  if (!PyIndex_Check(object)) return nullptr;
  PyObject* converted = PyNumber_Index(object);
  if (converted == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  index = steal(converted);
  return converted;
}

// An int (or an object with __index__) within signed 64 bits; false and no pending error otherwise.
bool int64_of(PyObject* object, std::int64_t& out) {
  pyb::object index;
  object = as_int(object, index);
  if (object == nullptr) return false;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (overflow != 0 || (value == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  out = value;
  return true;
}

// An int (or an object with __index__) within unsigned 64 bits; false and no pending error otherwise.
bool uint64_of(PyObject* object, std::uint64_t& out) {
  pyb::object index;
  object = as_int(object, index);
  if (object == nullptr) return false;
  const unsigned long long value = PyLong_AsUnsignedLongLong(object);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();  // negative, or beyond 64 bits
    return false;
  }
  out = value;
  return true;
}

// An int for the engine's rules: exact within 64 bits, else its sign and lowest bit.
HostIntegerView host_integer(PyObject* value) {
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow == 0) return HostIntegerView::of(n);
  return {overflow > 0 ? INT64_MAX : INT64_MIN, false, (PyLong_AsUnsignedLongLongMask(value) & 1u) != 0};
}

// Python's `value <= 0`, with the host's own error for values that do not compare with 0.
bool at_most_zero(PyObject* value) {
  if (PyLong_CheckExact(value)) return host_integer(value).saturated <= 0;
  pyb::object zero = steal(PyLong_FromLong(0));
  const int result = PyObject_RichCompareBool(value, zero.ptr(), Py_LE);
  if (result < 0) throw pyb::error_already_set();
  return result == 1;
}

// Binds call arguments to `names` as a Python function of those parameters would, with its texts
// (`function` named as `owner`'s method when given): the first `positional` names may come by
// position, the rest only by keyword, and every name is required.
// Raw C: with Python's own binding (a def __init__ handing on to the record) a Message is built 2.6x
// slower by position and 1.9x by keyword, with pybind11's 4x and 3.7x, bench/message_bench.py
// "(1, 2, payload)" and "keywords" of "Message" against "Python protocol on native" and "pybind11
// class". A Python binder of a class method would also count the class among the positional ones.
void bind_arguments(PyTypeObject* owner, const char* function, PyObject* args, PyObject* kwargs,
                    const char* const* names, int count, int positional, PyObject** out) {
  auto name_of_function = [&] {
    return owner != nullptr ? type_name(reinterpret_cast<PyObject*>(owner)) + "." + function : std::string(function);
  };
  const Py_ssize_t given = args ? PyTuple_GET_SIZE(args) : 0;
  if (given > positional) {
    throw pyb::type_error(name_of_function() + "() takes " + std::to_string(positional) + " positional argument" +
                          (positional == 1 ? "" : "s") + " but " + std::to_string(given) +
                          (given == 1 ? " was" : " were") + " given");
  }
  for (int i = 0; i < count; ++i) out[i] = i < given ? PyTuple_GET_ITEM(args, i) : nullptr;
  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) throw pyb::type_error("keywords must be strings");
      int match = -1;
      for (int i = 0; i < count; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
          match = i;
          break;
        }
      }
      if (match < 0 || out[match] != nullptr) {
        const std::string name = pyb::str(key);
        throw pyb::type_error(name_of_function() + (match < 0 ? "() got an unexpected keyword argument '"
                                                              : "() got multiple values for argument '") +
                              name + "'");
      }
      out[match] = value;
    }
  }
  auto missing = [&](int from, int to, const char* kind) {
    std::vector<std::string> absent;
    for (int i = from; i < to; ++i)
      if (out[i] == nullptr) absent.push_back("'" + std::string(names[i]) + "'");
    if (absent.empty()) return;
    std::string list;
    for (std::size_t i = 0; i < absent.size(); ++i) {
      if (i > 0) list += absent.size() == 2 ? " and " : (i + 1 == absent.size() ? ", and " : ", ");
      list += absent[i];
    }
    throw pyb::type_error(name_of_function() + "() missing " + std::to_string(absent.size()) + " required " + kind +
                          " argument" + (absent.size() == 1 ? "" : "s") + ": " + list);
  };
  missing(0, positional, "positional");
  missing(positional, count, "keyword-only");
}

PyObject* whole_slice() {
  static PyObject* slice = PySlice_New(nullptr, nullptr, nullptr);  // lives as long as the process
  return slice;
}

void assign_whole(PyObject* destination, PyObject* value) {
  if (PyObject_SetItem(destination, whole_slice(), value) < 0) throw pyb::error_already_set();
}

PyObject* frozen_error() {
  static PyObject* cls = [] {
    PyObject* module = PyImport_ImportModule("dataclasses");
    PyObject* error = module ? PyObject_GetAttrString(module, "FrozenInstanceError") : nullptr;
    Py_XDECREF(module);
    if (error == nullptr) {
      PyErr_Clear();
      Py_INCREF(PyExc_AttributeError);
      error = PyExc_AttributeError;
    }
    return error;
  }();
  return cls;
}

// ---- engine owners of Python objects ----

// A Python object, and optionally a buffer export held on it (moved in), owned by engine code. The
// buffer export pins the storage, so the engine may read it without the GIL for as long as the owner
// lives.
std::shared_ptr<PyOwned> storage_of(PyObject* object, Py_buffer* view = nullptr) { return PyOwned::make(object, view); }

// The Python object an engine owner stands for, else nullptr.
PyObject* storage_object(const Owner& owner) {
  const PyOwned* owned = PyOwned::of(owner);
  return owned != nullptr ? owned->object() : nullptr;
}

// Reports to the collector the Python objects that an engine owner keeps, when the caller holds the
// only reference to it: then those references are the caller's own, and dropping it releases them.
// Shared owners are not reported; they stay alive (and keep what they hold) while others use them.
int visit_owner(const Owner& owner, visitproc visit, void* arg) {
  const PyOwned* storage = owner.use_count() == 1 ? PyOwned::of(owner) : nullptr;
  if (storage == nullptr || storage->object() == nullptr) return 0;
  // An object that exported its buffer to us is never reported: the collector would otherwise clear
  // it (a memoryview drops its storage on clear even while exported) and leave the export dangling.
  if (const Py_buffer* view = storage->view()) {
    if (storage->object() != view->obj) Py_VISIT(storage->object());
    return 0;
  }
  Py_VISIT(storage->object());
  return 0;
}

int visit_media(const std::shared_ptr<const MediaBuffer>& media, visitproc visit, void* arg) {
  if (!media || media.use_count() != 1) return 0;
  return visit_owner(media->owner(), visit, arg);
}

// ---- links from engine records back to their Python objects ----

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
std::unordered_map<const void*, PyObject*>& wrappers() {
  static auto* table = new std::unordered_map<const void*, PyObject*>();
  return *table;
}

PyObject* wrapper_of(const void* engine) {
  auto& table = wrappers();
  auto it = table.find(engine);
  return it == table.end() ? nullptr : it->second;
}

// Storage slot for a C++ member inside a Python object (which is allocated by Python, not by new).
template <class T>
struct Slot {
  alignas(T) unsigned char bytes[sizeof(T)];
  void init() { new (bytes) T(); }
  void destroy() { get().~T(); }
  T& get() { return *std::launder(reinterpret_cast<T*>(bytes)); }
};

// ---- engine bytes as a read-only buffer ----

struct EngineBytes {
  PyObject_HEAD
  Slot<ByteView> view;
  bool writable;  // a loan's memory, which its holder fills
};

PyTypeObject* engine_bytes_type = nullptr;

int engine_bytes_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  static char empty = 0;
  auto* exporter = reinterpret_cast<EngineBytes*>(self);
  ByteView& bytes = exporter->view.get();
  void* data = bytes.size ? const_cast<std::byte*>(bytes.data) : static_cast<void*>(&empty);
  return PyBuffer_FillInfo(view, self, data, static_cast<Py_ssize_t>(bytes.size), exporter->writable ? 0 : 1,
                           flags);
}

void engine_bytes_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<EngineBytes*>(self)->view.destroy();
  type->tp_free(self);
  Py_DECREF(type);
}

pyb::object exported_view(const ByteView& bytes, bool writable) {
  auto* exporter = reinterpret_cast<EngineBytes*>(engine_bytes_type->tp_alloc(engine_bytes_type, 0));
  if (exporter == nullptr) throw pyb::error_already_set();
  exporter->view.init();
  exporter->view.get() = bytes;
  exporter->writable = writable;
  pyb::object holder = steal(reinterpret_cast<PyObject*>(exporter));
  return steal(PyMemoryView_FromObject(holder.ptr()));
}

// A read-only memoryview over engine storage that keeps the storage alive; nothing is copied.
pyb::object memoryview_of(const ByteView& bytes) { return exported_view(bytes, false); }

// Loans handed out, by the address of their memory, so that a media buffer made over that memory is
// the loan itself (which a shared-memory publish sends as it is), not a view that is copied. Under the
// GIL; entries of loans that are gone are dropped when met or when the table has grown.
std::unordered_map<const std::byte*, std::weak_ptr<const MediaBuffer>>& loans() {
  static auto* table = new std::unordered_map<const std::byte*, std::weak_ptr<const MediaBuffer>>();
  return *table;
}

// The live loan whose memory is exactly [data, data + size), else null.
MediaBufferPtr loan_over(const void* data, std::size_t size) {
  auto& table = loans();
  auto it = table.find(static_cast<const std::byte*>(data));
  if (it == table.end()) return nullptr;
  MediaBufferPtr loan = it->second.lock();
  if (!loan) {
    table.erase(it);
    return nullptr;
  }
  return loan->contiguous() == data && loan->byte_size() == size ? loan : nullptr;
}

// ---- writable window onto engine storage, handed to Python copy routines ----

struct Destination {
  PyObject_HEAD
  std::byte* data;
  Py_ssize_t size;
  Py_ssize_t written;
  bool open;
};

PyTypeObject* destination_type = nullptr;

Py_ssize_t destination_length(PyObject* self) { return reinterpret_cast<Destination*>(self)->size; }

int destination_assign(PyObject* self, PyObject* key, PyObject* value) {
  return guarded_int([&] {
    auto* d = reinterpret_cast<Destination*>(self);
    if (!d->open) throw pyb::value_error("media buffer destination is no longer writable");
    if (value == nullptr) throw pyb::type_error("media buffer destination does not support deletion");
    if (!PySlice_Check(key)) throw pyb::type_error("media buffer destination indices must be slices");
    Py_ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) throw pyb::error_already_set();
    const Py_ssize_t length = PySlice_AdjustIndices(d->size, &start, &stop, step);
    Py_buffer source;
    if (PyObject_GetBuffer(value, &source, PyBUF_SIMPLE) < 0) throw pyb::error_already_set();
    if (source.len != length) {
      const Py_ssize_t got = source.len;
      PyBuffer_Release(&source);
      throw pyb::value_error("media buffer write of " + std::to_string(got) +
                             " bytes does not fit a slice of " + std::to_string(length) + " bytes");
    }
    const auto* from = static_cast<const std::byte*>(source.buf);
    if (step == 1) {
      if (length) std::memcpy(d->data + start, from, static_cast<std::size_t>(length));
    } else {
      for (Py_ssize_t i = 0; i < length; ++i) d->data[start + i * step] = from[i];
    }
    PyBuffer_Release(&source);
    d->written += length;
    return 0;
  });
}

void destination_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- MediaBuffer ----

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

PyTypeObject* buffer_type = nullptr;

bool is_buffer(PyObject* o) { return Py_TYPE(o) == buffer_type; }
Buffer* as_buffer(PyObject* o) { return reinterpret_cast<Buffer*>(o); }

Buffer* alloc_buffer(BufferKind kind) {
  auto* b = reinterpret_cast<Buffer*>(buffer_type->tp_alloc(buffer_type, 0));
  if (b == nullptr) throw pyb::error_already_set();
  b->kind = kind;
  b->engine.init();
  b->adapter.init();
  b->cell.init();
  return b;
}

const std::shared_ptr<Cell>& cell_of(Slot<std::shared_ptr<Cell>>& slot, PyObject* self) {
  if (!slot.get()) slot.get() = std::make_shared<Cell>(Cell{self});
  return slot.get();
}

// A routine-backed buffer whose routines the collector cleared cannot copy any more.
bool buffer_usable(Buffer* b) {
  if (b->kind == BufferKind::native) return static_cast<bool>(b->engine.get());
  return b->byte_size != nullptr && b->copy_to_bytes != nullptr &&
         (b->kind != BufferKind::storage || b->copy_into != nullptr);
}

void require_usable(Buffer* b) {
  if (!buffer_usable(b)) throw vorn::ValueError("media buffer was released");
}

std::string byte_size_text(Buffer* b) {
  if (b->kind == BufferKind::native) return std::to_string(b->engine.get()->byte_size());
  return pyb::str(borrow(b->byte_size));
}

// A routine's copy is refused unless it is a byte string of exactly byte_size bytes.
void check_copy(Buffer* b, PyObject* copy) {
  if (!PyBytes_Check(copy)) throw vorn::TypeError("media buffer copy must return bytes");
  const auto got = static_cast<std::size_t>(PyBytes_GET_SIZE(copy));
  if (!b->sized || got != b->size) {
    throw vorn::ValueError("media buffer copy returned " + std::to_string(got) + " bytes, expected " +
                           byte_size_text(b));
  }
}

std::size_t buffer_size(Buffer* b) { return b->kind == BufferKind::native ? b->engine.get()->byte_size() : b->size; }

// Copies an engine buffer into engine storage; the GIL is released, since the buffer's own routine
// may take engine locks (or the GIL again, for a buffer built from Python routines).
void engine_copy(const MediaBufferPtr& engine, std::byte* data, std::size_t size) {
  if (const std::byte* contiguous = engine->contiguous()) {
    if (size) std::memcpy(data, contiguous, size);
    return;
  }
  pyb::gil_scoped_release released;
  engine->copy_into(std::span<std::byte>(data, size));
}

pyb::object buffer_to_bytes(Buffer* b) {
  if (b->kind != BufferKind::native) {
    pyb::object copy = steal(PyObject_CallNoArgs(b->copy_to_bytes));
    check_copy(b, copy.ptr());
    return copy;
  }
  const MediaBufferPtr& engine = b->engine.get();
  const std::size_t size = engine->byte_size();
  if (const std::byte* contiguous = engine->contiguous())
    return steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(contiguous), static_cast<Py_ssize_t>(size)));
  pyb::object out = steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  engine_copy(engine, reinterpret_cast<std::byte*>(PyBytes_AS_STRING(out.ptr())), size);
  return out;
}

// Writes into a window by the engine buffer directly, with the window's checks.
void write_window(Destination* window, const MediaBufferPtr& engine) {
  if (!window->open) throw pyb::value_error("media buffer destination is no longer writable");
  engine_copy(engine, window->data, static_cast<std::size_t>(window->size));
  window->written += window->size;
}

void buffer_copy_into(Buffer* b, PyObject* destination) {
  require_usable(b);
  // The destination is checked before anything is written.
  const Py_ssize_t length = PyObject_Size(destination);
  if (length < 0) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw pyb::error_already_set();
    PyErr_Clear();  // no length to check: the destination's own assignment decides
  } else if (b->kind == BufferKind::native || b->sized) {
    check_media_destination(static_cast<std::size_t>(length), buffer_size(b));
  } else {
    throw pyb::value_error("media buffer destination size " + std::to_string(length) +
                           " does not match byte_size " + byte_size_text(b));
  }
  switch (b->kind) {
    case BufferKind::storage:
      steal(PyObject_CallOneArg(b->copy_into, destination));
      return;
    case BufferKind::transport: {
      pyb::object copy = steal(PyObject_CallNoArgs(b->copy_to_bytes));
      check_copy(b, copy.ptr());
      assign_whole(destination, copy.ptr());
      return;
    }
    case BufferKind::native:
      break;
  }
  const MediaBufferPtr& engine = b->engine.get();
  if (Py_TYPE(destination) == destination_type) {
    write_window(reinterpret_cast<Destination*>(destination), engine);
    return;
  }
  // Plain byte storage is written straight from the engine, without an intermediate byte string.
  bool direct = PyByteArray_CheckExact(destination);
  if (!direct && PyMemoryView_Check(destination)) {
    const Py_buffer* v = PyMemoryView_GET_BUFFER(destination);
    direct = !v->readonly && v->itemsize == 1 && v->ndim <= 1 && PyBuffer_IsContiguous(v, 'C');
  }
  if (direct) {
    Py_buffer view;
    if (PyObject_GetBuffer(destination, &view, PyBUF_WRITABLE) < 0) throw pyb::error_already_set();
    if (static_cast<std::size_t>(view.len) == engine->byte_size()) {
      try {
        engine_copy(engine, static_cast<std::byte*>(view.buf), engine->byte_size());
      } catch (...) {
        PyBuffer_Release(&view);
        throw;
      }
      PyBuffer_Release(&view);
      return;
    }
    PyBuffer_Release(&view);
  }
  if (b->assign != nullptr) {
    assign_whole(destination, b->assign);  // the shared byte string itself, no copy
    return;
  }
  pyb::object copy = buffer_to_bytes(b);
  assign_whole(destination, copy.ptr());
}

// The engine copy routine of a buffer built from Python routines: runs them under the GIL and refuses
// a copy of the wrong size. The engine buffer's owner holds `b`.
MediaBuffer::CopyInto python_copy(Buffer* b) {
  return [b](std::span<std::byte> destination) {
    if (!interpreter_alive()) throw vorn::RuntimeError("media buffer copy after interpreter shutdown");
    pyb::gil_scoped_acquire gil;
    if (!buffer_usable(b)) throw vorn::ValueError("media buffer was released");
    if (b->kind == BufferKind::transport) {
      pyb::object copy = steal(PyObject_CallNoArgs(b->copy_to_bytes));
      check_copy(b, copy.ptr());
      if (!destination.empty()) std::memcpy(destination.data(), PyBytes_AS_STRING(copy.ptr()), destination.size());
      return;
    }
    auto* window = reinterpret_cast<Destination*>(destination_type->tp_alloc(destination_type, 0));
    if (window == nullptr) throw pyb::error_already_set();
    pyb::object hold_window = steal(reinterpret_cast<PyObject*>(window));
    window->data = destination.data();
    window->size = static_cast<Py_ssize_t>(destination.size());
    window->written = 0;
    window->open = true;
    PyObject* result = PyObject_CallOneArg(b->copy_into, hold_window.ptr());
    window->open = false;  // the routine may keep the window, but never writes through it again
    steal(result);
    if (static_cast<std::size_t>(window->written) != destination.size()) {
      throw vorn::ValueError("media buffer copy wrote " + std::to_string(window->written) +
                             " bytes, expected " + std::to_string(destination.size()));
    }
  };
}

// The engine form of a buffer, or nullptr when its size is beyond any engine buffer.
MediaBufferPtr buffer_engine(Buffer* b) {
  if (b->kind == BufferKind::native) return b->engine.get();
  if (auto engine = b->adapter.get().lock()) return engine;
  if (!b->sized) return nullptr;
  // The engine form owns the Python buffer (and so its routines and owner) while the engine holds it;
  // the Python buffer refers to it only weakly, so the two never keep each other alive.
  auto engine = make_linked<MediaBuffer>(cell_of(b->cell, reinterpret_cast<PyObject*>(b)), b->size,
                                         python_copy(b), Owner(storage_of(reinterpret_cast<PyObject*>(b))),
                                         nullptr);
  b->adapter.get() = engine;
  return engine;
}

PyObject* buffer_wrap(const MediaBufferPtr& engine) {
  Buffer* b = alloc_buffer(BufferKind::native);
  b->engine.get() = engine;
  b->in_table = true;
  wrappers()[engine.get()] = reinterpret_cast<PyObject*>(b);
  return reinterpret_cast<PyObject*>(b);
}

// A buffer over a byte string: shares it and assigns it unchanged into destinations.
PyObject* buffer_over_bytes(PyObject* data) {
  Buffer* b = alloc_buffer(BufferKind::native);
  pyb::object self = steal(reinterpret_cast<PyObject*>(b));
  const auto* bytes = reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(data));
  const std::size_t size = static_cast<std::size_t>(PyBytes_GET_SIZE(data));
  b->engine.get() = make_linked<MediaBuffer>(
      cell_of(b->cell, self.ptr()), size,
      [bytes, size](std::span<std::byte> d) { if (size) std::memcpy(d.data(), bytes, size); },
      Owner(storage_of(data)), bytes);
  Py_INCREF(data);
  b->owner = data;
  Py_INCREF(data);
  b->assign = data;
  return self.release().ptr();
}

PyObject* buffer_from_routines(BufferKind kind, PyObject* byte_size, PyObject* copy_to_bytes,
                               PyObject* copy_into, PyObject* owner) {
  // A boolean counts as no integer here.
  std::optional<std::int64_t> size_value;
  if (!PyBool_Check(byte_size) && PyLong_Check(byte_size)) size_value = host_integer(byte_size).saturated;
  vorn::check_media_byte_size(size_value);
  Buffer* b = alloc_buffer(kind);
  Py_ssize_t size = PyLong_AsSsize_t(byte_size);
  if (size == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    b->sized = false;
  } else {
    b->sized = true;
    b->size = static_cast<std::size_t>(size);
  }
  Py_INCREF(byte_size);
  b->byte_size = byte_size;
  Py_INCREF(copy_to_bytes);
  b->copy_to_bytes = copy_to_bytes;
  Py_XINCREF(copy_into);
  b->copy_into = copy_into;
  Py_INCREF(owner);
  b->owner = owner;
  return reinterpret_cast<PyObject*>(b);
}

PyObject* buffer_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"data"};
    PyObject* data = nullptr;
    bind_arguments(nullptr, "MediaBuffer", args, kwargs, names, 1, 1, &data);
    if (!PyMemoryView_Check(data)) throw vorn::TypeError(vorn::kMediaStorageTypeText);
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_FULL_RO) < 0) throw pyb::error_already_set();
    const bool read_only = view.readonly != 0;
    if (!read_only) PyBuffer_Release(&view);
    vorn::check_media_storage(read_only);
    Buffer* b = alloc_buffer(BufferKind::native);
    pyb::object self = steal(reinterpret_cast<PyObject*>(b));
    const auto size = static_cast<std::size_t>(view.len);
    const bool contiguous = PyBuffer_IsContiguous(&view, 'C');
    const auto* start = static_cast<const std::byte*>(view.buf);
    auto storage = storage_of(data, &view);
    MediaBuffer::CopyInto copy;
    if (contiguous) {
      copy = [start, size](std::span<std::byte> d) { if (size) std::memcpy(d.data(), start, size); };
    } else {
      // A strided view is read in row-major order, as its own tobytes() reads it.
      const Py_buffer* raw = storage->view();
      copy = [raw, size](std::span<std::byte> d) {
        if (!interpreter_alive()) throw vorn::RuntimeError("media buffer copy after interpreter shutdown");
        pyb::gil_scoped_acquire gil;
        if (PyBuffer_ToContiguous(d.data(), raw, static_cast<Py_ssize_t>(size), 'C') < 0)
          throw pyb::error_already_set();
      };
    }
    b->engine.get() = make_linked<MediaBuffer>(cell_of(b->cell, self.ptr()), size, std::move(copy),
                                               Owner(std::move(storage)), contiguous ? start : nullptr);
    Py_INCREF(data);
    b->owner = data;
    return self.release().ptr();
  });
}

PyObject* buffer_from_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"data"};
    PyObject* data = nullptr;
    bind_arguments(nullptr, "from_bytes", args, kwargs, names, 1, 1, &data);
    if (PyBytes_Check(data)) return buffer_over_bytes(data);
    // The whole memory of a loan (its view, or an array over it): the loan itself.
    Py_buffer whole;
    if (PyObject_GetBuffer(data, &whole, PyBUF_SIMPLE) == 0) {
      MediaBufferPtr loan = whole.len > 0 ? loan_over(whole.buf, static_cast<std::size_t>(whole.len)) : nullptr;
      PyBuffer_Release(&whole);
      if (loan) return media_buffer_to_python(loan).release().ptr();
    } else {
      PyErr_Clear();  // not one contiguous range: taken as below, which says what is wrong with it
    }
    // Not a byte string: shared through a view of it, as for bytes, with what the object offers.
    pyb::object view = steal(PyMemoryView_FromObject(data));
    const Py_ssize_t length = PyObject_Size(data);
    if (length < 0) throw pyb::error_already_set();
    pyb::object size = steal(PyLong_FromSsize_t(length));
    pyb::object tobytes = view.attr("tobytes");
    pyb::object keep = borrow(data);
    pyb::cpp_function copy_into([keep](pyb::handle destination) { assign_whole(destination.ptr(), keep.ptr()); });
    return buffer_from_routines(BufferKind::storage, size.ptr(), tobytes.ptr(), copy_into.ptr(), data);
  });
}

PyObject* buffer_from_transport(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"byte_size", "copy_to_bytes", "owner"};
    PyObject* a[3] = {};
    bind_arguments(nullptr, "_from_transport", args, kwargs, names, 3, 0, a);
    return buffer_from_routines(BufferKind::transport, a[0], a[1], nullptr, a[2]);
  });
}

PyObject* buffer_from_storage(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"byte_size", "copy_to_bytes", "copy_into", "owner"};
    PyObject* a[4] = {};
    bind_arguments(nullptr, "_from_storage", args, kwargs, names, 4, 0, a);
    return buffer_from_routines(BufferKind::storage, a[0], a[1], a[2], a[3]);
  });
}

PyObject* buffer_method_to_bytes(PyObject* self, PyObject*) {
  return guarded([&] {
    require_usable(as_buffer(self));
    return buffer_to_bytes(as_buffer(self)).release().ptr();
  });
}

PyObject* buffer_method_copy_into(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* const names[] = {"destination"};
    PyObject* destination = nullptr;
    bind_arguments(nullptr, "_copy_into", args, kwargs, names, 1, 1, &destination);
    require_usable(as_buffer(self));
    buffer_copy_into(as_buffer(self), destination);
    Py_RETURN_NONE;
  });
}

PyObject* buffer_get_byte_size(PyObject* self, void*) {
  return guarded([&] {
    Buffer* b = as_buffer(self);
    require_usable(b);
    if (b->kind == BufferKind::native) return PyLong_FromSize_t(b->engine.get()->byte_size());
    Py_INCREF(b->byte_size);
    return b->byte_size;
  });
}

void release_engine_owner(PyObject* capsule) {
  delete static_cast<Owner*>(PyCapsule_GetPointer(capsule, "vorn_node.message._EngineOwner"));
}

PyObject* buffer_get_owner(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    Buffer* b = as_buffer(self);
    require_usable(b);
    if (b->owner == nullptr) {
      // Made by the engine: its owner's Python object when it has one, else a handle that keeps the
      // engine owner (a received payload, packed parts) alive.
      const Owner& owner = b->engine.get()->owner();
      if (PyObject* object = storage_object(owner)) {
        // A buffer cut from a Python buffer shares that buffer's owner.
        if (is_buffer(object)) return buffer_get_owner(object, nullptr);
        Py_INCREF(object);
        b->owner = object;
      } else if (owner == nullptr) {
        Py_INCREF(Py_None);
        b->owner = Py_None;
      } else {
        b->owner = steal(PyCapsule_New(new Owner(owner), "vorn_node.message._EngineOwner",
                                       &release_engine_owner)).release().ptr();
      }
    }
    Py_INCREF(b->owner);
    return b->owner;
  });
}

PyObject* buffer_repr(PyObject* self) {
  return guarded([&] {
    Buffer* b = as_buffer(self);
    if (!buffer_usable(b))
      return steal(PyUnicode_FromString("MediaBuffer(<released>)")).release().ptr();
    std::string size = b->kind == BufferKind::native ? std::to_string(b->engine.get()->byte_size())
                                                      : std::string(pyb::repr(borrow(b->byte_size)));
    return steal(PyUnicode_FromString(("MediaBuffer(_byte_size=" + size + ")").c_str())).release().ptr();
  });
}

int refuse_assignment(PyObject* self, PyObject* name, PyObject* value) {
  if (!PyUnicode_Check(name)) {
    PyErr_SetString(PyExc_TypeError, "attribute name must be string");
    return -1;
  }
  PyErr_Format(frozen_error(), value ? "cannot assign to field %R" : "cannot delete field %R", name);
  return -1;
}

void forget_links(Slot<std::shared_ptr<Cell>>& cell, bool& in_table, const void* engine) {
  if (cell.get()) cell.get()->object = nullptr;
  if (in_table) {
    wrappers().erase(engine);
    in_table = false;
  }
}

int buffer_traverse(PyObject* self, visitproc visit, void* arg) {
  Buffer* b = as_buffer(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(b->byte_size);
  Py_VISIT(b->copy_to_bytes);
  Py_VISIT(b->copy_into);
  Py_VISIT(b->owner);
  Py_VISIT(b->assign);
  return visit_media(b->engine.get(), visit, arg);
}

int buffer_clear(PyObject* self) {
  Buffer* b = as_buffer(self);
  forget_links(b->cell, b->in_table, b->engine.get().get());
  Py_CLEAR(b->byte_size);
  Py_CLEAR(b->copy_to_bytes);
  Py_CLEAR(b->copy_into);
  Py_CLEAR(b->owner);
  Py_CLEAR(b->assign);
  b->engine.get().reset();
  return 0;
}

void buffer_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  buffer_clear(self);
  Buffer* b = as_buffer(self);
  b->engine.destroy();
  b->adapter.destroy();
  b->cell.destroy();
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- records ----

enum RecordKind { kTensor, kImage, kAudio, kMessage, kReceived, kRecordKinds };

struct RecordShape {
  const char* name;
  int count;
  const char* fields[5];
};

constexpr RecordShape kShapes[kRecordKinds] = {
    {"TensorValue", 3, {"dtype", "shape", "data"}},
    {"ImageValue", 4, {"encoding", "width", "height", "data"}},
    {"AudioValue", 5, {"encoding", "sample_rate", "channels", "frame_count", "data"}},
    {"Message", 3, {"timestamp_ns", "sequence", "payload"}},
    {"ReceivedMessage", 4, {"timestamp_ns", "sequence", "payload", "received_at_ns"}},
};

// Raw C storage, read by the conversions without a lookup: reading the fields costs what a __slots__
// class's do, a pybind11 class's 6x that, bench/message_bench.py "read 3 fields".
struct Record {
  PyObject_HEAD
  int kind;
  PyObject* fields[5];
  bool in_table;
  Slot<std::shared_ptr<const void>> engine;  // cached engine form, once it can no longer change
  Slot<std::shared_ptr<Cell>> cell;
};

PyTypeObject* record_types[kRecordKinds] = {};

Record* as_record(PyObject* o) { return reinterpret_cast<Record*>(o); }

bool is_record(PyObject* o, RecordKind kind) {
  PyTypeObject* type = record_types[kind];
  return Py_TYPE(o) == type || PyType_IsSubtype(Py_TYPE(o), type);
}

// A new record of `kind` from field references that it takes over.
PyObject* new_record(RecordKind kind, PyTypeObject* type, std::initializer_list<PyObject*> fields) {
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
PyObject* build_record(RecordKind kind, PyObject* cls, std::initializer_list<PyObject*> fields) {
  if (cls == nullptr || cls == reinterpret_cast<PyObject*>(record_types[kind]))
    return new_record(kind, record_types[kind], fields);
  if (std::find(fields.begin(), fields.end(), nullptr) != fields.end()) {
    for (PyObject* f : fields) Py_XDECREF(f);
    throw pyb::error_already_set();
  }
  pyb::object args = steal(PyTuple_New(static_cast<Py_ssize_t>(fields.size())));
  Py_ssize_t i = 0;
  for (PyObject* f : fields) PyTuple_SET_ITEM(args.ptr(), i++, f);
  return steal(PyObject_Call(cls, args.ptr(), nullptr)).release().ptr();
}

int kind_of_type(PyTypeObject* type) {
  for (int k = 0; k < kRecordKinds; ++k)
    if (type == record_types[k] || PyType_IsSubtype(type, record_types[k])) return k;
  return -1;
}

// Allocation takes any arguments and __init__ binds them, so that a subclass may define an
// __init__ of its own that calls the record's.
PyObject* record_new(PyTypeObject* type, PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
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
    const RecordShape& shape = kShapes[r->kind];
    PyObject* values[5] = {};
    bind_arguments(Py_TYPE(self), "__init__", args, kwargs, shape.fields, shape.count, shape.count, values);
    if (r->fields[0] != nullptr) {  // built already: a record never changes
      pyb::object name = steal(PyUnicode_FromString(shape.fields[0]));
      PyErr_Format(frozen_error(), "cannot assign to field %R", name.ptr());
      throw pyb::error_already_set();
    }
    for (int i = 0; i < shape.count; ++i) {
      Py_INCREF(values[i]);
      r->fields[i] = values[i];
    }
    return 0;
  });
}

int record_traverse(PyObject* self, visitproc visit, void* arg) {
  Record* r = as_record(self);
  Py_VISIT(Py_TYPE(self));
  for (PyObject* f : r->fields) Py_VISIT(f);
  // The cached engine form holds Python objects of its own (storage, buffers).
  const auto& engine = r->engine.get();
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

int record_clear(PyObject* self) {
  Record* r = as_record(self);
  forget_links(r->cell, r->in_table, r->engine.get().get());
  for (PyObject*& f : r->fields) Py_CLEAR(f);
  r->engine.get().reset();
  return 0;
}

void record_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  record_clear(self);
  Record* r = as_record(self);
  r->engine.destroy();
  r->cell.destroy();
  type->tp_free(self);
  Py_DECREF(type);
}

pyb::object fields_tuple(Record* r) {
  const int count = kShapes[r->kind].count;
  pyb::object t = steal(PyTuple_New(count));
  for (int i = 0; i < count; ++i) {
    PyObject* f = r->fields[i] ? r->fields[i] : Py_None;
    Py_INCREF(f);
    PyTuple_SET_ITEM(t.ptr(), i, f);
  }
  return t;
}

// Raw C: 7x faster than a Python __eq__, 6x than pybind11's, bench/message_bench.py "==".
PyObject* record_richcompare(PyObject* a, PyObject* b, int op) {
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(a) != Py_TYPE(b)) Py_RETURN_NOTIMPLEMENTED;
  Record* x = as_record(a);
  Record* y = as_record(b);
  bool equal = true;
  for (int i = 0; i < kShapes[x->kind].count && equal; ++i) {
    PyObject* f = x->fields[i] ? x->fields[i] : Py_None;
    PyObject* g = y->fields[i] ? y->fields[i] : Py_None;
    const int same = PyObject_RichCompareBool(f, g, Py_EQ);
    if (same < 0) return nullptr;
    equal = same == 1;
  }
  return PyBool_FromLong((op == Py_EQ) == equal);
}

// Raw C: 2.6x faster than a Python __hash__, 3.2x than pybind11's, bench/message_bench.py "hash".
Py_hash_t record_hash(PyObject* self) {
  try {
    pyb::object fields = fields_tuple(as_record(self));
    return PyObject_Hash(fields.ptr());
  } catch (...) {
    try_translate_exceptions();
    return -1;
  }
}

// Raw C: 1.8x faster than a Python __repr__ (with reprlib's guard), 1.9x than pybind11's,
// bench/message_bench.py "repr".
PyObject* record_repr(PyObject* self) {
  const int entered = Py_ReprEnter(self);
  if (entered != 0) return entered > 0 ? PyUnicode_FromString("...") : nullptr;
  PyObject* out = guarded([&] {
    Record* r = as_record(self);
    const RecordShape& shape = kShapes[r->kind];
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
  bool field = Py_TYPE(self) == record_types[r->kind];
  for (int i = 0; i < kShapes[r->kind].count && !field; ++i)
    field = PyUnicode_CompareWithASCIIString(name, kShapes[r->kind].fields[i]) == 0;
  if (field) return refuse_assignment(self, name, value);
  return PyObject_GenericSetAttr(self, name, value);
}

// ---- engine forms of records ----

// A record whose fields the collector cleared (only seen from finalizers of cyclic garbage).
bool complete(Record* r) {
  for (int i = 0; i < kShapes[r->kind].count; ++i)
    if (r->fields[i] == nullptr) return false;
  return true;
}

PyObject* field(Record* r, int i) {
  if (r->fields[i] == nullptr) throw vorn::ValueError("record was released");
  return r->fields[i];
}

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

TensorPtr tensor_engine(Record* r) {
  if (r->engine.get()) return std::static_pointer_cast<const TensorValue>(r->engine.get());
  if (!complete(r)) return nullptr;
  TensorValue value;
  if (!utf8_of(r->fields[0], value.dtype)) return nullptr;
  PyObject* shape = r->fields[1];
  if (!PyTuple_Check(shape) && !PyList_Check(shape)) return nullptr;
  // A list is read from a snapshot: converting an item may run code that changes the list.
  pyb::object dims = PyTuple_Check(shape) ? borrow(shape) : steal(PyList_AsTuple(shape));
  const Py_ssize_t rank = PyTuple_GET_SIZE(dims.ptr());
  value.shape.resize(static_cast<std::size_t>(rank));
  for (Py_ssize_t i = 0; i < rank; ++i)
    if (!uint64_of(PyTuple_GET_ITEM(dims.ptr(), i), value.shape[static_cast<std::size_t>(i)])) return nullptr;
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
  if (!utf8_of(r->fields[0], out.dtype)) return nullptr;
  PyObject* shape = r->fields[1];
  if (!PyTuple_Check(shape) && !PyList_Check(shape)) return nullptr;
  pyb::object dims = PyTuple_Check(shape) ? borrow(shape) : steal(PyList_AsTuple(shape));
  const Py_ssize_t rank = PyTuple_GET_SIZE(dims.ptr());
  out.shape.resize(static_cast<std::size_t>(rank));
  bool negative = false;
  for (Py_ssize_t i = 0; i < rank; ++i) {
    std::int64_t& dim = out.shape[static_cast<std::size_t>(i)];
    if (!int64_of(PyTuple_GET_ITEM(dims.ptr(), i), dim)) return nullptr;
    negative = negative || dim < 0;
  }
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

pyb::object text_of(const std::string& text) {
  return steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

PyObject* long_of(std::int64_t v) { return PyLong_FromLongLong(v); }

// Wraps an engine record in a new Python record that keeps it; found again while that record lives.
template <class T, class Build>
pyb::object record_wrap(const std::shared_ptr<const T>& engine, Build build) {
  if (!engine) return borrow(Py_None);
  if (PyObject* linked = linked_object(engine)) return borrow(linked);
  if (PyObject* wrapper = wrapper_of(engine.get())) return borrow(wrapper);
  pyb::object record = steal(build(*engine));
  Record* r = as_record(record.ptr());
  r->engine.get() = engine;
  r->in_table = true;
  wrappers()[engine.get()] = record.ptr();
  return record;
}

pyb::object tensor_to_python(const TensorPtr& tensor) {
  return record_wrap(tensor, [](const TensorValue& t) {
    pyb::object dtype = text_of(t.dtype);
    pyb::object shape = steal(PyTuple_New(static_cast<Py_ssize_t>(t.shape.size())));
    for (std::size_t i = 0; i < t.shape.size(); ++i)
      PyTuple_SET_ITEM(shape.ptr(), static_cast<Py_ssize_t>(i), PyLong_FromUnsignedLongLong(t.shape[i]));
    pyb::object data = memoryview_of(t.data);
    return new_record(kTensor, record_types[kTensor],
                      {dtype.release().ptr(), shape.release().ptr(), data.release().ptr()});
  });
}

pyb::object image_to_python(const ImagePtr& image) {
  return record_wrap(image, [](const ImageValue& v) {
    pyb::object encoding = text_of(v.encoding);
    pyb::object data = media_buffer_to_python(v.data);
    return new_record(kImage, record_types[kImage],
                      {encoding.release().ptr(), long_of(v.width), long_of(v.height), data.release().ptr()});
  });
}

pyb::object audio_to_python(const AudioPtr& audio) {
  return record_wrap(audio, [](const AudioValue& v) {
    pyb::object encoding = text_of(v.encoding);
    pyb::object data = media_buffer_to_python(v.data);
    return new_record(kAudio, record_types[kAudio],
                      {encoding.release().ptr(), long_of(v.sample_rate), long_of(v.channels),
                       PyLong_FromUnsignedLongLong(v.frame_count), data.release().ptr()});
  });
}

// ---- numpy conversions ----

PyObject* message_unit = nullptr;   // vorn_node.message, found on first use
PyObject* numpy_loader = nullptr;   // the unit's own _numpy

pyb::object import_numpy() {
  PyObject* module = PyImport_ImportModule("numpy");
  if (module == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_ImportError)) pyb::raise_from(PyExc_ImportError, vorn::kNumpyMissingText);
    throw pyb::error_already_set();
  }
  return steal(module);
}

// Every conversion loads the library through the unit's _numpy, as it stands at the time.
pyb::object numpy() {
  if (message_unit == nullptr) {
    PyObject* found = PyDict_GetItemString(PyImport_GetModuleDict(), "vorn_node.message");
    if (found != nullptr) message_unit = Py_NewRef(found);  // kept for the life of the process
  }
  if (message_unit != nullptr) {
    pyb::object loader = steal(PyObject_GetAttrString(message_unit, "_numpy"));
    if (loader.ptr() != numpy_loader) return steal(PyObject_CallNoArgs(loader.ptr()));
  }
  return import_numpy();
}

char kind_letter(const pyb::object& dtype) {
  const std::string kind = pyb::str(dtype.attr("kind"));
  return kind.empty() ? '\0' : kind[0];
}

PyObject* tensor_from_numpy(PyObject* cls, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* const names[] = {"array"};
    PyObject* array = nullptr;
    bind_arguments(nullptr, "from_numpy", args, kwargs, names, 1, 1, &array);
    pyb::object np = numpy();
    pyb::handle a(array);
    if (!pyb::isinstance(a, np.attr("ndarray"))) throw vorn::TypeError(vorn::kNdarrayTypeText);
    pyb::object dtype = a.attr("dtype");
    vorn::check_tensor_kind(kind_letter(dtype));
    // Little-endian storage without a copy of its own; tobytes is then the one copy, in C order.
    pyb::object little = a.attr("astype")(dtype.attr("newbyteorder")("<"), pyb::arg("copy") = false);
    pyb::object bytes = little.attr("tobytes")(pyb::arg("order") = "C");
    pyb::object shape = steal(PySequence_Tuple(a.attr("shape").ptr()));
    pyb::object name = dtype.attr("name");
    return build_record(kTensor, cls,
                        {name.release().ptr(), shape.release().ptr(),
                         PyMemoryView_FromObject(bytes.ptr())});
  });
}

PyObject* tensor_to_numpy(PyObject* self, PyObject*) {
  return guarded([&] {
    Record* r = as_record(self);
    pyb::object np = numpy();
    pyb::object dtype = np.attr("dtype")(borrow(field(r, 0)));
    vorn::check_tensor_kind(kind_letter(dtype));
    if (std::string(pyb::str(dtype.attr("byteorder"))) == "=") dtype = dtype.attr("newbyteorder")("<");
    // Only the signs of the dimensions matter here; the array library reads the shape itself.
    std::vector<std::int64_t> signs;
    pyb::object zero = steal(PyLong_FromLong(0));
    for (pyb::handle dimension : borrow(field(r, 1))) {
      std::int64_t v = 0;
      if (PyLong_Check(dimension.ptr())) {
        v = host_integer(dimension.ptr()).saturated;
      } else {
        const int below = PyObject_RichCompareBool(dimension.ptr(), zero.ptr(), Py_LT);
        if (below < 0) throw pyb::error_already_set();
        v = below ? -1 : 0;
      }
      signs.push_back(v);
    }
    vorn::check_tensor_shape(signs);
    pyb::object flat = np.attr("frombuffer")(borrow(field(r, 2)), pyb::arg("dtype") = dtype);
    return flat.attr("reshape")(borrow(field(r, 1))).attr("copy")().release().ptr();
  });
}

// The engine's raw image shape of whatever the caller passes, read as the host reads it: each
// dimension compared with 0 (the height only when the width passed), then taken as an integer; an
// encoding that is no text is written as the host writes it. The integers are kept in `width` and
// `height`, the shape's first two entries being only their saturated values.
std::vector<std::int64_t> raw_shape_of(PyObject* encoding, PyObject* width, PyObject* height, pyb::object& w,
                                       pyb::object& h) {
  const bool width_positive = !at_most_zero(width);
  vorn::check_raw_image_dimensions(width_positive, !width_positive || !at_most_zero(height));
  w = steal(PyNumber_Index(width));
  h = steal(PyNumber_Index(height));
  std::string text;
  try {
    if (!utf8_of(encoding, text)) throw vorn::RawImageEncodingError(std::string());
    return vorn::raw_image_shape(text, host_integer(w.ptr()), host_integer(h.ptr()));
  } catch (const vorn::RawImageEncodingError&) {
    throw vorn::ValueError(vorn::RawImageEncodingError::text(std::string(pyb::repr(borrow(encoding)))));
  }
}

pyb::object raw_image_shape_of(PyObject* encoding, PyObject* width, PyObject* height) {
  pyb::object w, h;
  const std::vector<std::int64_t> shape = raw_shape_of(encoding, width, height, w, h);
  pyb::object out = steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  PyTuple_SET_ITEM(out.ptr(), 0, h.release().ptr());
  PyTuple_SET_ITEM(out.ptr(), 1, w.release().ptr());
  for (std::size_t i = 2; i < shape.size(); ++i)
    PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), long_of(shape[i]));
  return out;
}

PyObject* image_build_from_bytes(PyObject* cls, PyObject* data, PyObject* encoding, PyObject* width, PyObject* height) {
  if (!PyBytes_Check(data)) throw vorn::TypeError(vorn::kImageBytesTypeText);
  const int has_encoding = PyObject_IsTrue(encoding);
  if (has_encoding < 0) throw pyb::error_already_set();
  // Compared as Python compares them, each only while the ones before it passed.
  const bool width_positive = has_encoding && !at_most_zero(width);
  vorn::check_image_from_bytes(has_encoding, width_positive, width_positive && !at_most_zero(height));
  PyObject* buffer = buffer_over_bytes(data);
  Py_INCREF(encoding);
  Py_INCREF(width);
  Py_INCREF(height);
  return build_record(kImage, cls, {encoding, width, height, buffer});
}

PyObject* image_from_bytes(PyObject* cls, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* const names[] = {"data", "encoding", "width", "height"};
    PyObject* a[4] = {};
    bind_arguments(nullptr, "from_bytes", args, kwargs, names, 4, 1, a);
    return image_build_from_bytes(cls, a[0], a[1], a[2], a[3]);
  });
}

pyb::object image_bytes(Record* r) {
  PyObject* data = field(r, 3);
  if (is_buffer(data)) return buffer_to_bytes(as_buffer(data));
  return steal(PyObject_CallMethod(data, "to_bytes", nullptr));
}

PyObject* image_to_bytes(PyObject* self, PyObject*) {
  return guarded([&] { return image_bytes(as_record(self)).release().ptr(); });
}

PyObject* image_from_numpy(PyObject* cls, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* const names[] = {"array", "encoding"};
    PyObject* a[2] = {};
    bind_arguments(nullptr, "from_numpy", args, kwargs, names, 2, 1, a);
    pyb::object np = numpy();
    pyb::handle array(a[0]);
    if (!pyb::isinstance(array, np.attr("ndarray"))) throw vorn::TypeError(vorn::kNdarrayTypeText);
    const bool is_uint8 = array.attr("dtype").equal(np.attr("uint8"));
    vorn::check_raw_image_array(is_uint8, is_uint8 ? pyb::cast<std::size_t>(array.attr("ndim")) : 0);
    std::vector<std::int64_t> received;
    for (pyb::handle dimension : array.attr("shape")) received.push_back(pyb::cast<std::int64_t>(dimension));
    pyb::object width, height;
    const std::vector<std::int64_t> expected =
        raw_shape_of(a[1], pyb::int_(received[1]).ptr(), pyb::int_(received[0]).ptr(), width, height);
    vorn::check_raw_image_array_shape(std::string(pyb::str(borrow(a[1]))), expected, received);
    pyb::object bytes = array.attr("tobytes")(pyb::arg("order") = "C");
    if (cls != reinterpret_cast<PyObject*>(record_types[kImage])) {
      pyb::object kw = pyb::dict(pyb::arg("encoding") = borrow(a[1]), pyb::arg("width") = width,
                                 pyb::arg("height") = height);
      pyb::object call_args = pyb::make_tuple(bytes);
      return steal(PyObject_Call(pyb::getattr(borrow(cls), "from_bytes").ptr(), call_args.ptr(), kw.ptr()))
          .release().ptr();
    }
    return image_build_from_bytes(cls, bytes.ptr(), a[1], width.ptr(), height.ptr());
  });
}

PyObject* image_to_numpy(PyObject* self, PyObject*) {
  return guarded([&] {
    Record* r = as_record(self);
    // The encoding is checked first, so that an encoded image is refused also without the library.
    pyb::object shape = raw_image_shape_of(field(r, 0), field(r, 1), field(r, 2));
    pyb::object np = numpy();
    pyb::object flat = np.attr("frombuffer")(image_bytes(r), pyb::arg("dtype") = np.attr("uint8"));
    return flat.attr("reshape")(shape).attr("copy")().release().ptr();
  });
}

// ---- type definitions ----

#define VORN_METHOD(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

PyMethodDef buffer_methods[] = {
    {"from_bytes", VORN_METHOD(buffer_from_bytes), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "from_bytes($cls, data)\n--\n\nShare an immutable byte string as a buffer, without copying it."},
    {"to_bytes", buffer_method_to_bytes, METH_NOARGS,
     "to_bytes($self)\n--\n\nCopy the media contents into an owned ``bytes`` value."},
    {"_copy_into", VORN_METHOD(buffer_method_copy_into), METH_VARARGS | METH_KEYWORDS,
     "_copy_into($self, destination)\n--\n\nCopy directly into transport-owned writable storage."},
    {"_from_transport", VORN_METHOD(buffer_from_transport), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "_from_transport($cls, *, byte_size, copy_to_bytes, owner)\n--\n\n"
     "Build a buffer whose transport lease is retained by ``owner``."},
    {"_from_storage", VORN_METHOD(buffer_from_storage), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "_from_storage($cls, *, byte_size, copy_to_bytes, copy_into, owner)\n--\n\n"
     "Build a buffer from validated immutable storage operations."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef buffer_getset[] = {
    {"byte_size", buffer_get_byte_size, nullptr, "Number of bytes of the content.", nullptr},
    {"_byte_size", buffer_get_byte_size, nullptr, nullptr, nullptr},
    {"_owner", buffer_get_owner, nullptr, "The object that keeps the storage alive.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef tensor_methods[] = {
    {"from_numpy", VORN_METHOD(tensor_from_numpy), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "from_numpy($cls, array)\n--\n\nSnapshot a numeric array in C order with little-endian storage."},
    {"to_numpy", tensor_to_numpy, METH_NOARGS,
     "to_numpy($self)\n--\n\nReturn an independent, writable array, including after transport decoding."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef image_methods[] = {
    {"from_bytes", VORN_METHOD(image_from_bytes), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "from_bytes($cls, data, *, encoding, width, height)\n--\n\n"
     "Wrap owned image bytes with their encoding and dimensions."},
    {"to_bytes", image_to_bytes, METH_NOARGS,
     "to_bytes($self)\n--\n\nCopy the image bytes out of their local or transport-owned buffer."},
    {"from_numpy", VORN_METHOD(image_from_numpy), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "from_numpy($cls, array, *, encoding)\n--\n\n"
     "Snapshot a uint8 raw image; infer dimensions without changing its encoding."},
    {"to_numpy", image_to_numpy, METH_NOARGS,
     "to_numpy($self)\n--\n\nCopy raw pixels to a writable array; encoded images require an image decoder."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef plain_record_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef* const kRecordMethods[kRecordKinds] = {tensor_methods, image_methods, plain_record_methods,
                                                   plain_record_methods, plain_record_methods};

const char* const kRecordDocs[kRecordKinds] = {
    "TensorValue(dtype, shape, data)\n--\n\n"
    "Element bytes of an n-dimensional array: little-endian, row-major, with the element type name "
    "and the shape.",
    "ImageValue(encoding, width, height, data)\n--\n\n"
    "An image: raw pixels of a raw encoding or the bytes of an encoded image, in a MediaBuffer.",
    "AudioValue(encoding, sample_rate, channels, frame_count, data)\n--\n\n"
    "Audio samples with their encoding and layout, in a MediaBuffer.",
    "Message(timestamp_ns, sequence, payload)\n--\n\nOne stream message as an output port publishes it.",
    "ReceivedMessage(timestamp_ns, sequence, payload, received_at_ns)\n--\n\n"
    "One stream message as an input port delivers it.",
};

PyMemberDef record_members[kRecordKinds][6] = {};

PyTypeObject* make_type(PyType_Spec* spec) {
  PyObject* type = PyType_FromSpec(spec);
  if (type == nullptr) throw pyb::error_already_set();
  return reinterpret_cast<PyTypeObject*>(type);  // kept for the life of the process
}

void create_types() {
  static PyType_Slot bytes_slots[] = {
      {Py_bf_getbuffer, reinterpret_cast<void*>(engine_bytes_getbuffer)},
      {Py_tp_dealloc, reinterpret_cast<void*>(engine_bytes_dealloc)},
      {Py_tp_doc, const_cast<char*>("Read-only engine storage.")},
      {0, nullptr},
  };
  static PyType_Spec bytes_spec = {"vorn_node.message._EngineBytes", sizeof(EngineBytes), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, bytes_slots};
  engine_bytes_type = make_type(&bytes_spec);

  static PyType_Slot destination_slots[] = {
      {Py_mp_length, reinterpret_cast<void*>(destination_length)},
      {Py_mp_ass_subscript, reinterpret_cast<void*>(destination_assign)},
      {Py_tp_dealloc, reinterpret_cast<void*>(destination_dealloc)},
      {Py_tp_doc, const_cast<char*>("Writable storage of exactly one media buffer's size; takes slice assignment.")},
      {0, nullptr},
  };
  static PyType_Spec destination_spec = {"vorn_node.message._MediaDestination", sizeof(Destination), 0,
                                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                         destination_slots};
  destination_type = make_type(&destination_spec);

  static PyType_Slot buffer_slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(buffer_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(buffer_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(buffer_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(buffer_clear)},
      {Py_tp_repr, reinterpret_cast<void*>(buffer_repr)},
      {Py_tp_setattro, reinterpret_cast<void*>(refuse_assignment)},
      {Py_tp_methods, buffer_methods},
      {Py_tp_getset, buffer_getset},
      {Py_tp_doc, const_cast<char*>(
                      "MediaBuffer(data)\n--\n\n"
                      "Immutable logical media owner with an explicit copy boundary.\n\n"
                      "Transport-backed buffers offer no direct byte view to the host; consumers use "
                      "``to_bytes`` when they need an owned copy.")},
      {0, nullptr},
  };
  static PyType_Spec buffer_spec = {"vorn_node.message.MediaBuffer", sizeof(Buffer), 0,
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, buffer_slots};
  buffer_type = make_type(&buffer_spec);

  static std::string names[kRecordKinds];
  static PyType_Slot record_slots[kRecordKinds][13];
  static PyType_Spec record_specs[kRecordKinds];
  for (int k = 0; k < kRecordKinds; ++k) {
    const RecordShape& shape = kShapes[k];
    for (int i = 0; i < shape.count; ++i) {
      record_members[k][i] = PyMemberDef{shape.fields[i], VORN_T_OBJECT_EX,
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
        {Py_tp_members, record_members[k]},
        {Py_tp_methods, kRecordMethods[k]},
        {Py_tp_doc, const_cast<char*>(kRecordDocs[k])},
        {0, nullptr},
    };
    std::copy(std::begin(slots), std::end(slots), record_slots[k]);
    names[k] = std::string("vorn_node.message.") + shape.name;
    record_specs[k] = PyType_Spec{names[k].c_str(), sizeof(Record), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, record_slots[k]};
    record_types[k] = make_type(&record_specs[k]);
    pyb::object match_args = steal(PyTuple_New(shape.count));
    for (int i = 0; i < shape.count; ++i)
      PyTuple_SET_ITEM(match_args.ptr(), i, steal(PyUnicode_FromString(shape.fields[i])).release().ptr());
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(record_types[k]), "__match_args__", match_args.ptr()) < 0)
      throw pyb::error_already_set();
  }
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
  if (!is_record(message, kind)) throw pyb::type_error(std::string("expected a ") + kShapes[kind].name);
  Record* r = as_record(message);
  for (int i = 0; i < kShapes[kind].count; ++i)
    if (r->fields[i] == nullptr) throw pyb::type_error(std::string("expected a ") + kShapes[kind].name);
  return r;
}

// ---- test hooks ----

#ifdef VORN_TEST_HOOKS
// Rebuilds a payload's binary values the way the codec does when it decodes: new records over new
// engine storage, contiguous or only copyable.
PayloadPtr rebuilt(const PayloadPtr& payload, bool contiguous) {
  std::vector<Payload::Entry> entries;
  auto media = [contiguous](const MediaBufferPtr& buffer) -> MediaBufferPtr {
    ByteView bytes = own_bytes(buffer->to_bytes());
    if (contiguous) return MediaBuffer::over(bytes);
    const std::byte* data = bytes.data;
    const std::size_t size = bytes.size;
    return MediaBuffer::from_storage(
        size, [data, size](std::span<std::byte> d) { if (size) std::memcpy(d.data(), data, size); }, bytes.owner);
  };
  for (const auto& [name, value] : *payload) {
    Value copy = value;
    if (auto* t = std::get_if<TensorPtr>(&value)) {
      copy = std::make_shared<const TensorValue>(TensorValue{(*t)->dtype, (*t)->shape, copy_bytes((*t)->data.span())});
    } else if (auto* i = std::get_if<ImagePtr>(&value)) {
      copy = std::make_shared<const ImageValue>(ImageValue{(*i)->encoding, (*i)->width, (*i)->height, media((*i)->data)});
    } else if (auto* a = std::get_if<AudioPtr>(&value)) {
      copy = std::make_shared<const AudioValue>(
          AudioValue{(*a)->encoding, (*a)->sample_rate, (*a)->channels, (*a)->frame_count, media((*a)->data)});
    }
    entries.emplace_back(name, std::move(copy));
  }
  return std::make_shared<const Payload>(std::move(entries));
}
#endif

}  // namespace

// ---- the conversion API ----

ForeignValue foreign_value(pyb::handle object, bool is_integer) {
  return ForeignValue{Owner(storage_of(object.ptr())), is_integer};
}

pyb::handle foreign_object(const ForeignValue& value) { return storage_object(value.object); }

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
  if (type == record_types[kTensor] || PyType_IsSubtype(type, record_types[kTensor])) {
    if (auto tensor = tensor_engine(as_record(o))) return tensor;
    ForeignValue foreign = foreign_value(value);
    foreign.tensor = signed_tensor(as_record(o));
    return foreign;
  } else if (type == record_types[kImage] || PyType_IsSubtype(type, record_types[kImage])) {
    if (auto image = image_engine(as_record(o))) return image;
  } else if (type == record_types[kAudio] || PyType_IsSubtype(type, record_types[kAudio])) {
    if (auto audio = audio_engine(as_record(o))) return audio;
    ForeignValue foreign = foreign_value(value);
    foreign.is_audio = negative_frames_audio(as_record(o));
    return foreign;
  }
  return foreign_value(value);
}

pyb::object value_to_python(const Value& value) {
  return std::visit(
      [](const auto& v) -> pyb::object {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return borrow(v ? Py_True : Py_False);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return steal(PyLong_FromLongLong(v));
        } else if constexpr (std::is_same_v<T, double>) {
          return steal(PyFloat_FromDouble(v));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return text_of(v);
        } else if constexpr (std::is_same_v<T, TensorPtr>) {
          return tensor_to_python(v);
        } else if constexpr (std::is_same_v<T, ImagePtr>) {
          return image_to_python(v);
        } else if constexpr (std::is_same_v<T, AudioPtr>) {
          return audio_to_python(v);
        } else {
          PyObject* object = storage_object(v.object);
          if (object == nullptr) throw pyb::type_error("value has no Python form");
          return borrow(object);
        }
      },
      value);
}

namespace {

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

PyObject* linked_map(const PayloadPtr& payload) {
  if (const auto* carrier = std::get_deleter<Carrier>(payload)) return linked_map(carrier->payload);
  const auto* link = std::get_deleter<PayloadLink>(payload);
  return link != nullptr ? link->map : nullptr;
}

}  // namespace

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

namespace {

// Field names recur in every message of a stream: each is decoded once and its interned text (with
// its hash) reused from a direct-mapped cache, so that names nobody sends twice only replace one
// another. Needs the GIL.
pyb::object field_name(const std::string& name) {
  struct Slot {
    std::string name;
    PyObject* key = nullptr;
  };
  constexpr std::size_t kSlots = 1024;
  static auto* slots = new std::array<Slot, kSlots>();  // outlives finalisation
  Slot& slot = (*slots)[std::hash<std::string>{}(name) & (kSlots - 1)];
  if (slot.key != nullptr && slot.name == name) return pyb::reinterpret_borrow<pyb::object>(slot.key);
  pyb::object key = steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "surrogatepass"));
  if (!key) throw pyb::error_already_set();
  PyUnicode_InternInPlace(reinterpret_cast<PyObject**>(&key.ptr()));
  std::string kept = name;  // before the slot changes: a failed copy leaves it as it was
  slot.name.swap(kept);
  PyObject* previous = std::exchange(slot.key, pyb::object(key).release().ptr());
  Py_XDECREF(previous);
  return key;
}

}  // namespace

pyb::dict payload_to_python(const PayloadPtr& payload) {
  pyb::dict out;
  if (!payload) return out;
  for (const auto& [name, value] : *payload) {
    pyb::object key = field_name(name);
    pyb::object item = value_to_python(value);
    if (PyDict_SetItem(out.ptr(), key.ptr(), item.ptr()) < 0) throw pyb::error_already_set();
  }
  return out;
}

Message message_from_python(pyb::handle message) {
  Record* r = message_record(message.ptr(), kMessage);
  return Message{signed_field(r->fields[0], "timestamp_ns"), unsigned_field(r->fields[1], "sequence"),
                 payload_from_python(r->fields[2])};
}

pyb::object message_to_python(const Message& message) {
  return message_over_map(message, payload_to_python(message.payload));
}

pyb::object message_over_map(const Message& message, pyb::handle payload) {
  return steal(new_record(kMessage, record_types[kMessage],
                          {long_of(message.timestamp_ns), PyLong_FromUnsignedLongLong(message.sequence),
                           Py_NewRef(payload.ptr())}));
}

ReceivedMessage received_message_from_python(pyb::handle message) {
  Record* r = message_record(message.ptr(), kReceived);
  return ReceivedMessage{signed_field(r->fields[0], "timestamp_ns"), unsigned_field(r->fields[1], "sequence"),
                         payload_from_python(r->fields[2]), signed_field(r->fields[3], "received_at_ns")};
}

pyb::object received_message_to_python(const ReceivedMessage& message) {
  PyObject* map = linked_map(message.payload);
  pyb::object payload = map != nullptr ? borrow(map) : pyb::object(payload_to_python(message.payload));
  return steal(new_record(kReceived, record_types[kReceived],
                          {long_of(message.timestamp_ns), PyLong_FromUnsignedLongLong(message.sequence),
                           payload.release().ptr(), long_of(message.received_at_ns)}));
}

MediaBufferPtr media_buffer_from_python(pyb::handle buffer) {
  if (!is_buffer(buffer.ptr())) throw pyb::type_error("expected a MediaBuffer");
  Buffer* b = as_buffer(buffer.ptr());
  if (!buffer_usable(b)) throw pyb::value_error("media buffer was released");
  MediaBufferPtr engine = buffer_engine(b);
  if (!engine) throw pyb::value_error("media buffer byte_size is out of range");
  return engine;
}

pyb::object loaned_memory(const std::function<LoanedBuffer()>& lend) {
  LoanedBuffer loan;
  {
    KeptGil kept;  // the engine lets go of it only where it would wait
    loan = lend();
  }
  const std::size_t size = loan.memory.size();
  if (size > 0) {
    auto& table = loans();
    if (table.size() >= 256) std::erase_if(table, [](const auto& entry) { return entry.second.expired(); });
    table[loan.memory.data()] = loan.buffer;
  }
  return exported_view(ByteView{loan.memory.data(), size, loan.buffer}, true);
}

pyb::object media_buffer_to_python(const MediaBufferPtr& buffer) {
  if (!buffer) return borrow(Py_None);
  if (PyObject* linked = linked_object(buffer)) return borrow(linked);
  if (PyObject* wrapper = wrapper_of(buffer.get())) return borrow(wrapper);
  return steal(buffer_wrap(buffer));
}

}  // namespace vorn::py

VORN_UNIT(message, 40, "Logical message values, independent from their wire representation.") {
  using namespace vorn::py;
  namespace pyb = pybind11;
  create_types();
  m.attr("MediaBuffer") = pyb::handle(reinterpret_cast<PyObject*>(buffer_type));
  // Their __reduce__ is vorn_node.message's.
  for (int k = 0; k < kRecordKinds; ++k)
    m.attr(kShapes[k].name) = pyb::handle(reinterpret_cast<PyObject*>(record_types[k]));
  add_unit_errors(m, "message");

  m.def("_numpy", [] { return import_numpy(); }, "Import the array library for a conversion.");
  numpy_loader = pyb::object(m.attr("_numpy")).release().ptr();  // kept for the life of the process
  m.def("_raw_image_shape",
        [](pyb::handle encoding, pyb::handle width, pyb::handle height) {
          return raw_image_shape_of(encoding.ptr(), width.ptr(), height.ptr());
        },
        pyb::arg("encoding"), pyb::arg("width"), pyb::arg("height"),
        "The array shape of one raw image of the encoding and dimensions.");

#ifdef VORN_TEST_HOOKS
  // Cross the engine and come back.
  pyb::module_& hooks = test_hooks();
  hooks.def("roundtrip_payload", [](pyb::handle payload) { return payload_to_python(payload_from_python(payload)); });
  hooks.def("roundtrip_message", [](pyb::handle message) -> pyb::object {
    if (is_record(message.ptr(), kReceived)) return received_message_to_python(received_message_from_python(message));
    return message_to_python(message_from_python(message));
  });
  hooks.def("rebuilt_payload", [](pyb::handle payload, bool contiguous) {
    return payload_to_python(rebuilt(payload_from_python(payload), contiguous));
  }, pyb::arg("payload"), pyb::arg("contiguous") = true);
  hooks.def("engine_copy", [](pyb::handle buffer) {
    vorn::MediaBufferPtr engine = media_buffer_from_python(buffer);
    std::string out(engine->byte_size(), '\0');
    {
      pyb::gil_scoped_release released;
      engine->copy_into(std::span<std::byte>(reinterpret_cast<std::byte*>(out.data()), out.size()));
    }
    return pyb::bytes(out);
  });
#endif
}
