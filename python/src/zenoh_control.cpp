// vorn_node.zenoh_control: the Zenoh control plane of a Node and its Orchestrator-side counterparts.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>

#include "core/bridge.hpp"
#include "vorn/routing.hpp"
#include "vorn/zenoh_control.hpp"

namespace {

namespace pyb = pybind11;
using namespace vorn;
using namespace vorn::py::casters;
using vorn::py::held;
using vorn::py::hold;

// Takes a new reference, so the result stays valid after the borrowed argument handle it came from
// has gone.
pyb::object owned(pyb::handle h) { return pyb::reinterpret_borrow<pyb::object>(h); }

// Source of the Python record classes used below, NodeRegistration and SharedMemoryAvailability,
// which are looked up by attribute name each time one is built.
pyb::object control_unit() { return vorn::py::unit("control"); }

pyb::bytes to_bytes(const ByteView& view) { return vorn::py::bytes_object(view); }

// A zenoh.Session, or the engine session passed through unchanged.
zenoh::SessionPtr session_of(pyb::handle session) { return vorn::py::session_from_python(session); }

// Pairs the engine server with the Python runtime object it was built from. The strong reference
// in runtime keeps that object alive for as long as the Python wrapper exists, whatever the caller
// does with its own reference.
struct PyControlServer {
  // Set as the last step of the constructor binding, before the wrapper reaches Python, so the
  // methods can use it without a null check.
  std::shared_ptr<ZenohNodeControlServer> server;
  pyb::object runtime;
};

}  // namespace

