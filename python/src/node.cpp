// vorn_node.node: the Node base class that applications build on, its configuration and description
// types. The Python class holds what the application gave (configuration type, callbacks, ports);
// the engine Node behind it reads them through a weak reference when it needs them, so a Node that
// refers to itself through its callbacks is still collected.

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>

#include "core/bridge.hpp"
#include "vorn/node.hpp"

namespace vorn::py {
namespace {

// ---- the configuration type, read from the Python Node when needed ----

pyb::object validation_error_class() {
  static auto* cls = new pyb::object(pyb::module_::import("pydantic").attr("ValidationError"));  // outlives finalisation
  return *cls;
}

// The Python Node behind a weak reference, or None once it is gone.
pyb::object referent(const Owner& weak) { return held(weak)(); }

// Both methods look up config_type on the Python Node at each call, so a type assigned later takes
// effect at the next one.
class PythonConfigSchema final : public vorn::ConfigSchema {
 public:
  explicit PythonConfigSchema(Owner node) : node_(std::move(node)) {}

  vorn::ConfigValue validate(const vorn::RawConfig& raw) const override {
    return call_python([&] {
      pyb::object config_type = config_type_of();
      // A plain copy of the map, as the type receives it.
      pyb::object copy;
      // The raw configuration is either engine JSON, turned into Python objects, or a held Python
      // mapping, which dict(...) copies one level deep: a validator that adds or removes keys
      // leaves the original map alone, while nested values stay shared.
      if (const auto* json = std::get_if<vorn::JsonObject>(&raw.value)) {
        copy = json_object_to_python(*json);
      } else {
        copy = pyb::reinterpret_borrow<pyb::object>(reinterpret_cast<PyObject*>(&PyDict_Type))(
            held(std::get<std::shared_ptr<const void>>(raw.value)));
      }
      try {
        return hold(config_type.attr("model_validate")(copy));
      } catch (pyb::error_already_set& e) {
        // Only pydantic's ValidationError becomes a NodeConfigurationError, with its text as the
        // message and the original exception passed along; any other Python error is rethrown as
        // it is.
        if (!e.matches(validation_error_class())) throw;
        throw vorn::NodeConfigurationError(utf8(pyb::str(e.value())), std::current_exception());
      }
    });
  }

  vorn::JsonObject json_schema() const override {
    return call_python([&] {
      pyb::object schema = config_type_of().attr("model_json_schema")();
      return json_object_from_python(schema);
    });
  }

 private:
  // The local node is a strong reference, so the Node cannot vanish between the check and the
  // attribute read. A Node that is gone is an error here, whereas the callbacks skip it, having no
  // value to give back.
  pyb::object config_type_of() const {
    pyb::object node = referent(node_);
    if (node.is_none()) throw vorn::RuntimeError("Node is gone");
    return node.attr("config_type");
  }

