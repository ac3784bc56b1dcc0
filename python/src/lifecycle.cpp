// vorn_node.lifecycle: lifecycle states, fault and status records, the runtime error family.

#include <array>
#include <climits>
#include <cmath>
#include <string>

#include "core/bridge.hpp"
#include "vorn/lifecycle.hpp"
#include "vorn/text.hpp"

namespace vorn::py {
namespace {

// The Python classes and state members the conversions need, looked up once while the unit is
// built, so that no conversion has to import or search for them.
struct Types {
  pyb::object state_class;
  std::array<pyb::object, 5> states;  // in LifecycleState order
  pyb::object fault_class;
  pyb::object status_class;
};

Types* types = nullptr;  // set when the unit is built; lives past finalisation

// A conversion that needs a Python class gets it here, so a call made before the unit is built
// ends in an ImportError and not in a null dereference.
const Types& require_types() {
  if (types == nullptr) throw pyb::import_error("vorn_node.lifecycle is not loaded");
  return *types;
}

// Position i pairs kStates[i] with Types::states[i], and to_python indexes states by the
// enumerator's numeric value. A new state must therefore stand here at the position equal to that
// value, and the size of states must grow with it.
constexpr std::array kStates{vorn::LifecycleState::idle, vorn::LifecycleState::configured,
                             vorn::LifecycleState::active, vorn::LifecycleState::fault,
                             vorn::LifecycleState::finalized};

// The state when `value` is a member or its text value.
std::optional<vorn::LifecycleState> try_state(pyb::handle value) {
  const Types& t = require_types();
  // Members are matched by identity, so no Python comparison code runs.
  for (std::size_t i = 0; i < kStates.size(); ++i)
    if (value.is(t.states[i])) return kStates[i];
  if (!PyUnicode_Check(value.ptr())) return std::nullopt;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  // Text with lone surrogates has no UTF-8 form and cannot name a state, so the pending error is
  // dropped and the caller sees an ordinary mismatch.
  if (text == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return vorn::parse_lifecycle_state(std::string_view(text, static_cast<std::size_t>(size)));
}

// An object with __index__ is read as an integer, anything else through its float conversion. So
// True becomes the integer 1, 2.0 stays a double, and 2**63, one past the signed range, becomes
// the double 9223372036854775808.0. NaN and infinities pass unchanged.
vorn::Metric metric_from_python(pyb::handle value, const std::string& name) {
  if (PyIndex_Check(value.ptr())) {
    pyb::object index = pyb::reinterpret_steal<pyb::object>(PyNumber_Index(value.ptr()));
    if (!index) throw pyb::error_already_set();
    int overflow = 0;
    long long as_int = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow == 0) {
      // -1 is both a valid value and the error mark; only a pending error tells them apart.
      if (as_int == -1 && PyErr_Occurred()) throw pyb::error_already_set();
      return std::int64_t{as_int};
    }
    // The integer is beyond 64 bits. The double may lose its low digits, and 10**400 has no double
    // at all, which is reported under the metric's name.
    double as_double = PyLong_AsDouble(index.ptr());
    if (as_double == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      throw vorn::ValueError("metric '" + name + "' is out of range");
    }
    return as_double;
  }
  double as_double = PyFloat_AsDouble(value.ptr());
  // Whatever the conversion raised, even an exception from the object's own __float__, is replaced
  // by a TypeError that names the metric.
  if (as_double == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    throw vorn::TypeError("metric '" + name + "' must be a number");
  }
  return as_double;
}

// A state that try_state recognises is passed on as the engine's enumerator; any other is shown by
// its text, so an unknown state still yields a message.
std::string transition_text(pyb::handle operation, pyb::handle state) {
  std::string op = pyb::str(operation).cast<std::string>();
  if (auto parsed = try_state(state)) return vorn::transition_message(op, *parsed);
  // Not one of ours: show its value as the message would for any enumeration.
  pyb::object shown = pyb::getattr(state, "value", state);
  return vorn::transition_message(op, pyb::str(shown).cast<std::string>());
}

#ifdef VORN_TEST_HOOKS
// Test hook: a record through the engine and back.
pyb::object roundtrip(pyb::handle record) {
  if (pyb::isinstance(record, require_types().fault_class)) return fault_to_python(fault_from_python(record));
  return node_status_to_python(node_status_from_python(record));
}
#endif

// Throws the engine error that kind selects and does not return; a kind other than the three
// tested gives NodeRuntimeError. state is read only for a transition, whose error does not carry
// the cause.
void raise_engine_error(const std::string& kind, const std::string& text, pyb::handle state,
                        pyb::handle cause) {
  std::exception_ptr wrapped;
  if (!cause.is_none()) {
    try {
      // error_already_set takes over the pending Python error, so the cause is made pending first,
      // then thrown and caught to obtain an exception_ptr. No Python error is left pending when
      // the engine error is thrown.
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(cause.ptr())), cause.ptr());
      throw pyb::error_already_set();
    } catch (...) {
      wrapped = std::current_exception();
    }
  }
  if (kind == "transition") throw vorn::InvalidLifecycleTransitionError(text, lifecycle_state_from_python(state));
  if (kind == "configuration") throw vorn::NodeConfigurationError(text, wrapped);
  if (kind == "operation") throw vorn::NodeOperationError(text, wrapped);
  throw vorn::NodeRuntimeError(text, wrapped);
}

}  // namespace

