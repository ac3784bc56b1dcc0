// vorn_node.port: the five port kinds, their error family, callback types and payload checks. Each
// Python port is the engine port; this file converts arguments and results and releases the GIL
// around every engine call, which may wait for a lock or call a binding.

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "core/bridge.hpp"
#include "vorn/port.hpp"

namespace vorn::py {
namespace {

// ---- arguments ----

// A port's name; one with lone surrogates is no identifier either.
std::string name_from_python(pyb::handle name) { return converted<Identifier>(name).text.value_or("\x01"); }

vorn::PayloadContractPtr payload_contract_arg(pyb::handle contract, const char* what) {
  vorn::PayloadContractPtr converted = payload_contract_from_python(contract);
  if (!converted) throw pyb::type_error(std::string(what) + " must be a PayloadContract");
  return converted;
}

// The contract setters and readers that both request port kinds share.
template <class P, class Class>
void def_request_contracts(Class cls) {
  cls.def(
         "set_request_contract",
         [](P& self, pyb::handle request) {
           auto converted = payload_contract_arg(request, "request");
           pyb::gil_scoped_release release;
           self.set_request_contract(std::move(converted));
         })
      .def(
          "set_response_contract",
          [](P& self, pyb::handle response) {
            auto converted = payload_contract_arg(response, "response");
            pyb::gil_scoped_release release;
            self.set_response_contract(std::move(converted));
          })
      .def_property_readonly("_request", [](const P& p) { return payload_contract_to_python(p.request_contract()); })
      .def_property_readonly("_response", [](const P& p) { return payload_contract_to_python(p.response_contract()); });
}

std::weak_ptr<const void> owner_of(const vorn::PortPtr& port) {
  return std::static_pointer_cast<const void>(port);
}

// ---- the last message a polled port handed out, as the same Python object ----

struct LatestCache {
  vorn::ReceivedMessagePtr engine;
  pyb::object object;
};

PyObject* g_latest_name = nullptr;  // "_latest_received", interned with the class; kept for the process

pyb::object remembered(pyb::handle self, const vorn::ReceivedMessagePtr& message) {
  if (!message) return pyb::none();
  PyObject* found = PyObject_GetAttr(self.ptr(), g_latest_name);
  if (found == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw pyb::error_already_set();
    PyErr_Clear();
  }
  pyb::object cache = pyb::reinterpret_steal<pyb::object>(found);
  if (cache && !cache.is_none()) {
    auto& entry = cache.cast<LatestCache&>();
    if (entry.engine == message) return entry.object;
    // Refilled in place: a poll per message makes no cache object of its own. What it held goes
    // when this scope ends, after the entry is whole again.
    pyb::object object = received_message_to_python(*message);
    vorn::ReceivedMessagePtr engine = message;
    std::swap(entry.engine, engine);
    std::swap(entry.object, object);
    return entry.object;
  }
  pyb::object object = received_message_to_python(*message);
  if (PyObject_SetAttr(self.ptr(), g_latest_name, pyb::cast(LatestCache{message, object}).ptr()) < 0)
    throw pyb::error_already_set();
  return object;
}

// ---- publish ----

pyb::object publish_port(vorn::StreamOutputPort& self, pyb::handle timestamp_ns, pyb::handle payload) {
  self.check_bound();  // before the payload is looked at
  std::int64_t timestamp = converted<Int64<"timestamp_ns">>(timestamp_ns).value;
  OriginScope scope;
  // The message's own map: a shallow copy of the caller's, which stays the caller's to change. A dict
  // is copied first and the payload made from the copy, which it keeps, so that in-memory receivers
  // get the message's map and never the caller's; any other mapping is refused before it is copied.
  const bool is_dict = PyDict_Check(payload.ptr());
  vorn::PayloadPtr converted;
  if (!is_dict) converted = payload_from_python(payload);
  pyb::object copy = pyb::reinterpret_steal<pyb::object>(
      PyDict_CheckExact(payload.ptr()) ? PyDict_Copy(payload.ptr())
                                       : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), payload.ptr()));
  if (!copy) throw pyb::error_already_set();
  if (is_dict) converted = payload_from_python(copy);
  note_payload(converted, copy);
  vorn::Message message;
  {
    // A publish rarely waits: the lock stays with this thread unless the engine must wait. The
    // plain locks a publish takes (the port's lease, the binding's state, the receivers' queues, the
    // Zenoh publisher's own) are each held only for bookkeeping or a put that never waits, and never
    // by a thread that waits for the interpreter lock; the one a publish may wait for (another
    // publisher's) lets go of it first.
    KeptGil kept;
    message = self.publish(timestamp, std::move(converted));
  }
  return message_to_python_noted(message);
}

