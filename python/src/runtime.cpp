// vorn_node.runtime: the lifecycle runtime of one Node. The Python class is a thin face over the
// engine runtime; every operation releases the GIL, since it may wait for the operation lock, and
// takes it back only to run Python (callbacks, bindings, the configuration type, status metrics).

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/bridge.hpp"
#include "vorn/runtime.hpp"

namespace vorn::py {
namespace {

// Puts a Python face on vorn::NodeRuntime. The methods of _RuntimeEngine turn their arguments into
// engine values while the GIL is held, run the engine through released, and turn the result back
// once the GIL is held again. Configurations go down as held Python objects and start's bindings
// as factories, so their conversion can wait until the engine asks and call_python takes the GIL
// back. The free functions serve other binding code: they build a Python NodeRuntime, find the
// engine runtime behind one, and turn a mapping into a BindingMap.
struct RuntimeEngine {
  std::shared_ptr<vorn::NodeRuntime> runtime;
};

// The node is converted before the GIL goes, since that reads a Python object. The guard ends only
// after the return value is built, so pybind11 stores the result with the GIL held again.
RuntimeEngine make_engine(pyb::handle node) {
  vorn::NodePtr engine_node = node_from_python(node);
  pyb::gil_scoped_release nogil;
  return RuntimeEngine{std::make_shared<vorn::NodeRuntime>(std::move(engine_node))};
}

// Converts the application's map when the runtime asks for it, after its checks.
vorn::BindingFactory ready_map(pyb::handle bindings, vorn::NodePtr node) {
  // The factory may run after the caller's handle is gone, so it captures an Owner of the mapping
  // instead of the handle.
  Owner map = hold(pyb::reinterpret_borrow<pyb::object>(bindings));
  // start runs the engine without the GIL, so the conversion has to go through call_python. A bad
  // mapping therefore raises from inside start_with, not from ready_map.
  return [map, node = std::move(node)] {
    return call_python([&] { return bindings_from_python(held(map), *node); });
  };
}

// Like ready_map, but the mapping does not exist yet: the Python callable is run, without
// arguments, when the engine calls the factory. If the engine refuses the start first, the
// callable is not run.
vorn::BindingFactory python_factory(pyb::handle factory, vorn::NodePtr node) {
  Owner call = hold(pyb::reinterpret_borrow<pyb::object>(factory));
  return [call, node = std::move(node)] {
    return call_python([&] {
      // The local reference keeps the returned mapping alive while bindings_from_python walks it.
      pyb::object bindings = held(call)();
      return bindings_from_python(bindings, *node);
    });
  };
}

// Only takes a reference and checks nothing, so a configuration of the wrong type is reported by
// the engine call that receives it.
vorn::RawConfig raw_config(pyb::handle config) {
  return vorn::RawConfig{hold(pyb::reinterpret_borrow<pyb::object>(config))};
}

// Runs fn without the GIL. The result is built before the guard ends, so fn must not touch Python
// objects or return one; callers convert afterwards. The plain auto return type yields a value,
// not a reference into the runtime.
template <class Fn>
auto released(Fn&& fn) {
  pyb::gil_scoped_release nogil;
  return fn();
}

// Creates Python objects, so it is called on the result of released, not inside it.
pyb::object optional_fault(const std::optional<vorn::Fault>& fault) {
  return fault ? fault_to_python(*fault) : pyb::none();
}

}  // namespace

// Calls the Python class, not _RuntimeEngine, so the caller gets the kind of object that
// runtime_from_python accepts.
pyb::object make_runtime(pyb::handle node) { return unit("runtime").attr("NodeRuntime")(node); }

std::shared_ptr<vorn::NodeRuntime> runtime_from_python(pyb::handle runtime) {
  // The None default sends an object without the attribute into the type check below, so it gets
  // the same TypeError as one holding something else there.
  pyb::object engine = pyb::getattr(runtime, "_vorn_engine", pyb::none());
  if (!pyb::isinstance<RuntimeEngine>(engine)) throw pyb::type_error("expected a NodeRuntime");
  // Returns a copy of the shared pointer, so the runtime stays alive even if the Python object
  // goes first.
  return engine.cast<RuntimeEngine&>().runtime;
}

vorn::BindingMap bindings_from_python(pyb::handle bindings, const vorn::Node& node) {
  // PyMapping_Items gives a list of pairs, so converting a binding, which may run Python code,
  // does not disturb an iteration over the mapping itself.
  pyb::object items = pyb::reinterpret_steal<pyb::object>(PyMapping_Items(bindings.ptr()));
  if (!items) throw pyb::error_already_set();
  vorn::BindingMap out;
  for (pyb::handle item : items) {
    auto pair = item.cast<pyb::tuple>();
    if (!PyUnicode_Check(pair[0].ptr())) throw vorn::TypeError("port binding names must be strings");
    std::string name = utf8(pair[0]);
    // A name that is no port is not refused here. With one port "a" and the mapping {"a": x, "b":
    // y}, x is bound by the kind of "a", while y is converted with BindingKind::any, and both stay
    // in the result in that order.
    vorn::PortPtr port = node.find_port(name);
    vorn::PortBindingPtr binding =
        port ? binding_for_port(pair[1], port) : binding_from_python(pair[1], vorn::BindingKind::any);
    out.emplace_back(std::move(name), std::move(binding));
  }
  return out;
}

}  // namespace vorn::py