pyb::object to_python(vorn::LifecycleState state) {
  return require_types().states[static_cast<std::size_t>(state)];
}

// The repr keeps the quotes of a text value, so "idel" is reported as 'idel' with its quotes.
vorn::LifecycleState lifecycle_state_from_python(pyb::handle value) {
  if (auto state = try_state(value)) return *state;
  throw vorn::ValueError(vorn::not_a_member(pyb::repr(value).cast<std::string>(), "LifecycleState"));
}

pyb::object fault_to_python(const vorn::Fault& fault) {
  return require_types().fault_class(fault.code, fault.message);
}

vorn::Fault fault_from_python(pyb::handle fault) {
  // Braces evaluate left to right, so when both fields are wrong the error is about code.
  return vorn::Fault{converted<StrictText<vorn::kFaultCodeName>>(fault.attr("code")).value,
                     converted<StrictText<vorn::kFaultMessageName>>(fault.attr("message")).value};
}

pyb::dict metrics_to_python(const vorn::Metrics& metrics) {
  pyb::dict out;
  // The stored alternative decides the Python type: the integer 5 comes out as 5, the double 5.0
  // as 5.0.
  for (const auto& [name, value] : metrics) {
    if (const auto* i = std::get_if<std::int64_t>(&value))
      out[pyb::str(name)] = pyb::int_(*i);
    else
      out[pyb::str(name)] = pyb::float_(std::get<double>(value));
  }
  return out;
}

vorn::Metrics metrics_from_python(pyb::handle metrics) {
  vorn::Metrics out;
  // The items are taken as a separate list, so Python code run by a value's __index__ or __float__
  // cannot disturb the loop by changing the mapping.
  pyb::object items = pyb::reinterpret_steal<pyb::object>(PyMapping_Items(metrics.ptr()));
  if (!items) throw pyb::error_already_set();
  out.reserve(static_cast<std::size_t>(pyb::len(items)));
  for (pyb::handle item : items) {
    auto pair = item.cast<pyb::tuple>();
    std::string name = converted<StrictText<"metric names">>(pair[0]).value;
    vorn::Metric value = metric_from_python(pair[1], name);
    out.emplace_back(std::move(name), value);
  }
  return out;
}

pyb::object node_status_to_python(const vorn::NodeStatus& status) {
  const Types& t = require_types();
  pyb::object fault = status.fault ? fault_to_python(*status.fault) : pyb::none();
  return t.status_class(to_python(status.lifecycle), pyb::int_(status.status_sequence), fault,
                        metrics_to_python(status.metrics));
}

// Fields are checked in the order lifecycle, status_sequence, fault, metrics, and the first bad
// one decides the error.
vorn::NodeStatus node_status_from_python(pyb::handle status) {
  vorn::NodeStatus out;
  out.lifecycle = lifecycle_state_from_python(status.attr("lifecycle"));
  pyb::object sequence = status.attr("status_sequence");
  if (!PyLong_Check(sequence.ptr())) throw vorn::TypeError("status_sequence must be an integer");
  unsigned long long value = PyLong_AsUnsignedLongLong(sequence.ptr());
  // The error mark equals 2**64 - 1, itself a valid sequence, so the pending error must be checked
  // too. -1 and 2**64 do set one and are refused.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    throw vorn::ValueError("status_sequence must be a non-negative 64-bit integer");
  }
  out.status_sequence = value;
  pyb::object fault = status.attr("fault");
  if (!fault.is_none()) out.fault = fault_from_python(fault);
  out.metrics = metrics_from_python(status.attr("metrics"));
  return out;
}

}  // namespace vorn::py

VORN_UNIT(lifecycle) {
  using namespace vorn::py;
  add_unit_errors(m, "lifecycle");
  m.def("_transition_text", &transition_text);
#ifdef VORN_TEST_HOOKS
  test_hooks().def("lifecycle_roundtrip", &roundtrip);
#endif
  m.def("_raise_engine_error", &raise_engine_error);

  // The records and the state enumeration are vorn_node.lifecycle's.
  pyb::module_ py_types = unit_types("lifecycle");
  // Never deleted: destroying it at process exit would release Python references after the
  // interpreter is gone.
  auto* t = new Types();
  t->state_class = py_types.attr("LifecycleState");
  for (std::size_t i = 0; i < kStates.size(); ++i) {
    std::string_view value = vorn::to_string(kStates[i]);
    // Calling the enumeration with a value looks up the existing member, which is what makes the
    // identity test in try_state work.
    t->states[i] = t->state_class(pyb::str(value.data(), value.size()));
  }
  t->fault_class = py_types.attr("Fault");
  t->status_class = py_types.attr("NodeStatus");
  // Published last, so that an exception in the lookups above leaves types null and require_types
  // still refuses.
  types = t;
}
