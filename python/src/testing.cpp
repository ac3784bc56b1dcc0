// vorn_node.testing: the engine's in-memory streams and request channels as Python classes. Each
// binding class derives from its interface's engine class, so a port bound to it runs no Python on its
// path. Used directly from Python, a binding hands back the very objects it was given: the Message
// published, the payload requested, the reply returned, while they travel through the engine.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <utility>

#include "core/bridge.hpp"
#include "vorn/testing.hpp"

namespace vorn::py {
namespace {

// ---- the Python objects behind engine records that Python handed to a binding ----

vorn::PayloadPtr carry(vorn::PayloadPtr payload, pyb::handle object, bool is_message) {
  // Read before the move below. Carrier's argument empties payload, and the order in which
  // constructor arguments are evaluated is not fixed, so payload.get() there could give null.
  const vorn::Payload* raw = payload.get();
  // The new pointer has the same address but its own reference count, with Carrier as the deleter.
  // Carrier holds the original pointer and the Python object, so both last until the final copy of
  // the new pointer is gone.
  return vorn::PayloadPtr(raw, Carrier{std::move(payload), hold(pyb::reinterpret_borrow<pyb::object>(object)),
                                       is_message});
}

// Looks for the Python object that carry attached. A payload made elsewhere has no Carrier deleter
// and gives an empty object, which tells the caller to convert instead.
pyb::object carried(const vorn::PayloadPtr& payload, bool is_message) {
  const Carrier* carrier = std::get_deleter<Carrier>(payload);
  // The flag keeps the two uses apart. A payload taken out of a published Message carries the
  // Message itself; asked for as a payload, its true flag does not match false, so the payload is
  // converted and the Message is not returned in its place.
  if (carrier == nullptr || carrier->is_message != is_message || !carrier->object) return pyb::object();
  return pyb::reinterpret_borrow<pyb::object>(held(carrier->object));
}

vorn::Message message_in(pyb::handle message) {
  vorn::Message engine = message_from_python(message);
  // Only the payload pointer can carry the origin, so the whole Message object rides on it while
  // the other fields travel as converted values.
  engine.payload = carry(std::move(engine.payload), message, true);
  return engine;
}

pyb::object message_out(const vorn::Message& message) {
  // An empty pyb::object tests false, but one holding None tests true, so a carried None would
  // still be returned as the origin.
  if (pyb::object origin = carried(message.payload, true)) return origin;
  return message_to_python(message);
}

// Marks the object as a payload, so payload_out can return it and message_out will not take it for
// a Message.
vorn::PayloadPtr payload_in(pyb::handle payload) { return carry(payload_from_python(payload), payload, false); }

pyb::object payload_out(const vorn::PayloadPtr& payload) {
  if (pyb::object origin = carried(payload, false)) return origin;
  return payload_to_python(payload);
}

// ---- receivers ----

bool is_instance_of(pyb::handle object, const char* transport_class) {
  // The receiver classes are private to the transport binding code, so they are found by name on
  // the Python module.
  return pyb::isinstance(object, unit("transport").attr(transport_class));
}

// A port's own receiver unwraps to its engine receiver; any other callable is called with the GIL.
vorn::MessageReceiver message_receiver(pyb::handle receiver) {
  if (is_instance_of(receiver, "_MessageReceiver")) return message_receiver_from_python(receiver);
  Owner object = hold(pyb::reinterpret_borrow<pyb::object>(receiver));
  return [object](const vorn::Message& message) {
    // message_out runs inside call_python because it makes Python references, and the engine may
    // deliver while the GIL is not held.
    call_python<DeliveryGil>([&] { call_direct(held(object), message_out(message)); });
  };
}

vorn::RequestReceiver request_receiver(pyb::handle receiver) {
  if (is_instance_of(receiver, "_RequestReceiver")) return request_receiver_from_python(receiver);
  Owner object = hold(pyb::reinterpret_borrow<pyb::object>(receiver));
  return [object](const vorn::PayloadPtr& request) {
    // Both directions keep identity: the callable gets the requester's own payload object, and its
    // return value is wrapped by payload_in so that the requester gets that very object back.
    return call_python([&] { return payload_in(held(object)(payload_out(request))); });
  };
}

// Builds a new tuple, so later changes to the engine's list do not show in it. An instance that
// already has a Python wrapper is shown through that wrapper, not a second one.
template <class T>
pyb::tuple objects(const std::vector<std::shared_ptr<T>>& bindings) {
  pyb::tuple out(bindings.size());
  for (std::size_t i = 0; i < bindings.size(); ++i) out[i] = pyb::cast(bindings[i]);
  return out;
}

// ---- classes ----

void define_stream(pyb::module_& m) {
  using vorn::InMemoryStream;
  // Held by shared_ptr, as the binding constructors below take the stream that way and share its
  // ownership with Python.
  pyb::class_<InMemoryStream, std::shared_ptr<InMemoryStream>>(m, "InMemoryStream")
      .def(pyb::init([] { return std::make_shared<InMemoryStream>(); }))
      .def("output_binding", &InMemoryStream::output_binding)
      .def("polled_input_binding", &InMemoryStream::polled_input_binding)
      .def("callback_input_binding", &InMemoryStream::callback_input_binding)
      .def(
          "_publish",
          [](InMemoryStream& self, pyb::handle message) {
            // Converted before the GIL is released. The guard is declared after engine and so ends
            // first, which means the GIL is back when the local message, and the Python object it
            // may hold, is let go.
            vorn::Message engine = message_in(message);
            pyb::gil_scoped_release release;
            self.publish(engine);
          })
      .def_property_readonly("_polled_inputs", [](const InMemoryStream& s) { return objects(s.polled_inputs()); })
      .def_property_readonly("_callback_inputs",
                             [](const InMemoryStream& s) { return objects(s.callback_inputs()); });

  using vorn::InMemoryPolledInputBinding;
  // The base must be the transport interface class: Python inherits start, dropped_count and close
  // from it, and only what needs object identity or test access is defined here.
  pyb::class_<InMemoryPolledInputBinding, vorn::PolledStreamInputBinding, std::shared_ptr<InMemoryPolledInputBinding>>(
      m, "InMemoryPolledInputBinding")
      .def(pyb::init([](std::shared_ptr<InMemoryStream> stream) {
             return std::make_shared<InMemoryPolledInputBinding>(std::move(stream));
           }))
      .def("try_receive",
           [](InMemoryPolledInputBinding& self) -> pyb::object {
             // Declared outside the block so that it survives the end of the guard; message_out
             // then runs with the GIL held.
             std::optional<vorn::Message> message;
             {
               pyb::gil_scoped_release release;
               message = self.try_receive();
             }
             if (!message) return pyb::none();
             return message_out(*message);
           })
      .def(
          "_enqueue",
          [](InMemoryPolledInputBinding& self, pyb::handle message) {
            vorn::Message engine = message_in(message);
            pyb::gil_scoped_release release;
            self.enqueue(engine);
          })
      .def("_require_policy",
           [](const InMemoryPolledInputBinding& self) { return receive_policy_to_python(self.require_policy()); })
      .def_property_readonly("_stream", &InMemoryPolledInputBinding::stream)
      .def_property_readonly("_closed", &InMemoryPolledInputBinding::closed);

  using vorn::InMemoryCallbackInputBinding;
  pyb::class_<InMemoryCallbackInputBinding, vorn::CallbackStreamInputBinding,
              std::shared_ptr<InMemoryCallbackInputBinding>>(m, "InMemoryCallbackInputBinding")
      .def(pyb::init([](std::shared_ptr<InMemoryStream> stream) {
             return std::make_shared<InMemoryCallbackInputBinding>(std::move(stream));
           }))
      .def(
          "start",
          [](InMemoryCallbackInputBinding& self, pyb::handle receiver, pyb::handle policy) {
            // Receiver and policy are both converted first, so a wrong policy raises TypeError
            // before the binding is started.
            vorn::MessageReceiver engine = message_receiver(receiver);
            vorn::ReceiveBufferPolicy p = receive_policy_from_python(policy);
            pyb::gil_scoped_release release;
            self.start(std::move(engine), p);
          })
      .def(
          "_enqueue",
          [](InMemoryCallbackInputBinding& self, pyb::handle message) {
            vorn::Message engine = message_in(message);
            pyb::gil_scoped_release release;
            self.enqueue(engine);
          })
      .def("_require_policy",
           [](const InMemoryCallbackInputBinding& self) { return receive_policy_to_python(self.require_policy()); })
      .def_property_readonly("_stream", &InMemoryCallbackInputBinding::stream)
      .def_property_readonly("_closed", &InMemoryCallbackInputBinding::closed);

  using vorn::InMemoryStreamOutputBinding;
  pyb::class_<InMemoryStreamOutputBinding, vorn::StreamOutputBinding, std::shared_ptr<InMemoryStreamOutputBinding>>(
      m, "InMemoryStreamOutputBinding")
      .def(pyb::init([](std::shared_ptr<InMemoryStream> stream) {
             return std::make_shared<InMemoryStreamOutputBinding>(std::move(stream));
           }))
      .def(
          "publish",
          [](InMemoryStreamOutputBinding& self, pyb::handle message) {
            // Replaces the publish inherited from the interface class, which does not attach the
            // caller's Message; through message_in a Python receiver gets the same object.
            vorn::Message engine = message_in(message);
            pyb::gil_scoped_release release;
            self.publish(engine);
          })
      .def_property_readonly("_stream", &InMemoryStreamOutputBinding::stream)
      .def_property_readonly("_closed", &InMemoryStreamOutputBinding::closed);
}

// Requests follow one pattern: payload_in with the GIL held, the engine call without it, then
// payload_out. Releasing it matters, as a server's Python callable may run on another thread and
// needs the GIL to produce the reply being waited for.
void define_request(pyb::module_& m) {
  using vorn::InMemoryRequest;
  pyb::class_<InMemoryRequest, std::shared_ptr<InMemoryRequest>>(m, "InMemoryRequest")
      .def(pyb::init([] { return std::make_shared<InMemoryRequest>(); }))
      .def("client_binding", &InMemoryRequest::client_binding)
      .def("server_binding", &InMemoryRequest::server_binding)
      .def(
          "_request",
          [](InMemoryRequest& self, pyb::handle payload) {
            // Stays in scope for the whole exchange, so the caller's payload object lives until
            // the reply has been converted.
            vorn::PayloadPtr request = payload_in(payload);
            vorn::PayloadPtr reply;
            {
              pyb::gil_scoped_release release;
              reply = self.request(request);
            }
            return payload_out(reply);
          })
      .def_property_readonly("_server", &InMemoryRequest::server)
      .def_property_readonly("_running_workers", &InMemoryRequest::running_workers)
      .def_property_readonly_static("_max_workers", [](pyb::handle) { return InMemoryRequest::kMaxWorkers; });

  using vorn::InMemoryRequestClientBinding;
  pyb::class_<InMemoryRequestClientBinding, vorn::RequestClientBinding, std::shared_ptr<InMemoryRequestClientBinding>>(
      m, "InMemoryRequestClientBinding")
      .def(pyb::init([](std::shared_ptr<InMemoryRequest> request) {
             return std::make_shared<InMemoryRequestClientBinding>(std::move(request));
           }))
      .def(
          "request",
          [](InMemoryRequestClientBinding& self, pyb::handle payload, RequestTimeout timeout_s) {
            // The timeout is already converted when the body runs, so a refused value never
            // reaches the engine.
            std::optional<double> timeout = timeout_s.value;
            vorn::PayloadPtr request = payload_in(payload);
            vorn::PayloadPtr reply;
            {
              pyb::gil_scoped_release release;
              // An exception from the engine also ends the guard, so it reaches pybind11 with the
              // GIL held.
              reply = self.request(request, timeout);
            }
            return payload_out(reply);
          })
      .def_property_readonly("_request_transport", &InMemoryRequestClientBinding::channel)
      .def_property_readonly("_closed", &InMemoryRequestClientBinding::closed);

  using vorn::InMemoryRequestServerBinding;
  pyb::class_<InMemoryRequestServerBinding, vorn::RequestServerBinding, std::shared_ptr<InMemoryRequestServerBinding>>(
      m, "InMemoryRequestServerBinding")
      .def(pyb::init([](std::shared_ptr<InMemoryRequest> request) {
             return std::make_shared<InMemoryRequestServerBinding>(std::move(request));
           }))
      .def(
          "start",
          [](InMemoryRequestServerBinding& self, pyb::handle receiver) {
            // Unwraps a port's receiver where it can, so an engine port serving this channel is
            // reached without Python.
            vorn::RequestReceiver engine = request_receiver(receiver);
            pyb::gil_scoped_release release;
            self.start(std::move(engine));
          })
      .def(
          "_request",
          [](InMemoryRequestServerBinding& self, pyb::handle payload) {
            vorn::PayloadPtr request = payload_in(payload);
            vorn::PayloadPtr reply;
            {
              pyb::gil_scoped_release release;
              // Calls this server binding directly, where _request on the channel goes through
              // InMemoryRequest.
              reply = self.request(request);
            }
            return payload_out(reply);
          })
      .def_property_readonly("_request_transport", &InMemoryRequestServerBinding::channel)
      .def_property_readonly("_started", &InMemoryRequestServerBinding::started);
}

}  // namespace
}  // namespace vorn::py

VORN_UNIT(testing) {
  using namespace vorn::py;
  // pybind11 refuses to register a class whose named base is unknown, so this has to come before
  // both define calls.
  native_unit("transport");  // the binding interface classes these derive from
  define_stream(m);
  define_request(m);
}