  Owner node_;
};

// Reads the callback attribute at the moment of the call; None is skipped.
std::function<void()> lifecycle_callback(Owner node, const char* attribute) {
  // Keeps the attribute pointer, not a copy of the text, so the text must outlive the returned
  // function; the callers pass string literals.
  return [node = std::move(node), attribute] {
    call_python([&] {
      pyb::object self = referent(node);
      if (self.is_none()) return;
      pyb::object callback = self.attr(attribute);
      if (!callback.is_none()) callback();
    });
  };
}

// ---- the engine side of a Python Node ----

struct NodeEngine {
  // node_from_python finds this object under the Python Node's _vorn_engine. It owns a share of
  // the engine, while self points back without keeping the Python Node alive.
  vorn::NodePtr node;
  Owner self;  // a weak reference to the Python Node
};

NodeEngine make_engine(pyb::handle self) {
  Owner weak = hold(pyb::weakref(self));
  vorn::Node::Options options;
  options.config_schema = std::make_shared<PythonConfigSchema>(weak);
  // Written out apart from the other callbacks because it takes an argument: config must be a held
  // Python object, as validate returns, for held to turn it back.
  options.callbacks.on_configure = [weak](const vorn::ConfigValue& config) {
    call_python([&] {
      pyb::object node = referent(weak);
      if (node.is_none()) return;
      pyb::object callback = node.attr("_configure_callback");
      if (!callback.is_none()) callback(held(config));
    });
  };
  options.callbacks.on_start = lifecycle_callback(weak, "_start_callback");
  options.callbacks.on_stop = lifecycle_callback(weak, "_stop_callback");
  options.callbacks.on_reset_fault = lifecycle_callback(weak, "_reset_fault_callback");
  options.callbacks.on_shutdown = lifecycle_callback(weak, "_shutdown_callback");
  // status_metrics is read as an attribute, not called, each time the engine asks; a Node that is
  // gone gives empty metrics.
  options.status_metrics = [weak]() -> vorn::Metrics {
    return call_python([&]() -> vorn::Metrics {
      pyb::object node = referent(weak);
      if (node.is_none()) return {};
      return metrics_from_python(node.attr("status_metrics"));
    });
  };
  return NodeEngine{vorn::Node::create(std::move(options)), weak};
}

// A reporter the application installs itself: it calls the Node's `_fault_reporter`, so the Node
// holds the reporter where the collector sees it.
vorn::FaultReporter python_reporter(Owner weak) {
  // Captures only the weak reference, so replacing _fault_reporter on the Node redirects later
  // faults without a new attachment.
  return [weak](const std::string& code, const std::string& message) {
    call_python([&] {
      pyb::object node = referent(weak);
      if (node.is_none()) return;
      node.attr("_fault_reporter")(py_text(code), py_text(message));
    });
  };
}

pyb::object create_host(pyb::handle node, pyb::handle node_id, pyb::handle connection) {
  // The None default lets a host unit without _NodeHost reach the refusal below; a host unit that
  // cannot be imported raises here.
  pyb::object host_class = pyb::getattr(unit("host"), "_NodeHost", pyb::none());
  if (!host_class.is_none()) {
    pyb::dict kwargs;
    kwargs["node_id"] = node_id;
    kwargs["connection"] = connection;
    return host_class(node, **kwargs);
  }
  // Without a host, refuse as far as creating one would have: the identifier, then the attachment.
  unit("routing").attr("validate_node_id")(node_id);
  vorn::NodePtr engine = node_from_python(node);
  {
    pyb::gil_scoped_release nogil;
    engine->require_unattached();
  }
  throw vorn::RuntimeError("Zenoh host is not available yet");
}

// ---- locks ----

struct LockObject {
  EngineLock lock;
};

bool acquire(LockObject& self, bool blocking, double timeout) {
  // The wait is worked out before the GIL is let go. If it were kept during the wait, a holder
  // that needs the GIL to reach its unlock could never release the lock, and both threads would
  // stand still.
  const vorn::LockWait wait = vorn::LockWait::of(blocking, timeout);
  pyb::gil_scoped_release nogil;
  return self.lock.acquire(wait);
}

}  // namespace

pyb::object lock_to_python(EngineLock lock) { return pyb::cast(LockObject{std::move(lock)}); }

// A with block asks for a blocking wait with a timeout of -1.0, which for Python's own locks means
// no limit. __exit__ returns None, so an exception from the block goes on after the unlock.
static void define_lock_class(pyb::module_& m) {
  pyb::class_<LockObject>(m, "_EngineLock")
      .def("acquire", &acquire)
      .def("release", [](LockObject& self) { self.lock.unlock(); })
      .def("locked", [](LockObject& self) { return self.lock.locked(); })
      .def("__enter__", [](LockObject& self) { return acquire(self, true, -1.0); })
      .def("__exit__", [](LockObject& self, pyb::handle, pyb::handle, pyb::handle) { self.lock.unlock(); });
}

vorn::NodePtr node_from_python(pyb::handle node) {
  // A missing attribute reads as None, which is no NodeEngine, so a plain object and a Node that
  // has not set its engine yet both end in the TypeError.
  pyb::object engine = pyb::getattr(node, "_vorn_engine", pyb::none());
  if (!pyb::isinstance<NodeEngine>(engine)) throw pyb::type_error("expected a Node");
  return engine.cast<NodeEngine&>().node;
}

pyb::object node_description_to_python(const vorn::NodeDescription& description) {
  pyb::dict contracts;
  for (const auto& [name, contract] : description.port_contracts)
    contracts[py_text(name)] = port_contract_to_python(contract);
  return unit("node").attr("NodeDescription")(json_object_to_python(description.config_schema), contracts);
}

vorn::NodeDescription node_description_from_python(pyb::handle description) {
  vorn::NodeDescription out;
  out.config_schema = json_object_from_python(description.attr("config_schema"));
  // PyMapping_Items accepts any mapping, not just a dict, and returns a new list, hence the steal;
  // on failure it returns null with the Python error set.
  pyb::object items = pyb::reinterpret_steal<pyb::object>(PyMapping_Items(description.attr("port_contracts").ptr()));
  if (!items) throw pyb::error_already_set();
  for (pyb::handle item : items) {
    auto pair = item.cast<pyb::tuple>();
    // Keys are checked before conversion and a null contract is refused below, so one bad entry
    // fails the whole description and nothing partial is returned.
    if (!PyUnicode_Check(pair[0].ptr())) throw vorn::TypeError("port names must be strings");
    vorn::PortContractPtr contract = port_contract_from_python(pair[1]);
    if (!contract) throw vorn::TypeError("port contracts must be PortContract values");
    out.port_contracts.emplace_back(utf8(pair[0]), std::move(contract));
  }
  return out;
}

}  // namespace vorn::py

