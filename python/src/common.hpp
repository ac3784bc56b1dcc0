// Helpers of the Python face shared by every binding file: the unit registry that builds the module
// tree, interpreter guards, and owned references that are safe to drop from any thread.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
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
  bool lazy;  // built on first import instead of when the root loads
};

// Records a unit; called from static initialisers through VORN_UNIT.
int register_unit(const UnitSpec& spec);

// The loaded unit vorn_node.<name> (importing it when it is lazy).
pyb::module_ unit(std::string_view name);

// Runs Python source that defines class shapes the host library must own (enumerations, data-model
// classes) in a fresh namespace whose __name__ is the unit's qualified name. `globals` seeds it.
pyb::dict run_python(std::string_view qualified_unit, const char* source, pyb::dict globals = {});

// ---- interpreter state ----

// False once interpreter shutdown has begun: nothing may touch Python objects then.
bool interpreter_alive() noexcept;

// Drops references owned by the engine, from any thread. A thread that runs Python code takes the
// GIL for it; a thread of a library (Zenoh's own, which must never wait for the GIL) leaves them to
// the interpreter, which drops them soon after with its next pending call. Once the interpreter is
// finalizing the references stay behind.
void release_references(PyObject* const* objects, std::size_t count) noexcept;
// Runs `release(state)` under the GIL by the same rule: now, or soon after on the interpreter's thread.
void release_with_gil(void (*release)(void* state), void* state) noexcept;

// Owns one Python object behind a type-erased pointer that engine code may copy and drop on any
// thread; the last drop releases it as release_references does.
std::shared_ptr<const void> hold(pyb::object object);

// The Python object behind a pointer made by hold().
inline pyb::handle held(const std::shared_ptr<const void>& owner) {
  return *static_cast<const pyb::object*>(owner.get());
}

}  // namespace vorn::py

#define VORN_UNIT_IMPL(name, order, doc, lazy)                                               \
  static void vorn_unit_init_##name(::pybind11::module_&);                                   \
  [[maybe_unused]] static const int vorn_unit_reg_##name =                                   \
      ::vorn::py::register_unit({#name, order, doc, &vorn_unit_init_##name, lazy});          \
  static void vorn_unit_init_##name(::pybind11::module_& m)

// Defines the body that fills vorn_node.<name>; `m` is the unit's module.
#define VORN_UNIT(name, order, doc) VORN_UNIT_IMPL(name, order, doc, false)
#define VORN_LAZY_UNIT(name, order, doc) VORN_UNIT_IMPL(name, order, doc, true)