// A port's publish runs once per message, so its usual call (both arguments by keyword, on a plain
// port) enters without pybind11's dispatch; any other call goes to pybind11's own function, which
// answers it with its argument errors (bench/inmemory_bench.py and port_bench.py show the gain).
PyObject* g_port_publish = nullptr;  // pybind11's function, kept for the life of the process
CheckedClasses g_port_classes{};
// The keywords as call sites spell them (interned), made with the class; kept for the life of the process.
PyObject* g_timestamp_name = nullptr;
PyObject* g_payload_name = nullptr;

// The keyword arguments `timestamp_ns` and `payload` of a call, in either order; false for any other.
bool publish_keywords(PyObject* const* values, PyObject* kwnames, PyObject*& timestamp_ns, PyObject*& payload) {
  if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) != 2) return false;
  for (Py_ssize_t i = 0; i < 2; ++i) {
    // Any other spelling (a name made at run time) goes to pybind11.
    PyObject* name = PyTuple_GET_ITEM(kwnames, i);
    PyObject** slot = name == g_timestamp_name ? &timestamp_ns : name == g_payload_name ? &payload : nullptr;
    if (slot == nullptr || *slot != nullptr) return false;
    *slot = values[i];
  }
  return true;  // two names, each of its own slot
}

PyObject* port_publish_entry(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyObject* timestamp_ns = nullptr;
  PyObject* payload = nullptr;
  if (PyVectorcall_NARGS(nargsf) == 1 && publish_keywords(args + 1, kwnames, timestamp_ns, payload)) {
    try {
      if (vorn::StreamOutputPort* self = plain_self<vorn::StreamOutputPort>(args[0], g_port_classes))
        return publish_port(*self, timestamp_ns, payload).release().ptr();
    } catch (...) {
      pyb::detail::try_translate_exceptions();
      return nullptr;
    }
  }
  return PyObject_Vectorcall(g_port_publish, args, nargsf, kwnames);
}

// ---- class definitions ----

template <class P>
std::shared_ptr<P> port_ptr(pyb::handle self) {
  return self.cast<std::shared_ptr<P>>();
}