VORN_UNIT(node) {
  using namespace vorn::py;

  define_lock_class(m);

  // Methods that dispatch, describe, attach or report let go of the GIL around the engine call,
  // and Python code run from inside it goes through call_python. Those that make ports work on
  // Python arguments and keep the GIL. The lock properties pass e.node as owner, so a lock object
  // keeps its engine alive.
  pyb::class_<NodeEngine>(m, "_NodeEngine")
      .def(pyb::init(&make_engine))
      .def_property_readonly("callback_execution_lock",
                             [](const NodeEngine& e) { return lock_to_python(engine_lock(e.node, e.node->callback_execution_lock())); })
      .def_property_readonly("request_execution_lock",
                             [](const NodeEngine& e) { return lock_to_python(engine_lock(e.node, e.node->request_execution_lock())); })
      .def("describe",
           [](const NodeEngine& e) {
             // Declared outside the block so that it outlives the release; turning it into Python
             // objects needs the GIL back.
             vorn::NodeDescription description;
             {
               pyb::gil_scoped_release nogil;
               description = e.node->describe();
             }
             return node_description_to_python(description);
           })
      .def("polled_input",
           [](const NodeEngine&, pyb::handle name, pyb::handle payload, pyb::handle capacity, pyb::handle overflow,
              pyb::handle transport) {
             // The port is only made here, without using the Node; add_port is what hands a port
             // to the engine.
             return port_to_python(make_polled_input_port(name, payload, capacity, overflow, transport));
           })
      .def("callback_input",
           [](const NodeEngine& e, pyb::handle name, pyb::handle payload, pyb::handle capacity, pyb::handle overflow,
              pyb::handle transport, pyb::handle callback) {
             // Unlike a polled port, this one is given the Node's callback dispatcher when it is
             // made, before add_port.
             return declare_callback_input_port(name, payload, capacity, overflow, transport, callback,
                                                e.node->callback_dispatcher());
           })
      .def("stream_output",
           [](const NodeEngine&, pyb::handle name, pyb::handle payload, pyb::handle transport) {
             return port_to_python(make_stream_output_port(name, payload, transport));
           })
      .def("request_client",
           [](const NodeEngine&, pyb::handle name, pyb::handle request, pyb::handle response,
              pyb::handle request_transport, pyb::handle response_transport) {
             return port_to_python(
                 make_request_client_port(name, request, response, request_transport, response_transport));
           })
      .def("request_server",
           [](const NodeEngine& e, pyb::handle name, pyb::handle request, pyb::handle response, pyb::handle handler,
              pyb::handle request_transport, pyb::handle response_transport) {
             return declare_request_server_port(name, request, response, handler, e.node->request_dispatcher(),
                                                request_transport, response_transport);
           })
      .def("add_port",
           [](const NodeEngine& e, pyb::handle port) {
             // The Python object is read while the GIL is held; after that only the engine pointer
             // is used.
             vorn::PortPtr engine = port_from_python(port);
             pyb::gil_scoped_release nogil;
             e.node->add_port(std::move(engine));
           })
      .def("dispatch_callback",
           [](const NodeEngine& e, pyb::handle callback, pyb::handle message) {
             // The engine gets an empty message just to run its dispatch; the lambda ignores it
             // and passes on the caller's Python message. It captures by reference, so it must not
             // run after dispatch_callback has returned.
             pyb::gil_scoped_release nogil;
             e.node->dispatch_callback(
                 [&](const vorn::ReceivedMessage&) { call_python([&] { callback(message); }); },
                 vorn::ReceivedMessage{});
           })
      .def("dispatch_request",
           [](const NodeEngine& e, pyb::handle handler, pyb::handle payload) {
             // Carries the handler's result past the engine, which is given a null payload both
             // ways. Declared outside the release so that it is returned, or dropped on an
             // exception, with the GIL held.
             pyb::object reply;
             {
               pyb::gil_scoped_release nogil;
               e.node->dispatch_request(
                   [&](const vorn::PayloadPtr&) -> vorn::PayloadPtr {
                     call_python([&] { reply = handler(payload); });
                     return nullptr;
                   },
                   nullptr);
             }
             return reply;
           })
      .def("report_fault",
           [](const NodeEngine& e, FaultCode code, FaultMessage message) {
             // Both arguments were converted before the body ran, so the GIL is not needed to read
             // them.
             pyb::gil_scoped_release nogil;
             e.node->report_fault(code.value, message.value);
           })
      .def("attach_fault_reporter", [](const NodeEngine& e, pyb::handle) {
        // The Node's own `_attach_fault_reporter` stores the reporter, which this one calls.
        vorn::FaultReporter reporter = python_reporter(e.self);
        pyb::gil_scoped_release nogil;
        e.node->attach_fault_reporter(std::move(reporter));
      });

  m.def("_create_host", &create_host);
}