VORN_UNIT(runtime) {
  using namespace vorn::py;
  using vorn::LifecycleState;

  pyb::class_<RuntimeEngine>(m, "_RuntimeEngine")
      .def(pyb::init(&make_engine))
      .def_property_readonly("status",
                             [](const RuntimeEngine& e) {
                               // Kept, as by is_running: a loop may read it between publishes.
                               vorn::NodeStatus status = [&] {
                                 // The guard is confined to the lambda, so it has ended before the
                                 // status is converted below.
                                 KeptGil kept;
                                 return e.runtime->status();
                               }();
                               return node_status_to_python(status);
                             })
      .def_property_readonly("state",
                             [](const RuntimeEngine& e) {
                               return to_python(released([&] { return e.runtime->lifecycle_state(); }));
                             })
      .def_property_readonly("status_sequence",
                             [](const RuntimeEngine& e) {
                               return pyb::int_(released([&] { return e.runtime->status_sequence(); }));
                             })
      .def_property_readonly("fault",
                             [](const RuntimeEngine& e) {
                               return optional_fault(released([&] { return e.runtime->fault(); }));
                             })
      .def_property_readonly("configured_contracts",
                             [](const RuntimeEngine& e) -> pyb::object {
                               auto contracts = released([&] { return e.runtime->configured_contracts(); });
                               // None means the runtime has no contracts to show; a configured
                               // node without ports would give an empty dict instead.
                               if (!contracts) return pyb::none();
                               pyb::dict out;
                               for (const auto& [name, contract] : *contracts)
                                 out[py_text(name)] = port_contract_to_python(contract);
                               return out;
                             })
      .def_property_readonly(
          "operation_lock",
          [](const RuntimeEngine& e) { return lock_to_python(engine_lock(e.runtime, e.runtime->operation_lock())); })
      .def_property_readonly(
          "status_lock",
          [](const RuntimeEngine& e) { return lock_to_python(engine_lock(e.runtime, e.runtime->status_lock())); })
      .def("describe",
           [](const RuntimeEngine& e) {
             vorn::NodeDescription description = released([&] { return e.runtime->describe(); });
             return node_description_to_python(description);
           })
      .def("configure",
           [](const RuntimeEngine& e, pyb::handle config) {
             // Made before released, because taking the reference needs the GIL, and kept as a
             // local so that it outlives the engine call.
             vorn::RawConfig raw = raw_config(config);
             vorn::NodeDescription description = released([&] { return e.runtime->configure(raw); });
             return node_description_to_python(description);
           })
      .def("validate_config",
           [](const RuntimeEngine& e, pyb::handle config) {
             vorn::RawConfig raw = raw_config(config);
             vorn::ConfigValue value = released([&] { return e.runtime->validate_config(raw); });
             // The validated value holds a Python object. The borrow adds a reference of its own
             // before the local value is destroyed.
             return pyb::reinterpret_borrow<pyb::object>(held(value));
           })
      .def("start",
           [](const RuntimeEngine& e, pyb::handle bindings) {
             // start is start_with over a mapping that already exists, so both share one engine
             // path.
             vorn::BindingFactory factory = ready_map(bindings, e.runtime->node());
             released([&] { e.runtime->start_with(factory); });
           })
      .def("start_with",
           [](const RuntimeEngine& e, pyb::handle factory) {
             vorn::BindingFactory make = python_factory(factory, e.runtime->node());
             released([&] { e.runtime->start_with(make); });
           })
      .def("stop", [](const RuntimeEngine& e) { released([&] { e.runtime->stop(); }); })
      .def("reset_fault", [](const RuntimeEngine& e) { released([&] { e.runtime->reset_fault(); }); })
      .def("shutdown", [](const RuntimeEngine& e) { released([&] { e.runtime->shutdown(); }); })
      .def("report_fault",
           [](const RuntimeEngine& e, FaultCode code, FaultMessage message) {
             released([&] { e.runtime->report_fault(code.value, message.value); });
           })
      .def("stop_locked", [](const RuntimeEngine& e) { released([&] { e.runtime->stop_locked(); }); })
      .def("reset_fault_locked", [](const RuntimeEngine& e) { released([&] { e.runtime->reset_fault_locked(); }); })
      .def("unbind_all_or_fault",
           [](const RuntimeEngine& e, pyb::handle operation) {
             // Any object is accepted and turned into text by str(), which may run Python code and
             // so comes before the GIL is released.
             std::string op = utf8(pyb::str(operation));
             released([&] { e.runtime->unbind_all_or_fault(op); });
           })
      .def("unbind_all", [](const RuntimeEngine& e) { released([&] { e.runtime->unbind_all(); }); })
      .def("bind_ports",
           [](const RuntimeEngine& e, pyb::handle bindings) {
             // Unlike start, this converts the whole mapping at once, so a bad key raises before
             // the engine is entered.
             vorn::BindingMap map = bindings_from_python(bindings, *e.runtime->node());
             released([&] { e.runtime->bind_ports(map); });
           })
      .def("close_bindings",
           [](const RuntimeEngine&, pyb::iterable bindings) {
             std::vector<vorn::PortBindingPtr> engine;
             for (pyb::handle binding : bindings) engine.push_back(binding_from_python(binding, vorn::BindingKind::any));
             // A static engine function, so the runtime object plays no part. Errors come back as
             // values and are returned as a list, not raised.
             auto errors = released([&] { return vorn::NodeRuntime::close_bindings(engine); });
             pyb::list out;
             for (const auto& error : errors) out.append(python_error(error));
             return out;
           })
      .def("require_state",
           [](const RuntimeEngine& e, pyb::handle operation, pyb::iterable states) {
             std::string op = utf8(pyb::str(operation));
             std::vector<LifecycleState> allowed;
             // The states are all converted first; one that cannot be converted raises before the
             // engine checks anything.
             for (pyb::handle state : states) allowed.push_back(lifecycle_state_from_python(state));
             released([&] { e.runtime->require_state(op, allowed); });
           })
      .def("set_state",
           [](const RuntimeEngine& e, LifecycleState state) {
             released([&] { e.runtime->set_state(state); });
           })
      .def("complete_transition",
           [](const RuntimeEngine& e, LifecycleState state) {
             // The fault is a return value here, not an exception: None stands for a transition
             // that gave no fault.
             return optional_fault(released([&] { return e.runtime->complete_transition(state); }));
           })
      .def("set_fault", [](const RuntimeEngine& e, FaultCode code, FaultMessage message) {
        released([&] { e.runtime->set_fault(code.value, message.value); });
      });
}