void define_port(pyb::module_& m) {
  pyb::class_<vorn::Port, std::shared_ptr<vorn::Port>>(m, "Port", pyb::dynamic_attr())
      .def(pyb::init([](pyb::handle name, pyb::handle contract) {
             vorn::PortContractPtr converted = port_contract_from_python(contract);
             return std::make_shared<vorn::Port>(name_from_python(name), std::move(converted));
           }))
      .def_property_readonly("name", [](const vorn::Port& p) { return p.name(); })
      .def_property_readonly("contract", [](const vorn::Port& p) { return port_contract_to_python(p.contract()); })
      .def_property_readonly("_contract", [](const vorn::Port& p) { return port_contract_to_python(p.contract()); })
      .def_property_readonly("_binding", [](const vorn::Port& p) { return binding_to_python(p.binding()); })
      .def(
          "bind",
          [](const vorn::PortPtr& self, pyb::handle binding) {
            vorn::PortBindingPtr engine = binding_for_port(binding, self);
            pyb::gil_scoped_release release;
            self->bind(std::move(engine));
          })
      .def("unbind", &vorn::Port::unbind, pyb::call_guard<pyb::gil_scoped_release>())
      .def(
          "_set_contract",
          [](vorn::Port& self, vorn::PortContractPtr contract) {
            pyb::gil_scoped_release release;
            self.set_contract(std::move(contract));
          });

  pyb::class_<LatestCache>(m, "_LatestReceived");
  g_latest_name = PyUnicode_InternFromString("_latest_received");
  if (g_latest_name == nullptr) throw pyb::error_already_set();

  pyb::class_<vorn::StreamInputPort, vorn::Port, std::shared_ptr<vorn::StreamInputPort>>(m, "_StreamInputPort",
                                                                                       pyb::dynamic_attr())
      .def(
          "set_payload_contract",
          [](vorn::StreamInputPort& self, pyb::handle payload_contract) {
            auto converted = payload_contract_arg(payload_contract, "payload_contract");
            pyb::gil_scoped_release release;
            self.set_payload_contract(std::move(converted));
          })
      .def_property_readonly("capacity", &vorn::StreamInputPort::capacity)
      .def_property_readonly("overflow", [](const vorn::StreamInputPort& p) { return to_python(p.overflow()); })
      .def_property_readonly("dropped_count",
                             [](const vorn::StreamInputPort& p) {
                               // Kept, as by a poll: letting go and taking it back at once on every
                               // read keeps the threads that wait for it (the control server's, the
                               // status publisher's) from it in a loop that asks between publishes.
                               KeptGil kept;
                               return p.dropped_count();
                             })
      .def_property_readonly("_receive_policy",
                             [](const vorn::StreamInputPort& p) { return receive_policy_to_python(p.receive_policy()); })
      .def_property_readonly("_payload",
                             [](const vorn::StreamInputPort& p) { return payload_contract_to_python(p.payload_contract()); })
      .def(
          "_to_received",
          [](const vorn::StreamInputPort& self, const vorn::Message& message) {
            vorn::ReceivedMessage received;
            {
              pyb::gil_scoped_release release;
              received = self.to_received(message);
            }
            return received_message_to_python(received);
          });

  pyb::class_<vorn::PolledInputPort, vorn::StreamInputPort, std::shared_ptr<vorn::PolledInputPort>>(
      m, "PolledInputPort", pyb::dynamic_attr())
      .def(pyb::init(&make_polled_input_port))
      .def(
          "set_payload_contract",
          [](vorn::PolledInputPort& self, pyb::handle payload_contract) {
            auto converted = payload_contract_arg(payload_contract, "payload_contract");
            pyb::gil_scoped_release release;
            self.set_payload_contract(std::move(converted));
          })
      .def("latest",
           [](pyb::handle self) {
             auto port = port_ptr<vorn::PolledInputPort>(self);
             vorn::ReceivedMessagePtr latest;
             {
               KeptGil kept;  // as dropped_count
               latest = port->latest();
             }
             return remembered(self, latest);
           })
      .def_property_readonly("_latest",
                             [](pyb::handle self) {
                               auto port = port_ptr<vorn::PolledInputPort>(self);
                               return remembered(self, port->latest());
                             })
      .def(
          "poll_next",
          [](pyb::handle self) {
            auto port = port_ptr<vorn::PolledInputPort>(self);
            vorn::ReceivedMessagePtr next;
            {
              // A poll rarely waits: the lock stays with this thread unless the engine must wait.
              KeptGil kept;
              next = port->poll_next();
            }
            return remembered(self, next);
          })
      .def(
          "poll_latest",
          [](pyb::handle self) {
            auto port = port_ptr<vorn::PolledInputPort>(self);
            vorn::ReceivedMessagePtr latest;
            {
              KeptGil kept;  // as poll_next
              latest = port->poll_latest();
            }
            return remembered(self, latest);
          });

  pyb::class_<vorn::CallbackInputPort, vorn::StreamInputPort, std::shared_ptr<vorn::CallbackInputPort>>(
      m, "CallbackInputPort", pyb::dynamic_attr())
      .def(pyb::init([](pyb::handle name, pyb::handle payload_contract, pyb::handle capacity, pyb::handle overflow,
                        pyb::handle transport, pyb::handle callback, pyb::handle dispatcher) {
             return make_callback_input_port(name, payload_contract, capacity, overflow, transport, callback,
                                             callback_dispatcher_from_python(dispatcher));
           }))
      .def_property_readonly("_accept", [](const std::shared_ptr<vorn::CallbackInputPort>& self) {
        return message_receiver_to_python(self->receiver(), owner_of(self));
      });

  auto output =
      pyb::class_<vorn::StreamOutputPort, vorn::Port, std::shared_ptr<vorn::StreamOutputPort>>(m, "StreamOutputPort",
                                                                                              pyb::dynamic_attr());
  output.def(pyb::init(&make_stream_output_port))
      .def(
          "set_payload_contract",
          [](vorn::StreamOutputPort& self, pyb::handle payload_contract) {
            auto converted = payload_contract_arg(payload_contract, "payload_contract");
            pyb::gil_scoped_release release;
            self.set_payload_contract(std::move(converted));
          })
      .def("publish", &publish_port)
      .def(
          "loan_buffer",
          [](const vorn::StreamOutputPort& self, Count<"byte_size"> byte_size) {
            return loaned_memory([&] { return self.loan_buffer(static_cast<std::size_t>(byte_size.value)); });
          })
      .def_property_readonly("_next_sequence", &vorn::StreamOutputPort::next_sequence)
      .def_property_readonly("_payload",
                             [](const vorn::StreamOutputPort& p) { return payload_contract_to_python(p.payload_contract()); });
  g_timestamp_name = PyUnicode_InternFromString("timestamp_ns");
  g_payload_name = PyUnicode_InternFromString("payload");
  if (g_timestamp_name == nullptr || g_payload_name == nullptr) throw pyb::error_already_set();
  g_port_publish = enter_directly(output, "publish", &port_publish_entry);

  def_request_contracts<vorn::RequestClientPort>(pyb::class_<vorn::RequestClientPort, vorn::Port, std::shared_ptr<vorn::RequestClientPort>>(m, "RequestClientPort",
                                                                                            pyb::dynamic_attr())
      .def(pyb::init(&make_request_client_port))
      .def(
          "request",
          [](vorn::RequestClientPort& self, pyb::handle payload, pyb::handle timeout_s) {
            if (!self.is_bound()) self.check_request(std::nullopt);  // not bound comes first
            std::optional<double> timeout = converted<RequestTimeout>(timeout_s).value;
            self.check_request(timeout);
            OriginScope scope;
            vorn::PayloadPtr request = payload_from_python_noted(payload);
            vorn::PayloadPtr reply;
            {
              pyb::gil_scoped_release release;
              reply = self.request(request, timeout);
            }
            return payload_to_python_noted(reply);
          }));

  def_request_contracts<vorn::RequestServerPort>(pyb::class_<vorn::RequestServerPort, vorn::Port, std::shared_ptr<vorn::RequestServerPort>>(m, "RequestServerPort",
                                                                                            pyb::dynamic_attr())
      .def(pyb::init([](pyb::handle name, pyb::handle request, pyb::handle response, pyb::handle handler,
                        pyb::handle dispatcher, pyb::handle request_transport, pyb::handle response_transport) {
             return make_request_server_port(name, request, response, handler,
                                             request_dispatcher_from_python(dispatcher), request_transport,
                                             response_transport);
           }))
      .def_property_readonly("_accept",
                             [](const std::shared_ptr<vorn::RequestServerPort>& self) {
                               return request_receiver_to_python(self->receiver(), owner_of(self));
                             }));
}

