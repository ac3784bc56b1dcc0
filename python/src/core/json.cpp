/*
 * Converts between Python objects and the engine's JsonValue in both directions. On the way in, a
 * Walk recurses through the object: scalars are tried first, then lists and tuples, then dicts,
 * and what is left goes to the engine's refusal. The same scalar conversion reads the dict keys.
 * Each conversion has its own Walk, which carries the rules and the set of containers currently
 * open. On the way back, a visitor picks the Python type for each alternative, and the value and
 * object functions call each other for nested data.
 */
#include "json.hpp"

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>

#include "hooks.hpp"
#include "vorn/error.hpp"

namespace vorn::py {
namespace {

namespace pyb = pybind11;
using vorn::json::HostRules;

std::string type_name(pyb::handle value) { return utf8(pyb::type::handle_of(value).attr("__name__")); }

}  // namespace

std::optional<vorn::JsonValue> json_scalar_from_python(pyb::handle value) {
  PyObject* p = value.ptr();
  if (PyUnicode_Check(p)) return vorn::JsonValue(utf8(value));
  if (p == Py_None) return vorn::JsonValue(nullptr);
  // Tested before int because Python's bool is a subclass of int: True would otherwise come out as
  // the number 1.
  if (PyBool_Check(p)) return vorn::JsonValue(p == Py_True);
  if (PyLong_Check(p)) {
    int overflow = 0;
    const long long small = PyLong_AsLongLongAndOverflow(p, &overflow);
    // -1 is also a legitimate value, and what an overflow returns, so only a pending Python error
    // marks a failure.
    if (small == -1 && PyErr_Occurred()) throw pyb::error_already_set();
    if (overflow == 0) return vorn::JsonValue(std::int64_t{small});
    // The int type's own repr is called directly, so a subclass with its own __repr__ still yields
    // plain digits. 2**63 takes this path and becomes the text 9223372036854775808.
    pyb::object digits = pyb::reinterpret_steal<pyb::object>(PyLong_Type.tp_repr(p));
    if (!digits) throw pyb::error_already_set();
    return vorn::JsonValue(vorn::JsonBigInt{utf8(digits)});
  }
  if (PyFloat_Check(p)) return vorn::JsonValue(PyFloat_AsDouble(p));
  return std::nullopt;
}

namespace {

class Walk {
 public:
  explicit Walk(HostRules rules) : rules_(rules) {}

  // Checks the depth before looking at the value, so scalars count as a level too: for [[1]]
  // started at 0, the outer list is checked at 0, the inner at 1 and the number at 2.
  vorn::JsonValue value(pyb::handle value, std::size_t depth) {
    vorn::json::check_host_depth(rules_, depth);
    if (std::optional<vorn::JsonValue> scalar = json_scalar_from_python(value)) return std::move(*scalar);
    PyObject* p = value.ptr();
    if (PyList_Check(p) || PyTuple_Check(p)) {
      Container guard(*this, value);
      // An exact list or tuple comes back as itself, a subclass as a new list made by iterating
      // it; `items` keeps the borrowed elements' container alive through the loop.
      pyb::object items = pyb::reinterpret_steal<pyb::object>(PySequence_Fast(p, "expected a sequence"));
      if (!items) throw pyb::error_already_set();
      vorn::JsonArray out;
      const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.ptr());
      out.reserve(static_cast<std::size_t>(size));
      for (Py_ssize_t i = 0; i < size; ++i) out.push_back(this->value(PySequence_Fast_GET_ITEM(items.ptr(), i), depth + 1));
      return out;
    }
    if (PyDict_Check(p)) {
      Container guard(*this, value);
      return members(value, depth + 1);
    }
    vorn::json::refuse_host_value(rules_, type_name(value));
  }

