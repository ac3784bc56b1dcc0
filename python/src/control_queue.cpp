// vorn_node.control_queue: the cooperative control queue that moves control operations onto the
// application thread.

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include "core/bridge.hpp"
#include "vorn/control_queue.hpp"

namespace vorn::py {
namespace {

unsigned long main_thread_ident = 0;  // set when the unit is built

pyb::handle queue_class;  // a reference the unit keeps for good: lives past finalisation

// The host interrupts only its main thread (a signal such as Ctrl-C), so only a wait there checks.
void check_signals() {
  if (PyThread_get_thread_ident() != main_thread_ident || !interpreter_alive()) return;
  pyb::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) throw pyb::error_already_set();
}

// timeout_s as seconds: a number that is no boolean, checked as the engine checks it. An integer too
// large for a double is refused as the host refuses to add it to its clock.
double timeout_from_python(pyb::handle timeout_s) {
  PyObject* value = timeout_s.ptr();
  if (PyBool_Check(value) || !(PyLong_Check(value) || PyFloat_Check(value)))
    CooperativeControlQueue::refuse_timeout();
  double seconds = 0;
  if (PyLong_Check(value)) {
    seconds = PyLong_AsDouble(value);
    if (seconds == -1.0 && PyErr_Occurred()) throw pyb::error_already_set();  // OverflowError
  } else {
    seconds = PyFloat_AsDouble(value);
  }
  CooperativeControlQueue::validate_timeout(seconds);
  return seconds;
}

CooperativeControlQueue::Operation python_operation(pyb::object operation) {
  return [operation = hold(std::move(operation))] {
    call_python([&] { held(operation)(); });  // its result is dropped
  };
}

}  // namespace

CooperativeControlQueue::InterruptCheck signal_check() { return &check_signals; }

std::shared_ptr<CooperativeControlQueue> queue_from_python(pyb::handle object) {
  if (!queue_class || !pyb::isinstance(object, queue_class)) return nullptr;
  return object.cast<std::shared_ptr<CooperativeControlQueue>>();
}

}  // namespace vorn::py

VORN_UNIT(control_queue) {
  using vorn::CooperativeControlQueue;
  using namespace vorn::py;
  add_unit_errors(m, "control_queue");
  main_thread_ident = pyb::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();

  pyb::class_<CooperativeControlQueue, std::shared_ptr<CooperativeControlQueue>> cls(m, "CooperativeControlQueue");
  cls.def(pyb::init<>())
      .def(
          "submit",
          [](CooperativeControlQueue& self, pyb::object operation) {
            auto run = python_operation(std::move(operation));
            pyb::gil_scoped_release nogil;
            self.submit(std::move(run), signal_check());
          })
      .def(
          "process_next",
          [](CooperativeControlQueue& self, pyb::handle timeout_s) {
            const double seconds = timeout_from_python(timeout_s);
            pyb::gil_scoped_release nogil;
            return self.process_next(seconds, signal_check());
          })
      .def("close", &CooperativeControlQueue::close, pyb::call_guard<pyb::gil_scoped_release>())
      .def_property_readonly("_closed",
                             [](const CooperativeControlQueue& self) {
                               pyb::gil_scoped_release nogil;
                               return self.closed();
                             })
      .def_property_readonly("_pending_count", [](const CooperativeControlQueue& self) {
        pyb::gil_scoped_release nogil;
        return self.pending_count();
      });
  queue_class = cls;
  queue_class.inc_ref();

  m.def("_validate_timeout", [](pyb::handle timeout_s) { timeout_from_python(timeout_s); });
}
