// vorn_node.message.MediaBuffer: immutable media bytes over an engine buffer, a byte string, a
// memoryview, or Python routines that copy them out of a transport's storage.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/stubs.hpp"
#include "message/internal.hpp"
#include "vorn/error.hpp"

namespace vorn::py::message_binding {

// Gives Python one buffer type with two sources of bytes: native buffers hold an engine buffer,
// and the other kinds hold Python callables with a stated size. Calls from Python read the engine
// buffer or run the callables directly. When the engine asks for a routine-backed buffer, an
// engine form is made that calls back into Python under the GIL. On the way back to Python an
// existing object is looked up before a new wrapper is made, so identity survives a round trip.
// The type has to be created before the first buffer is allocated.
PyTypeObject* buffer_type = nullptr;

namespace {

// The allocation is zeroed, so pointers start null and flags false, but the slots hold C++ objects
// and have to be constructed by hand. That happens before any other Python allocation, since a
// collection could already traverse the new object.
Buffer* alloc_buffer(BufferKind kind) {
  auto* b = reinterpret_cast<Buffer*>(buffer_type->tp_alloc(buffer_type, 0));
  if (b == nullptr) throw pyb::error_already_set();
  b->kind = kind;
  b->engine.init();
  b->adapter.init();
  b->cell.init();
  return b;
}

void require_usable(Buffer* b) {
  if (!buffer_usable(b)) throw vorn::ValueError("media buffer was released");
}

// Routine kinds print the Python integer itself, so a size too large for size_t still appears in
// full in the error text.
std::string byte_size_text(Buffer* b) {
  if (b->kind == BufferKind::native) return std::to_string(b->engine.get()->byte_size());
  return pyb::str(borrow(b->byte_size));
}

// A routine's copy is refused unless it is a byte string of exactly byte_size bytes.
void check_copy(Buffer* b, PyObject* copy) {
  if (!PyBytes_Check(copy)) throw vorn::TypeError("media buffer copy must return bytes");
  const auto got = static_cast<std::size_t>(PyBytes_GET_SIZE(copy));
  // Without sized, byte_size did not fit Py_ssize_t, so no byte string can have that length and
  // every copy is refused.
  if (!b->sized || got != b->size) {
    throw vorn::ValueError("media buffer copy returned " + std::to_string(got) + " bytes, expected " +
                           byte_size_text(b));
  }
}

// For routine kinds the result means something only when sized is true; otherwise size is still
// the zero it was allocated with.
std::size_t buffer_size(Buffer* b) { return b->kind == BufferKind::native ? b->engine.get()->byte_size() : b->size; }

// Copies an engine buffer into engine storage; the GIL is released, since the buffer's own routine
// may take engine locks (or the GIL again, for a buffer built from Python routines).
void engine_copy(const MediaBufferPtr& engine, std::byte* data, std::size_t size) {
  // Contiguous storage needs no engine routine, so it is copied with the GIL held. The test of
  // size keeps memcpy away from the null pointers an empty buffer may have.
  if (const std::byte* contiguous = engine->contiguous()) {
    if (size) std::memcpy(data, contiguous, size);
    return;
  }
  pyb::gil_scoped_release released;
  engine->copy_into(std::span<std::byte>(data, size));
}

// Writes into a window by the engine buffer directly, with the window's checks.
void write_window(Destination* window, const MediaBufferPtr& engine) {
  if (!window->open) throw pyb::value_error("media buffer destination is no longer writable");
  engine_copy(engine, window->data, static_cast<std::size_t>(window->size));
  // The count adds up over calls: filling a window of 8 bytes twice gives 16, which python_copy
  // then refuses.
  window->written += window->size;
}

// Checks the length, then takes the first route that fits. Routine kinds run their callables;
// native ones write into an engine window, then into plain byte storage, and otherwise leave it to
// the destination's own assignment.
void buffer_copy_into(Buffer* b, PyObject* destination) {
  require_usable(b);
  // The destination is checked before anything is written.
  const Py_ssize_t length = PyObject_Size(destination);
  if (length < 0) {
    // A TypeError is what an object without a length raises. Any other exception comes from the
    // destination's own code and is passed on.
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
      // The copy is complete and its size checked before the destination is touched, so a routine
      // that returns too few bytes leaves the destination as it was.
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
    // Length counts items, not bytes: a view of two 4-byte integers has length 2 but covers 8
    // bytes. Only single-byte items in at most one dimension make the two agree.
    direct = !v->readonly && v->itemsize == 1 && v->ndim <= 1 && PyBuffer_IsContiguous(v, 'C');
  }
  if (direct) {
    Py_buffer view;
    // The export keeps the memory in place while engine_copy may run without the GIL; a bytearray
    // cannot be resized until it is released.
    if (PyObject_GetBuffer(destination, &view, PyBUF_WRITABLE) < 0) throw pyb::error_already_set();
    // The length check above is skipped for an object without a length, so the export's own byte
    // count is compared before writing. On a mismatch the assignment below decides.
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
    // The GIL cannot be taken once the interpreter is gone, so this test has to come before the
    // acquire.
    if (!interpreter_alive()) throw vorn::RuntimeError("media buffer copy after interpreter shutdown");
    pyb::gil_scoped_acquire gil;
    // Tested on each run, because the collector may have cleared the callables after the engine
    // form was made.
    if (!buffer_usable(b)) throw vorn::ValueError("media buffer was released");
    if (b->kind == BufferKind::transport) {
      pyb::object copy = steal(PyObject_CallNoArgs(b->copy_to_bytes));
      check_copy(b, copy.ptr());
      // check_copy compared the copy with b->size, which is also the size the engine form was made
      // with, so it covers a destination of that size.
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
    // The result stays raw until the window is closed. A failed call is raised by steal, and a
    // window left open at that point would still point at engine memory.
    PyObject* result = PyObject_CallOneArg(b->copy_into, hold_window.ptr());
    window->open = false;  // the routine may keep the window, but never writes through it again
    steal(result);
    // A routine that stops early is refused: 6 bytes written to a window of 8 raise here, instead
    // of leaving 2 bytes unset.
    if (static_cast<std::size_t>(window->written) != destination.size()) {
      throw vorn::ValueError("media buffer copy wrote " + std::to_string(window->written) +
                             " bytes, expected " + std::to_string(destination.size()));
    }
  };
}

// Takes its own reference to each object given; copy_into is null for the transport kind. The size
// is kept twice, as the Python integer for reading back and as size_t for comparing.
PyObject* buffer_from_routines(BufferKind kind, PyObject* byte_size, PyObject* copy_to_bytes,
                               PyObject* copy_into, PyObject* owner) {
  // A boolean counts as no integer here.
  std::optional<std::int64_t> size_value;
  // Anything but an integer leaves size_value empty for the check to judge. An integer beyond
  // int64 arrives saturated, which keeps its sign.
  if (!PyBool_Check(byte_size) && PyLong_Check(byte_size)) size_value = host_integer(byte_size).saturated;
  vorn::check_media_byte_size(size_value);
  Buffer* b = alloc_buffer(kind);
  Py_ssize_t size = PyLong_AsSsize_t(byte_size);
  // A result of -1 alone does not prove an error, so the exception state is asked too. A byte_size
  // of 2**70 overflows here: the buffer is still made and reports that number, but buffer_engine
  // returns null for it.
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
    // No owner holds the export yet, and the check below may throw for writable memory, so the
    // export is released first. The flag was copied out because the view must not be used after
    // its release.
    if (!read_only) PyBuffer_Release(&view);
    vorn::check_media_storage(read_only);
    Buffer* b = alloc_buffer(BufferKind::native);
    pyb::object self = steal(reinterpret_cast<PyObject*>(b));
    // Size, layout and start are read before storage_of, which moves the export out of view.
    const auto size = static_cast<std::size_t>(view.len);
    const bool contiguous = PyBuffer_IsContiguous(&view, 'C');
    const auto* start = static_cast<const std::byte*>(view.buf);
    auto storage = storage_of(data, &view);
    MediaBuffer::CopyInto copy;
    if (contiguous) {
      // The bare pointer stays valid because the engine buffer's owner holds the export that pins
      // the memory.
      copy = [start, size](std::span<std::byte> d) { if (size) std::memcpy(d.data(), start, size); };
    } else {
      // A strided view is read in row-major order, as its own tobytes() reads it.
      const Py_buffer* raw = storage->view();
      // The captured view lives in the storage that the engine buffer owns. Its length counts only
      // the selected bytes: a view of b"abcdef" taken with [::2] has size 3 and is copied as
      // b"ace".
      copy = [raw, size](std::span<std::byte> d) {
        if (!interpreter_alive()) throw vorn::RuntimeError("media buffer copy after interpreter shutdown");
        pyb::gil_scoped_acquire gil;
        if (PyBuffer_ToContiguous(d.data(), raw, static_cast<Py_ssize_t>(size), 'C') < 0)
          throw pyb::error_already_set();
      };
    }
    // The cell links the engine buffer to this object, so media_buffer_to_python returns the same
    // object while it lives. A strided view passes null as its contiguous start, which sends
    // readers through the copy routine.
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
      // Only an exact match of start and length counts as the loan, so a slice of its view is
      // shared as an ordinary object below. The returned pointer holds the loan, and the export
      // can be released right after.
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
    // Hands the original object to assign_whole, not a byte string made from it. The callable
    // holds its own reference to the object.
    pyb::cpp_function copy_into([keep](pyb::handle destination) { assign_whole(destination.ptr(), keep.ptr()); });
    return buffer_from_routines(BufferKind::storage, size.ptr(), tobytes.ptr(), copy_into.ptr(), data);
  });
}

PyObject* buffer_from_transport(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const names[] = {"byte_size", "copy_to_bytes", "owner"};
    PyObject* a[3] = {};
    bind_arguments(nullptr, "_from_transport", args, kwargs, names, 3, 0, a);
    // With no copy_into routine, this kind produces a byte string for each copy, and check_copy
    // measures it.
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
    // buffer_to_bytes uses the fields without testing them, so a cleared buffer has to be refused
    // here.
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
    // Returns the very integer that was given, so a size beyond the engine's range still reads
    // back exactly.
    Py_INCREF(b->byte_size);
    return b->byte_size;
  });
}

