// The unit registry that builds the module tree of the Python face, for every binding file.
// The interpreter guards and owned references are in interpreter.hpp.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace vorn::py {

namespace pyb = pybind11;

// ---- units ----

using UnitInit = void (*)(pyb::module_& unit);

struct UnitSpec {
  const char* name;  // "routing" for vorn_node.routing
  UnitInit init;
};

// Records a unit; called from static initialisers through VORN_UNIT. The order units load in is the
// one list in module.cpp.
int register_unit(const UnitSpec& spec);

// The public module vorn_node.<name> (imported when it is not yet). Not while the extension loads:
// the public modules import the extension.
pyb::module_ unit(std::string_view name);
// The extension's part of unit <name>, vorn_node._vorn.<name>, once built.
pyb::module_ native_unit(std::string_view name);
// vorn_node._types.<name>: the enumerations, models and records of unit <name> that are Python by
// nature and that its bindings build on. The extension imports them while it loads; they never import
// it, and their classes name the public module that re-exports them as theirs.
pyb::module_ unit_types(std::string_view name);

// One name of the public module vorn_node.<unit> that the extension calls: Python code over the
// extension's own classes, which therefore cannot load before it. Looked up on first use, once the
// package has loaded, and kept for the process. Used under the GIL.
class PublicName {
 public:
  constexpr PublicName(const char* unit_name, const char* name) : unit_(unit_name), name_(name) {}
  pyb::handle get();

 private:
  const char* unit_;
  const char* name_;
  pyb::handle value_;  // a reference of its own, never dropped
};

// Makes each named class of `unit` a context manager whose exit calls its close, as Zenoh's own
// objects are: `with` returns the object itself and never swallows an exception.
void closes_on_exit(pyb::module_& unit, std::initializer_list<const char*> class_names);

#ifdef VORN_TEST_HOOKS
// vorn_node._vorn._test_hooks: what only the tests call (conversions that cross the engine and come
// back). Built with the tests; a release build (the wheel) has none of it.
pyb::module_& test_hooks();
#endif

// Whether `object` is a class that pybind11 made for a C++ type (not a Python subclass of one, nor a
// class made through the C API).
bool bound_class(pyb::handle object);

// The public module a unit's definitions belong to: "vorn_node.<name>".
std::string public_name(pyb::handle unit);

}  // namespace vorn::py

// Defines the body that fills vorn_node._vorn.<name> when the extension loads; `m` is that module.
#define VORN_UNIT(name)                                                                      \
  static void vorn_unit_init_##name(::pybind11::module_&);                                   \
  [[maybe_unused]] static const int vorn_unit_reg_##name =                                   \
      ::vorn::py::register_unit({#name, &vorn_unit_init_##name});                            \
  static void vorn_unit_init_##name(::pybind11::module_& m)
