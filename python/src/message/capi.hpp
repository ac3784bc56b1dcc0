// Helpers over Python's C API for the message unit's native types (python/src/message/): owned
// references, entry points that turn exceptions into the pending Python error, integers and text read
// without a pending error, and arguments bound as a Python function binds them.
#pragma once

#include <Python.h>

#include <cstdint>
#include <new>
#include <string>

#include "core/bridge.hpp"
#include "vorn/message.hpp"

namespace vorn::py::message_binding {

using pyb::detail::try_translate_exceptions;

inline pyb::object steal(PyObject* p) {
  if (p == nullptr) throw pyb::error_already_set();
  return pyb::reinterpret_steal<pyb::object>(p);
}

inline pyb::object borrow(PyObject* p) { return pyb::reinterpret_borrow<pyb::object>(p); }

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

// The qualified name of a type, "?" when it has none.
std::string type_name(PyObject* type);

// The text as UTF-8; false (and no pending error) when `object` is no str or holds lone surrogates.
inline bool utf8_of(PyObject* object, std::string& out) {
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
inline PyObject* as_int(PyObject* object, pyb::object& index) {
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
inline bool int64_of(PyObject* object, std::int64_t& out) {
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
inline bool uint64_of(PyObject* object, std::uint64_t& out) {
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
inline HostIntegerView host_integer(PyObject* value) {
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow == 0) return HostIntegerView::of(n);
  return {overflow > 0 ? INT64_MAX : INT64_MIN, false, (PyLong_AsUnsignedLongLongMask(value) & 1u) != 0};
}

// Python's `value <= 0`, with the host's own error for values that do not compare with 0.
bool at_most_zero(PyObject* value);

// Binds call arguments to `names` as a Python function of those parameters would, with its texts
// (`function` named as `owner`'s method when given): the first `positional` names may come by
// position, the rest only by keyword, and every name is required.
// Raw C: with Python's own binding (a def __init__ handing on to the record) a Message is built 2.6x
// slower by position and 1.9x by keyword, with pybind11's 4x and 3.7x, bench/message_bench.py
// "(1, 2, payload)" and "keywords" of "Message" against "Python protocol on native" and "pybind11
// class". A Python binder of a class method would also count the class among the positional ones.
void bind_arguments(PyTypeObject* owner, const char* function, PyObject* args, PyObject* kwargs,
                    const char* const* names, int count, int positional, PyObject** out);

// destination[:] = value.
void assign_whole(PyObject* destination, PyObject* value);

// dataclasses.FrozenInstanceError (AttributeError where it cannot be imported), as frozen records
// raise it.
PyObject* frozen_error();

// The setattro of a type whose attributes never change: the frozen error for every name.
int refuse_assignment(PyObject* self, PyObject* name, PyObject* value);

// Storage slot for a C++ member inside a Python object (which is allocated by Python, not by new).
template <class T>
struct Slot {
  alignas(T) unsigned char bytes[sizeof(T)];
  void init() { new (bytes) T(); }
  void destroy() { get().~T(); }
  T& get() { return *std::launder(reinterpret_cast<T*>(bytes)); }
};

#define VORN_METHOD(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

// A heap type made from `spec`, kept for the life of the process.
PyTypeObject* make_type(PyType_Spec* spec);

}  // namespace vorn::py::message_binding