  // `depth` is that of the member values, not of the dict, so value() passes its own depth plus
  // one.
  vorn::JsonObject members(pyb::handle dict, std::size_t depth) {
    pyb::object items = pyb::reinterpret_steal<pyb::object>(PyDict_Items(dict.ptr()));  // a snapshot
    if (!items) throw pyb::error_already_set();
    vorn::JsonObject out;
    out.members.reserve(static_cast<std::size_t>(PyList_GET_SIZE(items.ptr())));
    for (pyb::handle item : items) {
      pyb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
      std::string name = vorn::json::host_key(json_scalar_from_python(key), rules_, type_name(key));
      // Appended in the dict's order with no check for a name already present.
      out.members.emplace_back(std::move(name), value(PyTuple_GET_ITEM(item.ptr(), 1), depth));
    }
    return out;
  }

 private:
  // Enters a container under the writer's rules: a cycle is refused, and deep nesting as the host's
  // recursion limit refuses it.
  class Container {
   public:
    Container(Walk& walk, pyb::handle value) : walk_(walk), object_(value.ptr()) {
      if (walk_.rules_ != HostRules::writer) return;
      // Compared by identity, and only against containers still open: [a, a] passes because the
      // first `a` has left the set before the second enters.
      if (!walk_.path_.insert(object_).second) vorn::json::refuse_circular_reference();
      if (Py_EnterRecursiveCall(" while encoding a JSON object") != 0) {
        // The destructor does not run when the constructor throws, so the entry is taken out by
        // hand.
        walk_.path_.erase(object_);
        throw pyb::error_already_set();
      }
    }
    ~Container() {
      if (walk_.rules_ != HostRules::writer) return;
      Py_LeaveRecursiveCall();
      walk_.path_.erase(object_);
    }
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;

   private:
    Walk& walk_;
    PyObject* object_;
  };

  HostRules rules_;
  // Borrowed pointers to the containers being walked, filled under the writer's rules only.
  std::unordered_set<PyObject*> path_;
};

}  // namespace

vorn::JsonValue json_from_python(pyb::handle value, HostRules rules, std::size_t depth) {
  return Walk(rules).value(value, depth);
}

// The dict itself never enters path_, so under the writer's rules a member that refers back to it
// is walked once more and refused at the second meeting.
vorn::JsonObject json_members_from_python(pyb::handle dict, HostRules rules, std::size_t depth) {
  return Walk(rules).members(dict, depth);
}

// ---- back to Python ----

pyb::object json_to_python(const vorn::JsonValue& value) {
  struct Visitor {
    pyb::object operator()(std::nullptr_t) const { return pyb::none(); }
    pyb::object operator()(bool v) const { return pyb::bool_(v); }
    pyb::object operator()(std::int64_t v) const { return pyb::int_(v); }
    pyb::object operator()(const vorn::JsonBigInt& v) const {
      PyObject* number = PyLong_FromString(v.digits.c_str(), nullptr, 10);
      if (number == nullptr) throw pyb::error_already_set();
      return pyb::reinterpret_steal<pyb::object>(number);
    }
    pyb::object operator()(double v) const { return pyb::float_(v); }
    pyb::object operator()(const std::string& v) const { return py_text(v); }
    pyb::object operator()(const vorn::JsonArray& v) const {
      pyb::list out(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) out[i] = json_to_python(v[i]);
      return out;
    }
    pyb::object operator()(const vorn::JsonObject& v) const { return json_object_to_python(v); }
  };
  return std::visit(Visitor{}, value.value);
}

pyb::dict json_object_to_python(const vorn::JsonObject& object) {
  pyb::dict out;
  // Should a name occur twice, the later value replaces the earlier one.
  for (const auto& [key, value] : object.members) out[py_text(key)] = json_to_python(value);
  return out;
}

vorn::JsonObject json_object_from_python(pyb::handle object) {
  if (!PyDict_Check(object.ptr())) throw vorn::TypeError("JSON object must be a dict");
  return json_members_from_python(object, vorn::json::HostRules::value, 0);
}

}  // namespace vorn::py