// ---- payload checks ----

template <void (*Check)(const vorn::PayloadContract&, const vorn::Payload&)>
void check(pyb::handle contract, pyb::handle payload) {
  vorn::PayloadContractPtr converted = payload_contract_arg(contract, "contract");
  vorn::PayloadPtr engine = payload_from_python(payload);
  Check(*converted, *engine);
}

bool matches_kind(pyb::handle kind, pyb::handle value) {
  try {
    return vorn::matches_kind(value_kind_from_python(kind), value_from_python(value));
  } catch (const pyb::error_already_set&) {
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

vorn::PortPtr port_from_python(pyb::handle port) {
  if (!pyb::isinstance<vorn::Port>(port)) throw pyb::type_error("expected a Port");
  return port.cast<vorn::PortPtr>();
}

pyb::object port_to_python(const vorn::PortPtr& port) { return pyb::cast(port); }

namespace {

// A callable of the host's as the engine holds it: the callable itself, or, for a Node's port, a
// weak reference to a cell (a functools.partial over it, which calls straight through) that the
// port's Python object owns, where the collector sees the cycle a callback that refers to its Node
// makes; that one is set once the object exists (under the GIL, before the port can be bound). The
// engine has one owner of the callable either way, and finding it is one step.
struct HostCallable {
  Owner object;
  bool weak = false;

  // The callable, or None once the port object that owns it is gone. Needs the GIL.
  pyb::object get() const {
    if (!object) return pyb::none();
    return weak ? weak_target(held(object)) : pyb::reinterpret_borrow<pyb::object>(held(object));
  }
};

// A received callback of the host's. A dispatcher from Python calls the callable it finds in the
// callback it is handed, so it never keeps a copy of its own.
class HostInputCallback {
 public:
  explicit HostInputCallback(std::shared_ptr<const HostCallable> callable) : callable_(std::move(callable)) {}

  pyb::object callable() const { return callable_->get(); }

  void operator()(const vorn::ReceivedMessage& message) const {
    call_python<DeliveryGil>([&] {
      pyb::object function = callable();
      if (function.is_none()) return;  // the Node and its ports are gone
      call_direct(function, received_message_to_python(message));
    });
  }

 private:
  std::shared_ptr<const HostCallable> callable_;
};

// A request handler of the host's; as HostInputCallback, a dispatcher from Python calls the callable
// it finds in the handler it is handed.
class HostRequestHandler {
 public:
  explicit HostRequestHandler(std::shared_ptr<const HostCallable> callable) : callable_(std::move(callable)) {}

  // The callable; refuses once the port object that owns it is gone. Needs the GIL.
  pyb::object callable() const {
    pyb::object function = callable_->get();
    if (function.is_none()) throw vorn::RuntimeError("Node is gone");
    return function;
  }

  vorn::PayloadPtr operator()(const vorn::PayloadPtr& request) const {
    return call_python(
        [&] { return payload_from_python_noted(call_direct(callable(), payload_to_python_noted(request))); });
  }

 private:
  std::shared_ptr<const HostCallable> callable_;
};

std::shared_ptr<const HostCallable> strong_callable(pyb::handle callable) {
  return std::make_shared<const HostCallable>(HostCallable{hold(pyb::reinterpret_borrow<pyb::object>(callable))});
}

}  // namespace

vorn::InputCallback input_callback_from_python(pyb::handle callback) {
  return HostInputCallback(strong_callable(callback));
}

vorn::RequestHandler request_handler_from_python(pyb::handle handler) {
  return HostRequestHandler(strong_callable(handler));
}

vorn::CallbackDispatcher callback_dispatcher_from_python(pyb::handle dispatcher) {
  Owner run = hold(pyb::reinterpret_borrow<pyb::object>(dispatcher));
  return [run](const vorn::InputCallback& callback, const vorn::ReceivedMessage& message) {
    const auto* host = callback.target<HostInputCallback>();
    if (host == nullptr) throw vorn::TypeError("a dispatcher from Python dispatches only callbacks from Python");
    call_python<DeliveryGil>([&] {
      pyb::object function = host->callable();
      if (function.is_none()) return;
      call_direct(held(run), function, received_message_to_python(message));
    });
  };
}

vorn::RequestDispatcher request_dispatcher_from_python(pyb::handle dispatcher) {
  Owner run = hold(pyb::reinterpret_borrow<pyb::object>(dispatcher));
  return [run](const vorn::RequestHandler& handler, const vorn::PayloadPtr& request) {
    const auto* host = handler.target<HostRequestHandler>();
    if (host == nullptr) throw vorn::TypeError("a dispatcher from Python dispatches only handlers from Python");
    return call_python([&] {
      return payload_from_python_noted(call_direct(held(run), host->callable(), payload_to_python_noted(request)));
    });
  };
}

std::shared_ptr<vorn::PolledInputPort> make_polled_input_port(pyb::handle name, pyb::handle payload_contract,
                                                              pyb::handle capacity, pyb::handle overflow,
                                                              pyb::handle transport) {
  auto payload = payload_contract_from_python(payload_contract);
  vorn::TransportMode mode = transport_mode_from_python(transport);
  std::string text = name_from_python(name);
  std::int64_t size = converted<BufferCapacity>(capacity).value;
  auto policy = overflow_policy_from_python(overflow);
  return std::make_shared<vorn::PolledInputPort>(std::move(text), std::move(payload), size, policy, mode);
}

namespace {

std::shared_ptr<vorn::CallbackInputPort> callback_input_port(pyb::handle name, pyb::handle payload_contract,
                                                             pyb::handle capacity, pyb::handle overflow,
                                                             pyb::handle transport, vorn::InputCallback run,
                                                             vorn::CallbackDispatcher dispatcher) {
  auto payload = payload_contract_from_python(payload_contract);
  vorn::TransportMode mode = transport_mode_from_python(transport);
  std::string text = name_from_python(name);
  std::int64_t size = converted<BufferCapacity>(capacity).value;
  auto policy = overflow_policy_from_python(overflow);
  return std::make_shared<vorn::CallbackInputPort>(std::move(text), std::move(payload), size, policy, mode,
                                                   std::move(run), std::move(dispatcher));
}

std::shared_ptr<vorn::RequestServerPort> request_server_port(pyb::handle name, pyb::handle request,
                                                             pyb::handle response, vorn::RequestHandler run,
                                                             vorn::RequestDispatcher dispatcher,
                                                             pyb::handle request_transport,
                                                             pyb::handle response_transport) {
  auto req = payload_contract_from_python(request);
  auto res = payload_contract_from_python(response);
  vorn::TransportMode req_mode = transport_mode_from_python(request_transport);
  vorn::TransportMode res_mode = transport_mode_from_python(response_transport);
  std::string text = name_from_python(name);
  return std::make_shared<vorn::RequestServerPort>(std::move(text), std::move(req), std::move(res), std::move(run),
                                                   std::move(dispatcher), req_mode, res_mode);
}

// The port's Python object owns a cell over `target` as `attribute`, where the collector sees it;
// `slot` gets a weak reference to the cell, which goes with the object.
pyb::object owning(const vorn::PortPtr& port, const char* attribute, pyb::handle target, HostCallable& slot) {
  pyb::object object = port_to_python(port);
  static PyObject* partial = [] {
    // Kept for the life of the process.
    return pyb::object(pyb::module_::import("functools").attr("partial")).release().ptr();
  }();
  pyb::object cell = pyb::reinterpret_steal<pyb::object>(PyObject_CallOneArg(partial, target.ptr()));
  if (!cell) throw pyb::error_already_set();
  object.attr(attribute) = cell;
  slot.object = hold(pyb::weakref(cell));
  slot.weak = true;
  return object;
}

}  // namespace

std::shared_ptr<vorn::CallbackInputPort> make_callback_input_port(pyb::handle name, pyb::handle payload_contract,
                                                                  pyb::handle capacity, pyb::handle overflow,
                                                                  pyb::handle transport, pyb::handle callback,
                                                                  vorn::CallbackDispatcher dispatcher) {
  return callback_input_port(name, payload_contract, capacity, overflow, transport,
                             input_callback_from_python(callback), std::move(dispatcher));
}

pyb::object declare_callback_input_port(pyb::handle name, pyb::handle payload_contract, pyb::handle capacity,
                                        pyb::handle overflow, pyb::handle transport, pyb::handle callback,
                                        vorn::CallbackDispatcher dispatcher) {
  auto slot = std::make_shared<HostCallable>();
  auto port = callback_input_port(name, payload_contract, capacity, overflow, transport, HostInputCallback(slot),
                                  std::move(dispatcher));
  return owning(port, "_callback", callback, *slot);
}

std::shared_ptr<vorn::StreamOutputPort> make_stream_output_port(pyb::handle name, pyb::handle payload_contract,
                                                                pyb::handle transport) {
  auto payload = payload_contract_from_python(payload_contract);
  vorn::TransportMode mode = transport_mode_from_python(transport);
  std::string text = name_from_python(name);
  return std::make_shared<vorn::StreamOutputPort>(std::move(text), std::move(payload), mode);
}

std::shared_ptr<vorn::RequestClientPort> make_request_client_port(pyb::handle name, pyb::handle request,
                                                                  pyb::handle response, pyb::handle request_transport,
                                                                  pyb::handle response_transport) {
  auto req = payload_contract_from_python(request);
  auto res = payload_contract_from_python(response);
  vorn::TransportMode req_mode = transport_mode_from_python(request_transport);
  vorn::TransportMode res_mode = transport_mode_from_python(response_transport);
  std::string text = name_from_python(name);
  return std::make_shared<vorn::RequestClientPort>(std::move(text), std::move(req), std::move(res), req_mode,
                                                   res_mode);
}

std::shared_ptr<vorn::RequestServerPort> make_request_server_port(pyb::handle name, pyb::handle request,
                                                                  pyb::handle response, pyb::handle handler,
                                                                  vorn::RequestDispatcher dispatcher,
                                                                  pyb::handle request_transport,
                                                                  pyb::handle response_transport) {
  return request_server_port(name, request, response, request_handler_from_python(handler), std::move(dispatcher),
                             request_transport, response_transport);
}

pyb::object declare_request_server_port(pyb::handle name, pyb::handle request, pyb::handle response,
                                        pyb::handle handler, vorn::RequestDispatcher dispatcher,
                                        pyb::handle request_transport, pyb::handle response_transport) {
  auto slot = std::make_shared<HostCallable>();
  auto port = request_server_port(name, request, response, HostRequestHandler(slot), std::move(dispatcher),
                                  request_transport, response_transport);
  return owning(port, "_handler", handler, *slot);
}

vorn::PortBindingPtr binding_for_port(pyb::handle binding, const vorn::PortPtr& port) {
  return binding_from_python(binding, port->binding_kind(), owner_of(port));
}

}  // namespace vorn::py

VORN_UNIT(port) {
  using namespace vorn::py;
  add_unit_errors(m, "port");

  m.def("_validate_produced_payload", &check<&vorn::validate_produced_payload>);
  m.def("_validate_consumed_payload", &check<&vorn::validate_consumed_payload>);
  m.def("_validate_declared_payload", &check<&vorn::validate_declared_payload>);
  m.def("_matches_kind", &matches_kind);
  define_port(m);
}
