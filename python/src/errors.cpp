/*
 * Turns engine errors into Python exceptions. Loading a unit creates its own exception classes and
 * stores them by name in one process-wide map, which also caches builtins on first use. A thrown
 * engine error is then matched against an ordered table, and the class found by name is raised
 * with the error's text. A unit's classes must be added before an error that maps to them is
 * raised.
 */
#include "errors.hpp"

#include <exception>
#include <functional>
#include <map>
#include <string>

#include "common.hpp"
#include "vorn/error.hpp"
#include "vorn/execution.hpp"

namespace vorn::py {
namespace {

// One kit exception class: where it lives, its base (a builtin or an earlier kit class) and its
// documentation text.
struct ClassDef {
  const char* unit;
  const char* name;
  const char* base;
  const char* doc;
};

constexpr ClassDef kClasses[] = {
    {nullptr, nullptr, nullptr, nullptr},  // placeholder so the table is never empty
    {"execution", "PeriodicExecutionStopTimeoutError", "RuntimeError",
     "Raised when a periodic execution thread does not stop within its timeout."},
};

// One translation: the most derived engine classes come first.
struct Translation {
  bool (*matches)(const std::exception&);
  const char* python_class;  // a kit class name, or a builtin for the generic families
};

// True for E and anything derived from it, so in the table below a base placed before its subclass
// would hide the subclass.
template <class E>
bool is(const std::exception& e) {
  return dynamic_cast<const E*>(&e) != nullptr;
}

const Translation kTranslations[] = {
    {&is<vorn::PeriodicExecutionStopTimeoutError>, "PeriodicExecutionStopTimeoutError"},
    {&is<vorn::ImportError>, "ImportError"},
    {&is<vorn::TypeError>, "TypeError"},
    {&is<vorn::ValueError>, "ValueError"},
    {&is<vorn::RuntimeError>, "RuntimeError"},
};

std::map<std::string, pyb::object, std::less<>>& classes() {
  static auto* map = new std::map<std::string, pyb::object, std::less<>>();  // lives past finalisation
  return *map;
}

// A name not in the map is looked up in builtins, so a kit class that was never added ends in an
// AttributeError.
pyb::handle resolve(std::string_view name) {
  auto it = classes().find(name);
  if (it != classes().end()) return it->second;
  pyb::object builtin = pyb::module_::import("builtins").attr(std::string(name).c_str());
  return classes().emplace(std::string(name), builtin).first->second;
}

void raise(const vorn::Error& e) {
  for (const auto& t : kTranslations) {
    if (t.matches(e)) {
      PyErr_SetString(resolve(t.python_class).ptr(), e.what());
      return;
    }
  }
  PyErr_SetString(PyExc_RuntimeError, e.what());
}

}  // namespace

// Only engine errors are caught; any other exception leaves the lambda, and pybind11 tries its
// next translator.
void register_error_translator() {
  pyb::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const vorn::Error& e) {
      raise(e);
    }
  });
}

void add_unit_errors(pyb::module_& unit, std::string_view unit_name) {
  for (const auto& def : kClasses) {
    // The null test comes first because comparing a string_view with a null pointer is undefined.
    if (def.unit == nullptr || unit_name != def.unit) continue;
    pyb::handle base = resolve(def.base);
    std::string qualified = std::string(pyb::str(unit.attr("__name__"))) + "." + def.name;
    pyb::object cls = pyb::reinterpret_steal<pyb::object>(
        PyErr_NewExceptionWithDoc(qualified.c_str(), def.doc, base.ptr(), nullptr));
    if (!cls) throw pyb::error_already_set();
    unit.attr(def.name) = cls;
    classes()[def.name] = cls;
  }
}

pyb::handle error_class(std::string_view name) { return resolve(name); }

const char* python_class_name(const vorn::Error& error) {
  for (const auto& t : kTranslations)
    if (t.matches(error)) return t.python_class;
  return "RuntimeError";
}

// Call only inside a catch handler: a bare throw with no active exception terminates the process.
void rethrow_as_python() {
  try {
    throw;
  } catch (const vorn::Error& e) {
    raise(e);
    throw pyb::error_already_set();
  }
}

}  // namespace vorn::py