// The bindings share one pattern. Python arguments are turned into C++ values while the GIL is
// held, the GIL is dropped for the engine call, and Python results are built once it is back.
// Engine calls may wait, and receivers run Python code on behalf of the engine, so waiting with
// the GIL held would stall other Python threads and could block those receivers. Inside a released
// scope no Python object may be touched.
VORN_UNIT(zenoh_control) {
  pyb::module_ typing = pyb::module_::import("typing");
  pyb::module_ abc = pyb::module_::import("collections.abc");
  // Both receiver names are plain aliases of collections.abc.Callable, so they carry no signature:
  // a receiver with the wrong parameters is noticed only when it is called.
  m.attr("StatusReceiver") = abc.attr("Callable");
  m.attr("RegistrationReceiver") = abc.attr("Callable");
  m.attr("ProtobufMessage") = pyb::module_::import("google.protobuf.message").attr("Message");

  pyb::class_<ZenohDataPlaneBindingFactory, std::shared_ptr<ZenohDataPlaneBindingFactory>>(
      m, "ZenohDataPlaneBindingFactory")
      .def(pyb::init([](pyb::handle session, pyb::handle node, ClampedInt64<> request_capacity) {
             return std::make_shared<ZenohDataPlaneBindingFactory>(session_of(session), vorn::py::node_from_python(node),
                                                                   request_capacity.value);
           }))
      .def("__call__",
           [](const ZenohDataPlaneBindingFactory& self, pyb::handle specs) {
             // The specs are read completely before the GIL is dropped, because walking Python
             // objects needs it.
             control::PortBindingSpecs engine = vorn::py::binding_specs_from_python(specs);
             // Declared outside the inner block so that the map survives it. The dict below can
             // only be filled after the block ends and the GIL has been taken again.
             BindingMap built;
             {
               pyb::gil_scoped_release nogil;
               built = self(engine);
             }
             pyb::dict out;
             for (auto& [name, binding] : built) out[vorn::py::py_text(name)] = pyb::cast(binding);
             return out;
           })
      .def("_request_server_prefix",
           [](const ZenohDataPlaneBindingFactory& self, pyb::handle specs) -> pyb::object {
             // A missing prefix becomes None. Both branches are wrapped in pyb::object because the
             // conditional operator needs one common type.
             auto prefix = self.request_server_prefix(vorn::py::binding_specs_from_python(specs));
             return prefix ? pyb::object(vorn::py::py_text(*prefix)) : pyb::object(pyb::none());
           });

  // The methods bound by member pointer use call_guard, which drops the GIL for the whole C++
  // call. That suits them because they take no arguments that must still be read from Python;
  // methods that do need conversions use a lambda with an explicit release instead.
  pyb::class_<ZenohNodeStatusPublisher, std::shared_ptr<ZenohNodeStatusPublisher>>(m, "ZenohNodeStatusPublisher")
      .def(pyb::init([](pyb::handle session, KeyText key_expr, pyb::handle runtime, Seconds period_s) {
             // The period is checked before the runtime and the session are converted, so with
             // several bad arguments the period error is the one reported.
             const double period = period_s.value;
             ZenohNodeStatusPublisher::validate_period(period);
             auto engine_runtime = vorn::py::runtime_from_python(runtime);
             auto s = session_of(session);
             std::string key = key_expr.value;
             // Declared last and therefore destroyed first: when the constructor returns or
             // throws, the GIL is back before key, s and engine_runtime are destroyed.
             pyb::gil_scoped_release nogil;
             return std::make_shared<ZenohNodeStatusPublisher>(s, key, engine_runtime, period);
           }))
      .def("start", &ZenohNodeStatusPublisher::start, pyb::call_guard<pyb::gil_scoped_release>())
      .def("notify", &ZenohNodeStatusPublisher::notify, pyb::call_guard<pyb::gil_scoped_release>())
      .def("close", &ZenohNodeStatusPublisher::close, pyb::call_guard<pyb::gil_scoped_release>());

  pyb::class_<ZenohNodeStatusSubscriber, std::shared_ptr<ZenohNodeStatusSubscriber>>(m, "ZenohNodeStatusSubscriber")
      .def(pyb::init([](pyb::handle session, KeyText key_expr) {
             return std::make_shared<ZenohNodeStatusSubscriber>(session_of(session), key_expr.value);
           }))
      .def("start",
           [](ZenohNodeStatusSubscriber& self, pyb::handle receiver, ClampedInt64<> capacity) {
             const std::int64_t depth = capacity.value;
             // The callback outlives this call, while a handle owns no reference. Capturing r by
             // value is what keeps the receiver alive for as long as the engine keeps the
             // callback.
             auto r = hold(owned(receiver));
             ZenohNodeStatusSubscriber::Receiver engine = [r](const NodeStatus& status) {
               // The status is converted inside call_python as well, since creating Python objects
               // needs the interpreter just as much as calling the receiver does.
               vorn::py::call_python([&] { held(r)(vorn::py::node_status_to_python(status)); });
             };
             // From here on only engine and depth are used. Both were prepared above, so nothing
             // has to be read from Python without the GIL.
             pyb::gil_scoped_release nogil;
             self.start(std::move(engine), depth);
           })
      .def("close", &ZenohNodeStatusSubscriber::close, pyb::call_guard<pyb::gil_scoped_release>());

  pyb::class_<ZenohNodeRegistrationServer, std::shared_ptr<ZenohNodeRegistrationServer>>(
      m, "ZenohNodeRegistrationServer")
      .def(pyb::init([](pyb::handle session, KeyText prefix, pyb::handle receiver, ClampedInt64<> capacity) {
             auto r = hold(owned(receiver));
             // Adapts the Python receiver to the engine's verdict type. Returning None gives an
             // empty optional, meaning no rejection; any other result must have code and message
             // attributes, which become the rejection.
             ZenohNodeRegistrationServer::Receiver engine =
                 [r](const control::NodeRegistration& registration) -> std::optional<control::RegistrationRejection> {
               // The return type is spelled out because the two return statements yield different
               // types, nullopt and RegistrationRejection, from which none could be deduced.
               return vorn::py::call_python([&]() -> std::optional<control::RegistrationRejection> {
                 // The fields are passed by position, so their order here has to match the
                 // parameters of the Python NodeRegistration class.
                 pyb::object record = control_unit().attr("NodeRegistration")(
                     vorn::py::py_text(registration.node_id), registration.protocol_version,
                     vorn::py::py_text(registration.node_key_prefix),
                     vorn::py::node_status_to_python(registration.status));
                 pyb::object result = held(r)(record);
                 if (result.is_none()) return std::nullopt;
                 // Both attributes go through str, so values that are not text are accepted: a
                 // code of 7 is reported as "7". A result without these attributes raises
                 // AttributeError.
                 return control::RegistrationRejection{vorn::py::utf8(pyb::str(result.attr("code"))),
                                                       vorn::py::utf8(pyb::str(result.attr("message")))};
               });
             };
             return std::make_shared<ZenohNodeRegistrationServer>(session_of(session), prefix.value, std::move(engine),
                                                                  capacity.value);
           }))
      .def("start", &ZenohNodeRegistrationServer::start, pyb::call_guard<pyb::gil_scoped_release>())
      .def("close", &ZenohNodeRegistrationServer::close, pyb::call_guard<pyb::gil_scoped_release>())
      .def("_register",
           [](const ZenohNodeRegistrationServer& self, pyb::bytes payload) {
             // Copies the payload out of the bytes object, so the engine works on memory of its
             // own while the GIL is released. The reply takes the opposite route and becomes bytes
             // only after the inner block.
             std::string request = payload;
             std::string reply;
             {
               pyb::gil_scoped_release nogil;
               reply = self.register_request(request);
             }
             return pyb::bytes(reply);
           });

  pyb::class_<ZenohNodeRegistrationClient, std::shared_ptr<ZenohNodeRegistrationClient>>(
      m, "ZenohNodeRegistrationClient")
      .def(pyb::init([](pyb::handle session, KeyText prefix) {
             return std::make_shared<ZenohNodeRegistrationClient>(session_of(session), prefix.value);
           }))
      .def("register",
           [](ZenohNodeRegistrationClient& self, KeyText node_id, KeyText node_key_prefix, pyb::handle status,
              Seconds timeout_s) {
             // Status, names and timeout are all taken out of their Python forms first; the
             // registration exchange itself then runs without the GIL.
             const NodeStatus engine_status = vorn::py::node_status_from_python(status);
             const std::string id = node_id.value, prefix = node_key_prefix.value;
             const double timeout = timeout_s.value;
             pyb::gil_scoped_release nogil;
             self.register_node(id, prefix, engine_status, timeout);
           })
      .def("is_available", &ZenohNodeRegistrationClient::is_available, pyb::call_guard<pyb::gil_scoped_release>())
      .def("close", &ZenohNodeRegistrationClient::close, pyb::call_guard<pyb::gil_scoped_release>());

  // Python sees the engine's name, but the bound type is the wrapper, so that the runtime
  // reference travels with the server. The methods forward to the server member.
  pyb::class_<PyControlServer, std::shared_ptr<PyControlServer>>(m, "ZenohNodeControlServer")
      .def(pyb::init([](pyb::handle session, KeyText node_key_prefix, pyb::handle runtime,
                        pyb::handle control_request_capacity, pyb::handle data_request_capacity,
                        pyb::handle status_period_s, pyb::handle control_queue,
                        pyb::handle control_operation_deadline_s) {
             // The numeric options arrive as raw handles, not typed parameters, so that they are
             // converted in this body, after the prefix check. With both a malformed prefix and an
             // unusable capacity, the caller gets the prefix error.
             ZenohNodeControlServer::Options options;
             const std::string prefix = node_key_prefix.value;
             validate_node_key_prefix(prefix);  // before the other arguments are read
             options.control_request_capacity = converted<ClampedInt64<>>(control_request_capacity).value;
             options.data_request_capacity = converted<ClampedInt64<>>(data_request_capacity).value;
             options.status_period_s = converted<Seconds>(status_period_s).value;
             options.control_operation_deadline_s = converted<Seconds>(control_operation_deadline_s).value;
             options.control_queue = vorn::py::queue_from_python(control_queue);
             // An empty queue has two possible causes. None is a valid choice and leaves the
             // option empty; any other object that yields no queue is a wrong type and raises
             // TypeError.
             if (!options.control_queue && !control_queue.is_none())
               throw TypeError("control_queue must be a CooperativeControlQueue");
             auto engine_runtime = vorn::py::runtime_from_python(runtime);
             auto s = session_of(session);
             auto out = std::make_shared<PyControlServer>();
             // Has to come before the release below, because taking a reference changes a Python
             // reference count. If building the server then throws, the GIL is regained before out
             // drops that reference.
             out->runtime = owned(runtime);
             pyb::gil_scoped_release nogil;
             out->server = std::make_shared<ZenohNodeControlServer>(s, prefix, engine_runtime, std::move(options));
             return out;
           }))
      .def("start",
           [](PyControlServer& self, bool publish_status) {
             pyb::gil_scoped_release nogil;
             self.server->start(publish_status);
           })
      .def("start_status_publishing",
           [](PyControlServer& self) {
             pyb::gil_scoped_release nogil;
             self.server->start_status_publishing();
           })
      .def("wait_for_shutdown_response",
           [](PyControlServer& self, OptionalSeconds timeout_s) {
             // The optional is passed on as it is, so a call without a timeout reaches the server
             // as an empty value, not as some number. The result is converted for Python after the
             // lambda returns, when the GIL is held again.
             std::optional<double> timeout = timeout_s.value;
             pyb::gil_scoped_release nogil;
             return self.server->wait_for_shutdown_response(timeout);
           })
      .def("close", [](PyControlServer& self) {
        pyb::gil_scoped_release nogil;
        self.server->close();
      });

  // Methods that return data confine the release to an inner block and build the Python result
  // after it. Those that return nothing keep the GIL released until they end.
  pyb::class_<ZenohNodeControlClient, std::shared_ptr<ZenohNodeControlClient>>(m, "ZenohNodeControlClient")
      .def(pyb::init([](pyb::handle session, KeyText node_key_prefix) {
             return std::make_shared<ZenohNodeControlClient>(session_of(session), node_key_prefix.value);
           }))
      .def("_request",
           [](ZenohNodeControlClient& self, KeyText endpoint, pyb::bytes payload, OptionalSeconds timeout_s) {
             const std::string name = endpoint.value;
             const auto timeout = timeout_s.value;
             // The payload is copied into a C++ string first, so the request does not read from
             // the Python bytes object while other threads may run.
             ByteView view = own_bytes(std::string(payload));
             ByteView reply;
             {
               pyb::gil_scoped_release nogil;
               reply = self.request(name, view, timeout);
             }
             return to_bytes(reply);
           })
      .def("describe",
           [](ZenohNodeControlClient& self, OptionalSeconds timeout_s) {
             const auto timeout = timeout_s.value;
             NodeDescription description;
             {
               pyb::gil_scoped_release nogil;
               description = self.describe(timeout);
             }
             return vorn::py::node_description_to_python(description);
           })
      .def("configure",
           [](ZenohNodeControlClient& self, pyb::handle config, OptionalSeconds timeout_s) {
             // The configuration is converted to JSON in full before the wait begins, so
             // conversion errors surface before any request is made.
             const JsonObject json = vorn::py::config_from_python(config);
             const auto timeout = timeout_s.value;
             NodeDescription description;
             {
               pyb::gil_scoped_release nogil;
               description = self.configure(json, timeout);
             }
             return vorn::py::node_description_to_python(description);
           })
      .def("start",
           [](ZenohNodeControlClient& self, pyb::handle bindings, OptionalSeconds timeout_s) {
             const auto specs = vorn::py::binding_specs_from_python(bindings);
             const auto timeout = timeout_s.value;
             pyb::gil_scoped_release nogil;
             self.start(specs, timeout);
           })
      .def("stop",
           [](ZenohNodeControlClient& self, OptionalSeconds timeout_s) {
             const auto timeout = timeout_s.value;
             pyb::gil_scoped_release nogil;
             self.stop(timeout);
           })
      .def("report_fault",
           [](ZenohNodeControlClient& self, LooseText<"code"> code, LooseText<"message"> message,
              OptionalSeconds timeout_s) {
             pyb::gil_scoped_release nogil;
             self.report_fault(code.value, message.value, timeout_s.value);
           })
      .def("reset_fault",
           [](ZenohNodeControlClient& self, OptionalSeconds timeout_s) {
             const auto timeout = timeout_s.value;
             pyb::gil_scoped_release nogil;
             self.reset_fault(timeout);
           })
      .def("shutdown",
           [](ZenohNodeControlClient& self, OptionalSeconds timeout_s) {
             const auto timeout = timeout_s.value;
             pyb::gil_scoped_release nogil;
             self.shutdown(timeout);
           })
      .def("check_shared_memory",
           [](ZenohNodeControlClient& self, pyb::handle peer_node_id, pyb::handle pool_size_bytes,
              pyb::handle timeout_s) {
             // This runs before the generated module is imported and before the id is read as
             // text, so an id of the wrong type is dealt with ahead of every other argument.
             if (!PyUnicode_Check(peer_node_id.ptr())) vorn::routing::validate_node_id({});  // no text: no identifier
             // The generated message judges the numbers, as the protobuf runtime would.
             pyb::object request = pyb::module_::import("vorn_node.gen.v1.control_plane_pb2")
                                       .attr("CheckSharedMemoryRequest")();
             vorn::routing::validate_node_id(vorn::py::utf8(peer_node_id));
             // The request carries the key prefix derived from the peer's node id, not the id
             // itself, which is why the id is validated just before.
             request.attr("peer_key_prefix") =
                 vorn::py::py_text(vorn::routing::node_key_prefix(vorn::py::utf8(peer_node_id)));
             // Assigning to a protobuf field checks type and range, so a string or an out-of-range
             // integer raises here, before anything is sent.
             request.attr("pool_size_bytes") = pool_size_bytes;
             request.attr("timeout_seconds") = timeout_s;
             const std::string payload = pyb::bytes(request.attr("SerializeToString")());
             // The local wait is one second longer than the timeout placed in the request: for 5
             // the message carries 5 and the client waits 6.0 seconds. This leaves the node time
             // to answer after using its whole timeout, instead of both sides giving up at the
             // same moment.
             const double timeout = converted<Seconds>(timeout_s).value + 1.0;
             ByteView reply;
             {
               pyb::gil_scoped_release nogil;
               // Uses the general request call because the message was already serialized in
               // Python. The payload is a C++ string by now, so it can be read without the GIL.
               reply = self.request(ZenohNodeControlClient::kCheckSharedMemoryEndpoint, own_bytes(payload), timeout);
             }
             // Parsing uses the Python protobuf class and so waits until the GIL is held again.
             // Bytes that do not form a valid message raise its decode error.
             pyb::object response = pyb::module_::import("vorn_node.gen.v1.control_plane_pb2")
                                        .attr("CheckSharedMemoryResponse")
                                        .attr("FromString")(to_bytes(reply));
             // Callers receive the control unit's own record with the two fields copied over,
             // which keeps the protobuf message out of the Python interface.
             return control_unit().attr("SharedMemoryAvailability")(response.attr("available"),
                                                                    response.attr("reason"));
           })
      .def("close", &ZenohNodeControlClient::close, pyb::call_guard<pyb::gil_scoped_release>());
  (void)typing;
  // Lists the classes above that bind a close method; the binding factory has none and is left
  // out. The strings repeat the names given to class_, so renaming a class means changing both
  // places.
  vorn::py::closes_on_exit(m, {"ZenohNodeStatusPublisher", "ZenohNodeStatusSubscriber", "ZenohNodeRegistrationServer",
                               "ZenohNodeRegistrationClient", "ZenohNodeControlServer", "ZenohNodeControlClient"});
}