void release_engine_owner(PyObject* capsule) {
  // The name has to equal the one given to PyCapsule_New. With another name the lookup returns
  // null and the Owner would leak.
  delete static_cast<Owner*>(PyCapsule_GetPointer(capsule, "vorn_node.message._EngineOwner"));
}

PyObject* buffer_get_owner(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    Buffer* b = as_buffer(self);
    require_usable(b);
    // The constructors that start from Python data set the owner themselves, so only buffers made
    // by buffer_wrap get here. Except for an owner taken from another buffer, the result is stored
    // and later calls return the same object.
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
        // The capsule holds a heap copy of the shared owner, so the storage outlives this buffer
        // for as long as Python keeps the capsule.
        b->owner = steal(PyCapsule_New(new Owner(owner), "vorn_node.message._EngineOwner",
                                       &release_engine_owner)).release().ptr();
      }
    }
    // The field keeps its reference, and the caller gets one of its own.
    Py_INCREF(b->owner);
    return b->owner;
  });
}

PyObject* buffer_repr(PyObject* self) {
  return guarded([&] {
    Buffer* b = as_buffer(self);
    // A cleared buffer gets a text here, where the size and owner getters raise ValueError.
    if (!buffer_usable(b))
      return steal(PyUnicode_FromString("MediaBuffer(<released>)")).release().ptr();
    std::string size = b->kind == BufferKind::native ? std::to_string(b->engine.get()->byte_size())
                                                      : std::string(pyb::repr(borrow(b->byte_size)));
    return steal(PyUnicode_FromString(("MediaBuffer(_byte_size=" + size + ")").c_str())).release().ptr();
  });
}

