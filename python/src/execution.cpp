// vorn_node.execution: periodic execution of a Node-owned step on a thread of its own.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>

#include "core/bridge.hpp"
#include "vorn/execution.hpp"

namespace {

namespace pyb = pybind11;
using vorn::py::held;
using vorn::py::hold;

// The step and the reporter run on the execution's thread, which holds the interpreter lock only
// inside them; a Python error leaves as itself.
vorn::ExecutionStep python_step(pyb::object step) {
  return [step = hold(std::move(step))] {
    vorn::py::call_python([&] { held(step)(); });
  };
}

vorn::FaultReporter python_fault_reporter(pyb::object reporter) {
  return [reporter = hold(std::move(reporter))](const std::string& code, const std::string& message) {
    vorn::py::call_python([&] { held(reporter)(vorn::py::py_text(code), vorn::py::py_text(message)); });
  };
}

std::unique_ptr<vorn::PeriodicExecution> make_execution(pyb::handle name, vorn::py::PositiveInt64 period_ns,
                                                        pyb::handle step, pyb::handle fault_reporter) {
  vorn::PeriodicExecutionOptions options;
  // Only emptiness is tested; the thread shows str(name) and messages quote repr(name).
  if (PyObject_IsTrue(name.ptr()) == 1) {
    options.name = vorn::py::utf8(pyb::str(name));
    options.quoted_name = vorn::py::utf8(pyb::repr(name));
  } else if (PyErr_Occurred()) {
    throw pyb::error_already_set();
  }
  options.period_ns = period_ns.value;
  options.step = python_step(pyb::reinterpret_borrow<pyb::object>(step));
  options.fault_reporter = python_fault_reporter(pyb::reinterpret_borrow<pyb::object>(fault_reporter));
  return std::make_unique<vorn::PeriodicExecution>(std::move(options));
}

}  // namespace

VORN_UNIT(execution) {
  using vorn::PeriodicExecution;
  vorn::py::add_unit_errors(m, "execution");

  pyb::class_<PeriodicExecution>(m, "PeriodicExecution")
      .def(pyb::init(&make_execution))
      .def_property_readonly("is_running",
                             [](const PeriodicExecution& self) {
                               pyb::gil_scoped_release nogil;
                               return self.is_running();
                             })
      .def("start", &PeriodicExecution::start, pyb::call_guard<pyb::gil_scoped_release>())
      .def(
          "stop",
          [](PeriodicExecution& self, vorn::py::PositiveInt64 timeout_ns) {
            pyb::gil_scoped_release nogil;
            self.stop(timeout_ns.value);
          });

  m.def("_skip_missed_starts", &vorn::skip_missed_starts);
}
