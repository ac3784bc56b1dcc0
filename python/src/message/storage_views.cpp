// Engine storage seen from Python: memoryviews over engine bytes (read-only, or writable for a loan),
// the table of loans handed out, and the writable window that Python copy routines fill.
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "message/internal.hpp"

namespace vorn::py::message_binding {
namespace {

// ---- engine bytes as a buffer ----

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

// Loans handed out, by the address of their memory, so that a media buffer made over that memory is
// the loan itself (which a shared-memory publish sends as it is), not a view that is copied. Under the
// GIL; entries of loans that are gone are dropped when met or when the table has grown.
std::unordered_map<const std::byte*, std::weak_ptr<const MediaBuffer>>& loans() {
  static auto* table = new std::unordered_map<const std::byte*, std::weak_ptr<const MediaBuffer>>();
  return *table;
}

// ---- the writable window onto engine storage ----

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

}  // namespace

PyTypeObject* destination_type = nullptr;

pyb::object exported_view(const ByteView& bytes, bool writable) {
  auto* exporter = reinterpret_cast<EngineBytes*>(engine_bytes_type->tp_alloc(engine_bytes_type, 0));
  if (exporter == nullptr) throw pyb::error_already_set();
  exporter->view.init();
  exporter->view.get() = bytes;
  exporter->writable = writable;
  pyb::object holder = steal(reinterpret_cast<PyObject*>(exporter));
  return steal(PyMemoryView_FromObject(holder.ptr()));
}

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

void create_storage_types() {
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
}

}  // namespace vorn::py::message_binding

namespace vorn::py {

using namespace message_binding;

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

}  // namespace vorn::py
