// The extension vorn_node._vorn: builds every unit's bindings as vorn_node._vorn.<unit>, in the order
// of one list, each whole when it is built; what they take from Python (enumerations, models, records)
// comes from vorn_node._types, which never imports the extension. The package's modules vorn_node.<unit>
// re-export both and add the Python code that builds on the bindings.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "hooks.hpp"
#include "stubs.hpp"
#include "units.hpp"

namespace vorn::py {
namespace {

std::vector<UnitSpec>& registry() {
  static std::vector<UnitSpec> units;
  return units;
}

constexpr const char* kRoot = "vorn_node";

// The units in the order they load: each builds on those before it (the classes its classes derive
// from, the enumerations its defaults are members of). vorn_node/__init__.py imports the public
// modules in the same order.
constexpr std::array<std::string_view, 18> kLoadOrder{
    "routing", "lifecycle", "contract", "message", "codec", "transport", "port", "execution", "node", "zenoh",
    "control_queue", "runtime", "control", "zenoh_probe", "zenoh_control", "host", "control_step", "testing",
};

// The registered units in kLoadOrder's order. A unit compiled in but not listed, or listed but not
// compiled in, is a fault of the build: the extension refuses to load.
std::vector<UnitSpec> units_in_load_order() {
  std::vector<UnitSpec> ordered;
  for (std::string_view name : kLoadOrder) {
    auto found = std::find_if(registry().begin(), registry().end(),
                              [&](const UnitSpec& spec) { return spec.name == name; });
    if (found == registry().end())
      throw pyb::import_error("the unit " + std::string(name) + " is in the load order but not in the extension");
    ordered.push_back(*found);
  }
  for (const UnitSpec& spec : registry())
    if (std::find(kLoadOrder.begin(), kLoadOrder.end(), std::string_view(spec.name)) == kLoadOrder.end())
      throw pyb::import_error(std::string("the unit ") + spec.name +
                              " is in the extension but not in the load order");
  return ordered;
}

// Runs `fill` on the unit's module with its __module__ set for the time: the classes and functions
// defined then name the public module vorn_node.<unit> as theirs, where users, reprs and pickle find
// them.
template <class Fill>
void as_public(pyb::module_& m, const std::string& public_name, Fill&& fill) {
  m.attr("__module__") = pyb::str(public_name);
  try {
    fill();
  } catch (...) {
    pyb::delattr(m, "__module__");
    throw;
  }
  pyb::delattr(m, "__module__");
}

// pybind11 gives its classes the __new__ of its common base, which makes an instance whose C++ value
// does not exist yet: methods called on one made by __new__ alone would dereference nothing. Each of
// the extension's classes gets a __new__ of its own that refuses that, written into the class's
// namespace only, so that a call of the class still takes pybind11's way (the slot is unchanged).
// Anything else (a Python subclass, which pybind11 then checks was built by its __init__, or a wrong
// argument) goes to the inherited __new__, `inherited`, with its own checks and errors.
PyObject* refusing_new(PyObject* inherited, PyObject* args, PyObject* kwds) {
  PyObject* first = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
  if (first != nullptr && PyType_Check(first)) {
    auto* cls = reinterpret_cast<PyTypeObject*>(first);
    bool bound = false;
    try {
      bound = bound_class(reinterpret_cast<PyObject*>(cls));
    } catch (...) {
      pyb::detail::try_translate_exceptions();
      return nullptr;
    }
    if (bound)
      return PyErr_Format(PyExc_TypeError,
                          "cannot create '%s' instances by __new__ alone: call the class to build one", cls->tp_name);
  }
  return PyObject_Call(inherited, args, kwds);
}

PyMethodDef g_refusing_new{"__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&refusing_new)),
                           METH_VARARGS | METH_KEYWORDS,
                           "Create and return a new object; the class itself must be called to build one."};

// Gives each class of the extension that `unit` holds (and the classes nested in them) the refusing
// __new__, once.
void refuse_bare_new(pyb::handle unit) {
  std::vector<PyTypeObject*> pending;
  auto collect = [&](PyObject* namespace_dict) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(namespace_dict, &pos, &key, &value)) {
      if (!PyType_Check(value)) continue;
      auto* type = reinterpret_cast<PyTypeObject*>(value);
      if (!bound_class(value)) continue;
      if (std::find(pending.begin(), pending.end(), type) == pending.end()) pending.push_back(type);
    }
  };
  collect(PyModule_GetDict(unit.ptr()));
  for (std::size_t i = 0; i < pending.size(); ++i) collect(pending[i]->tp_dict);
  for (PyTypeObject* type : pending) {
    if (PyDict_GetItemString(type->tp_dict, "__new__") != nullptr) continue;
    pyb::object inherited = pyb::getattr(pyb::handle(reinterpret_cast<PyObject*>(type)), "__new__");
    pyb::object guard = pyb::reinterpret_steal<pyb::object>(PyCFunction_NewEx(&g_refusing_new, inherited.ptr(), nullptr));
    if (!guard || PyDict_SetItemString(type->tp_dict, "__new__", guard.ptr()) < 0) throw pyb::error_already_set();
    PyType_Modified(type);
  }
}