// Each reference held is visited once, even when several lead to one object: buffer_over_bytes
// stores its byte string in owner, in assign and in the engine storage. The adapter is weak and
// therefore not visited.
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
  // The wrapper table is keyed by the engine buffer's address, so the entry has to go before the
  // engine pointer is reset below.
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
  // Untracking comes first, so that a collection started by the releases below does not traverse a
  // half-destroyed object.
  PyObject_GC_UnTrack(self);
  // Also removes the wrapper table entry, which holds a bare pointer to this object and would
  // dangle after the free.
  buffer_clear(self);
  Buffer* b = as_buffer(self);
  b->engine.destroy();
  b->adapter.destroy();
  b->cell.destroy();
  type->tp_free(self);
  // Instances of a heap type own a reference to it. It is dropped last, since tp_free is still
  // read from the type.
  Py_DECREF(type);
}

PyMethodDef buffer_methods[] = {
    {"from_bytes", VORN_METHOD(buffer_from_bytes), METH_VARARGS | METH_KEYWORDS | METH_CLASS, nullptr},
    {"to_bytes", buffer_method_to_bytes, METH_NOARGS, nullptr},
    {"_copy_into", VORN_METHOD(buffer_method_copy_into), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_from_transport", VORN_METHOD(buffer_from_transport), METH_VARARGS | METH_KEYWORDS | METH_CLASS, nullptr},
    {"_from_storage", VORN_METHOD(buffer_from_storage), METH_VARARGS | METH_KEYWORDS | METH_CLASS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Both size names share one getter. The empty doc entries are filled in by create_buffer_type
// before the type is made.
PyGetSetDef buffer_getset[] = {
    {"byte_size", buffer_get_byte_size, nullptr, nullptr, nullptr},
    {"_byte_size", buffer_get_byte_size, nullptr, nullptr, nullptr},
    {"_owner", buffer_get_owner, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// buffer_clear nulls these fields, so a null means released. The transport kind never has a
// copy_into, so its absence counts only for storage.
bool buffer_usable(Buffer* b) {
  if (b->kind == BufferKind::native) return static_cast<bool>(b->engine.get());
  return b->byte_size != nullptr && b->copy_to_bytes != nullptr &&
         (b->kind != BufferKind::storage || b->copy_into != nullptr);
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
  // The byte string is allocated unfilled and written in place, which is allowed because nothing
  // else refers to it yet.
  pyb::object out = steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  engine_copy(engine, reinterpret_cast<std::byte*>(PyBytes_AS_STRING(out.ptr())), size);
  return out;
}

MediaBufferPtr buffer_engine(Buffer* b) {
  if (b->kind == BufferKind::native) return b->engine.get();
  // While the engine still holds an earlier form, that one is returned, so a routine-backed buffer
  // has at most one live engine form.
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

// The table entry is not a counted reference; buffer_clear removes it. Callers look for an
// existing wrapper first, because a second one for the same engine buffer would replace the entry.
PyObject* buffer_wrap(const MediaBufferPtr& engine) {
  Buffer* b = alloc_buffer(BufferKind::native);
  b->engine.get() = engine;
  b->in_table = true;
  wrappers()[engine.get()] = reinterpret_cast<PyObject*>(b);
  return reinterpret_cast<PyObject*>(b);
}

// The caller must have checked that data is a byte string, as the macros here do not. Byte strings
// never change or move, so the captured pointer holds for as long as the engine storage keeps its
// reference.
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

void create_buffer_type() {
  static PyType_Slot buffer_slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(buffer_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(buffer_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(buffer_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(buffer_clear)},
      {Py_tp_repr, reinterpret_cast<void*>(buffer_repr)},
      {Py_tp_setattro, reinterpret_cast<void*>(refuse_assignment)},
      {Py_tp_methods, buffer_methods},
      {Py_tp_getset, buffer_getset},
      {0, nullptr},
  };
  // Without Py_TPFLAGS_BASETYPE there are no subclasses. That is why is_buffer can compare the
  // type exactly and the constructors can ignore the class they are called on.
  static PyType_Spec buffer_spec = {"vorn_node.message.MediaBuffer", sizeof(Buffer), 0,
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, buffer_slots};
  // Its properties' texts are the stub's; CPython reads them when the class is made.
  for (PyGetSetDef* g = buffer_getset; g->name != nullptr; ++g) g->doc = declared_doc("message", "MediaBuffer", g->name);
  buffer_type = make_type(&buffer_spec);
}

}  // namespace vorn::py::message_binding

namespace vorn::py {

using namespace message_binding;

MediaBufferPtr media_buffer_from_python(pyb::handle buffer) {
  if (!is_buffer(buffer.ptr())) throw pyb::type_error("expected a MediaBuffer");
  Buffer* b = as_buffer(buffer.ptr());
  if (!buffer_usable(b)) throw pyb::value_error("media buffer was released");
  MediaBufferPtr engine = buffer_engine(b);
  // Null is returned only for a routine-backed buffer whose byte_size did not fit, such as 2**70.
  if (!engine) throw pyb::value_error("media buffer byte_size is out of range");
  return engine;
}

pyb::object media_buffer_to_python(const MediaBufferPtr& buffer) {
  if (!buffer) return borrow(Py_None);
  // A buffer that came from Python is found through its link, and one wrapped earlier through the
  // table. Both lookups give null once the Python object is gone, and a new wrapper is made.
  if (PyObject* linked = linked_object(buffer)) return borrow(linked);
  if (PyObject* wrapper = wrapper_of(buffer.get())) return borrow(wrapper);
  return steal(buffer_wrap(buffer));
}

}  // namespace vorn::py
