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
  int order;         // units load in ascending order; a unit may use every unit of lower order
  const char* doc;
  UnitInit init;
};

// Records a unit; called from static initialisers through VORN_UNIT.
int register_unit(const UnitSpec& spec);

// The second half of a unit: run by its public module, vorn_node.<name>, once that has defined its
// Python classes. `ns` is that module's namespace.
using UnitFinish = void (*)(pyb::module_& unit, pyb::dict ns);
int register_finish(const char* name, UnitFinish finish);

// The public module vorn_node.<name> (imported when it is not yet). Not while the extension loads:
// the public modules import the extension.
pyb::module_ unit(std::string_view name);
// The extension's part of unit <name>, vorn_node._vorn.<name>, once built.
pyb::module_ native_unit(std::string_view name);

// Makes each named class of `unit` a context manager whose exit calls its close, as Zenoh's own
// objects are: `with` returns the object itself and never swallows an exception.
void closes_on_exit(pyb::module_& unit, std::initializer_list<const char*> class_names);

#ifdef VORN_TEST_HOOKS
// vorn_node._vorn._test_hooks: what only the tests call (conversions that cross the engine and come
// back). Built with the tests; a release build (the wheel) has none of it.
pyb::module_& test_hooks();
#endif

// The public module a unit's definitions belong to: "vorn_node.<name>".
std::string public_name(pyb::handle unit);

}  // namespace vorn::py

// Defines the body that fills vorn_node._vorn.<name> when the extension loads; `m` is that module.
#define VORN_UNIT(name, order, doc)                                                          \
  static void vorn_unit_init_##name(::pybind11::module_&);                                   \
  [[maybe_unused]] static const int vorn_unit_reg_##name =                                   \
      ::vorn::py::register_unit({#name, order, doc, &vorn_unit_init_##name});                \
  static void vorn_unit_init_##name(::pybind11::module_& m)

// Defines the body of vorn_node._vorn.<name>._finish(ns), which the public module calls after its own
// definitions: `m` is the extension's module, `ns` the public module's namespace.
#define VORN_UNIT_FINISH(name)                                                               \
  static void vorn_unit_finish_##name(::pybind11::module_&, ::pybind11::dict);               \
  [[maybe_unused]] static const int vorn_unit_fin_##name =                                   \
      ::vorn::py::register_finish(#name, &vorn_unit_finish_##name);                          \
  static void vorn_unit_finish_##name(::pybind11::module_& m, ::pybind11::dict ns)