pyb::module_ build_unit(pyb::module_ ext, const UnitSpec& spec) {
  pyb::module_ m = ext.def_submodule(spec.name);
  std::string name = std::string(kRoot) + "." + spec.name;
  pyb::module_::import("sys").attr("modules")[m.attr("__name__")] = m;
  as_public(m, name, [&] { spec.init(m); });
  return m;
}

}  // namespace

bool bound_class(pyb::handle object) {
  if (!PyType_Check(object.ptr())) return false;
  auto* type = reinterpret_cast<PyTypeObject*>(object.ptr());
  for (const pyb::detail::type_info* info : pyb::detail::all_type_info(type))
    if (info->type == type) return true;
  return false;
}

int register_unit(const UnitSpec& spec) {
  registry().push_back(spec);
  return static_cast<int>(registry().size());
}

pyb::module_ unit(std::string_view name) {
  return pyb::module_::import((std::string(kRoot) + "." + std::string(name)).c_str());
}

pyb::module_ native_unit(std::string_view name) {
  return pyb::module_::import((std::string(kRoot) + "._vorn." + std::string(name)).c_str());
}

pyb::module_ unit_types(std::string_view name) {
  return pyb::module_::import((std::string(kRoot) + "._types." + std::string(name)).c_str());
}

pyb::handle PublicName::get() {
  // Two threads may both look it up (the import can let the GIL go): they find the same object.
  if (!value_) value_ = pyb::object(unit(unit_).attr(name_)).release();
  return value_;
}

std::string public_name(pyb::handle unit) {
  std::string name = pyb::str(unit.attr("__name__")).cast<std::string>();
  std::string prefix = std::string(kRoot) + "._vorn.";
  if (name.rfind(prefix, 0) == 0) name = std::string(kRoot) + "." + name.substr(prefix.size());
  return name;
}

#ifdef VORN_TEST_HOOKS
pyb::module_& test_hooks() {
  static pyb::module_* hooks = new pyb::module_();  // filled when the extension loads, kept for the process
  return *hooks;
}
#endif

void closes_on_exit(pyb::module_& unit, std::initializer_list<const char*> class_names) {
  for (const char* name : class_names) {
    pyb::object type = unit.attr(name);
    pyb::setattr(type, "__enter__",
                 pyb::cpp_function([](pyb::object self) { return self; }, pyb::is_method(type),
                                   pyb::name("__enter__")));
    pyb::setattr(type, "__exit__",
                 pyb::cpp_function([](pyb::object self, pyb::args) { self.attr("close")(); }, pyb::is_method(type),
                                   pyb::name("__exit__")));
  }
}

}  // namespace vorn::py

PYBIND11_MODULE(_vorn, ext) {
  using namespace vorn::py;
  // Signatures and texts come from the stubs; pybind11 writes none of its own.
  pyb::options options;
  options.disable_function_signatures();
  register_error_translator();
  install_host_hooks();

  const std::vector<UnitSpec> units = units_in_load_order();
#ifdef VORN_TEST_HOOKS
  test_hooks() = ext.def_submodule("_test_hooks");
  pyb::module_::import("sys").attr("modules")["vorn_node._vorn._test_hooks"] = test_hooks();
#endif
  std::vector<pyb::module_> built;
  for (const auto& spec : units) built.push_back(build_unit(ext, spec));
  // Declared once every unit is built: a unit's class may define again what an earlier unit's base
  // defines, which pybind11 does only over its own functions.
  for (std::size_t i = 0; i < units.size(); ++i) {
    declare_from_stub(built[i], units[i].name);
    refuse_bare_new(built[i]);
  }
#ifdef VORN_TEST_HOOKS
  declare_from_stub(test_hooks(), "_test_hooks");
#endif
  declare_from_stub(ext, "");
}
