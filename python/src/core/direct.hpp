// Methods entered without pybind11's dispatch for their usual call (a publish, once per message);
// every other call goes on to pybind11's own function, so its argument handling and texts hold.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>

namespace vorn::py {

namespace pyb = pybind11;

// The classes a direct entry has checked once through pybind11's caster, each kept alive so that
// its address names no other class later.
using CheckedClasses = std::array<PyTypeObject*, 4>;

// The C++ object of `self` when it is an instance of T's class or of a subclass with T's plain
// layout; null when the call must go through pybind11 (another layout, or an instance whose __init__
// has not run, which pybind11 refuses).
template <class T>
T* plain_self(PyObject* self, CheckedClasses& checked) {
  auto* instance = reinterpret_cast<pyb::detail::instance*>(self);
  PyTypeObject* type = Py_TYPE(self);
  if (std::find(checked.begin(), checked.end(), type) == checked.end()) {
    pyb::detail::make_caster<T&> caster;
    if (!PyObject_TypeCheck(self, pyb::detail::get_type_info(typeid(T))->type) || !caster.load(self, false) ||
        caster.value == nullptr || !instance->simple_layout)
      return nullptr;
    void* loaded = static_cast<void*>(&pyb::detail::cast_op<T&>(caster));
    if (loaded != instance->get_value_and_holder().value_ptr()) return nullptr;
    auto free = std::find(checked.begin(), checked.end(), nullptr);
    if (free == checked.end()) return static_cast<T*>(loaded);
    *free = reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(type)));
  }
  return static_cast<T*>(instance->get_value_and_holder().value_ptr());
}

using DirectEntry = PyObject* (*)(PyObject* unused, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// Replaces the pybind11 method `name` of `cls` by `entry`, under pybind11's name, flags and text;
// returns pybind11's function (kept for the life of the process), to which `entry` passes the calls
// it does not take itself.
PyObject* enter_directly(pyb::handle cls, const char* name, DirectEntry entry);

// `function(args...)` by the vectorcall protocol, without pybind11's argument tuple (a delivery
// makes one call per message). Needs the GIL.
template <class... Args>
pyb::object call_direct(pyb::handle function, Args... args) {
  PyObject* values[] = {nullptr, pyb::handle(args).ptr()...};
  PyObject* result = PyObject_Vectorcall(function.ptr(), values + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr);
  if (result == nullptr) throw pyb::error_already_set();
  return pyb::reinterpret_steal<pyb::object>(result);
}

// The object a weak reference points to, or None once it is gone, without calling the reference.
// Needs the GIL.
inline pyb::object weak_target(pyb::handle reference) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* target = nullptr;
  if (PyWeakref_GetRef(reference.ptr(), &target) < 0) throw pyb::error_already_set();
  return target != nullptr ? pyb::reinterpret_steal<pyb::object>(target) : pyb::none();
#else
  PyObject* target = PyWeakref_GetObject(reference.ptr());
  if (target == nullptr) throw pyb::error_already_set();
  return pyb::reinterpret_borrow<pyb::object>(target);  // None once it is gone
#endif
}

}  // namespace vorn::py
