// vorn_node.control: the control protocol's vocabulary, records, client errors and the encoders and
// decoders of every control message. Each function converts its arguments, calls the engine and
// converts the result; protobuf messages cross as their bytes, parsed by the generated classes of
// vorn_node.gen.v1.control_plane_pb2 on this side.

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "core/bridge.hpp"
#include "vorn/control.hpp"
#include "vorn/error_info.hpp"

namespace vorn::py {
namespace {

namespace ctl = vorn::control;
namespace wire = vorn::control::wire;

// Python classes and the generated module, looked up once so that conversions need no import. The
// unit fills a local instance and publishes it afterwards, so code that gets past require_types
// finds the members set.
struct Types {
  pyb::object pb;  // vorn_node.gen.v1.control_plane_pb2
  pyb::object registration;
  pyb::object rejection;
  pyb::object availability;
  pyb::object spec;
  pyb::object decode_error;  // google.protobuf.message.DecodeError
};

Types* types = nullptr;  // set when the unit is built; lives past finalisation

// Turns use before the unit has loaded into an ImportError instead of a null dereference.
const Types& require_types() {
  if (types == nullptr) throw pyb::import_error("vorn_node.control is not loaded");
  return *types;
}

// ---- bytes and messages ----

pyb::bytes to_bytes(const std::string& data) { return pyb::bytes(data); }

// An object without a DESCRIPTOR gives an empty name. That matches no message type, so the
// callers' own comparison refuses it with a TypeError and no separate check is needed.
std::string full_name(pyb::handle message) {
  pyb::object descriptor = pyb::getattr(message, "DESCRIPTOR", pyb::none());
  if (descriptor.is_none()) return {};
  return utf8(descriptor.attr("full_name"));
}

// The engine form of a protobuf message of the generated classes, by its bytes.
template <class Wire>
Wire wire_from_python(pyb::handle message) {
  // A default-made message supplies the expected type name, so the template argument alone decides
  // which Python messages are accepted.
  Wire out;
  const std::string expected = out.GetTypeName();
  // Serialised protobuf does not carry its message type, and bytes of one type may well parse as
  // another. The names must therefore be compared before the bytes are read.
  if (full_name(message) != expected) throw vorn::TypeError("expected a " + expected + " message");
  const std::string bytes = converted<ByteCopy>(message.attr("SerializeToString")()).value;
  ctl::parse_message(out, bytes, expected);
  return out;
}

// The generated Python message of an engine message.
pyb::object wire_to_python(const google::protobuf::MessageLite& message) {
  // The generated module exposes a message under the last part of its full name:
  // "vorn.node.v1.StartResponse" has its last dot at index 12, so the substring from 13 is
  // "StartResponse". A name without a dot stays whole, since npos + 1 wraps to 0.
  const std::string name = message.GetTypeName();
  const std::string short_name = name.substr(name.rfind('.') + 1);
  return require_types().pb.attr(short_name.c_str()).attr("FromString")(to_bytes(ctl::serialize(message)));
}

// Deterministic serialisation of a Python protobuf message.
pyb::bytes serialize_python(pyb::handle message) {
  // The deterministic option writes map entries in sorted key order, so equal messages do not
  // differ in their bytes through the insertion order of a map.
  return message.attr("SerializeToString")(pyb::arg("deterministic") = true);
}

// Parses into the caller's Python message; the runtime's decode error becomes the protocol error.
pyb::object parse_python(pyb::handle message, pyb::handle payload, const std::string& name) {
  // ParseFromString replaces the content of the message it is called on, so the caller's own
  // object is filled in place and returned for convenience.
  try {
    message.attr("ParseFromString")(payload);
  } catch (pyb::error_already_set& error) {
    // Errors other than the protobuf runtime's DecodeError are passed on unchanged, as they do not
    // say that the payload is malformed.
    if (!error.matches(require_types().decode_error)) throw;
    // Taken while the handler is active, so that the protocol error carries the Python error as
    // its cause.
    std::exception_ptr cause = std::current_exception();
    throw ctl::ControlPlaneProtocolError(ctl::invalid_protobuf(name), cause);
  }
  return pyb::reinterpret_borrow<pyb::object>(message);
}

// ---- records ----

// A NodeStatus; a sequence outside unsigned 64 bits is refused as the protobuf runtime refuses it.
vorn::NodeStatus status_from_python(pyb::handle status) {
  pyb::object sequence = status.attr("status_sequence");
  // Python's bool is a subclass of int, so it has to be excluded by name. Values that are not
  // integers skip the range test and go to node_status_from_python as they are.
  if (PyLong_Check(sequence.ptr()) && !PyBool_Check(sequence.ptr()))
    ctl::wire_uint64(*json_scalar_from_python(sequence));
  return node_status_from_python(status);
}

// The pool size as the engine takes it from the host: absent, an integer, or any other value.
std::optional<JsonValue> pool_size_from_python(pyb::handle pool) {
  // None stands for a size that was not given, which differs from a size of 0.
  if (pool.is_none()) return std::nullopt;
  // True and False both become a JSON false: the engine learns that the value is a boolean, and
  // True cannot pass as a pool of 1 byte. This test must precede the scalar conversion, since a
  // bool is also an int.
  if (PyBool_Check(pool.ptr())) return JsonValue(false);
  // A value that the scalar reader does not take becomes a default JsonValue, so it still reaches
  // the engine as something present and can be judged there.
  return json_scalar_from_python(pool).value_or(JsonValue());
}

// The checks of a PortBindingSpec as it is built: the modes become members, then the engine's rules.
void check_binding_spec(pyb::handle spec) {
  // The modes are read first, so an invalid mode is reported before a bad endpoint or pool size.
  const vorn::TransportMode transport = transport_mode_from_python(spec.attr("transport"));
  std::optional<vorn::TransportMode> response;
  pyb::object response_value = spec.attr("response_transport");
  if (!response_value.is_none()) response = transport_mode_from_python(response_value);
  pyb::object endpoint = spec.attr("endpoint");
  std::optional<std::string> text;
  // An endpoint that is not text is not refused here. The engine receives an absent text together
  // with the object's truth value, and endpoint_argument decides what that means.
  if (PyUnicode_Check(endpoint.ptr())) text = utf8(endpoint);
  // Text counts as 1 even when empty, since the text itself is passed along. For other objects,
  // PyObject_IsTrue can run Python code and answers -1 when that raises.
  const int truthy = text ? 1 : PyObject_IsTrue(endpoint.ptr());
  if (truthy < 0) throw pyb::error_already_set();
  const std::string endpoint_text = ctl::PortBindingSpec::endpoint_argument(std::move(text), truthy == 1);
  const ctl::PoolSizeArgument pool_arg =
      ctl::PortBindingSpec::pool_size_argument(pool_size_from_python(spec.attr("shared_memory_pool_size_bytes")));
  ctl::PortBindingSpec::validate(transport, response, endpoint_text, pool_arg);
  // Writing comes after validation, so a refused spec keeps the values it was given. The generic
  // setter goes past a __setattr__ defined by the class; a mode given as text is replaced by its
  // enumeration member.
  PyObject_GenericSetAttr(spec.ptr(), pyb::str("transport").ptr(), to_python(transport).ptr());
  if (response)
    PyObject_GenericSetAttr(spec.ptr(), pyb::str("response_transport").ptr(), to_python(*response).ptr());
  if (PyErr_Occurred()) throw pyb::error_already_set();
}

}  // namespace

// Reads the attributes and builds the engine value through make. Specs are not paired with engine
// objects as contracts are, so the work is done again for each call. Here the endpoint and both
// reasons have to convert as text.
ctl::PortBindingSpec binding_spec_from_python(pyb::handle spec) {
  const vorn::TransportMode transport = transport_mode_from_python(spec.attr("transport"));
  std::optional<vorn::TransportMode> response;
  pyb::object response_value = spec.attr("response_transport");
  if (!response_value.is_none()) response = transport_mode_from_python(response_value);
  const std::optional<std::uint64_t> pool =
      ctl::PortBindingSpec::pool_size(pool_size_from_python(spec.attr("shared_memory_pool_size_bytes")));
  return ctl::PortBindingSpec::make(transport, converted<Text<"endpoint">>(spec.attr("endpoint")).value, response, pool,
                                    converted<Text<"selection_reason">>(spec.attr("selection_reason")).value,
                                    converted<Text<"response_selection_reason">>(spec.attr("response_selection_reason")).value);
}

// The Python class is called with positional arguments, so their order here must follow its
// parameters: transport, endpoint, response transport, pool size, then the two reasons. A change
// to the order of its fields has to be repeated here.
pyb::object binding_spec_to_python(const ctl::PortBindingSpec& spec) {
  pyb::object response = spec.response_transport ? to_python(*spec.response_transport) : pyb::none();
  pyb::object pool = spec.shared_memory_pool_size_bytes ? pyb::object(pyb::int_(*spec.shared_memory_pool_size_bytes))
                                                        : pyb::object(pyb::none());
  return require_types().spec(to_python(spec.transport), py_text(spec.endpoint), response, pool,
                              py_text(spec.selection_reason), py_text(spec.response_selection_reason));
}

pyb::dict binding_specs_to_python(const ctl::PortBindingSpecs& specs) {
  pyb::dict out;
  for (const auto& [name, spec] : specs) out[py_text(name)] = binding_spec_to_python(spec);
  return out;
}

// Accepts objects that follow the mapping protocol, not just dict; for others PyMapping_Items sets
// the Python error that is thrown below. One spec that fails to convert fails the whole call, and
// no partial result is returned.
ctl::PortBindingSpecs binding_specs_from_python(pyb::handle specs) {
  ctl::PortBindingSpecs out;
  pyb::object items = pyb::reinterpret_steal<pyb::object>(PyMapping_Items(specs.ptr()));
  if (!items) throw pyb::error_already_set();
  for (pyb::handle item : items) {
    auto pair = item.cast<pyb::tuple>();
    out.insert_or_assign(converted<Text<"port names">>(pair[0]).value, binding_spec_from_python(pair[1]));
  }
  return out;
}

pyb::object control_error_to_python(const wire::ControlError& error) { return wire_to_python(error); }

JsonObject config_from_python(pyb::handle config) {
  // A plain copy of the mapping, as the host's dict() makes it; what dict() cannot read is refused
  // with a text about the configuration rather than dict()'s own about "update sequence elements".
  pyb::object copy;
  // dict() also accepts a sequence of pairs, so [("rate", 5)] is read as {"rate": 5}.
  try {
    copy = pyb::module_::import("builtins").attr("dict")(config);
  } catch (pyb::error_already_set& e) {
    // dict(5) raises TypeError and dict(["abc"]) raises ValueError, because an element must have
    // length 2; both are reworded. Another exception, for example one from the mapping's own keys
    // method, goes on unchanged.
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    pyb::object type_error = pyb::reinterpret_borrow<pyb::object>(PyExc_TypeError)(py_text(
        "Node Config must be a mapping of text keys to JSON values, such as a dict, not " +
        utf8(pyb::type::handle_of(config).attr("__name__"))));
    // PyException_SetCause takes over the reference it is given, while value() lends one. Without
    // inc_ref the original error would be released once too often.
    PyException_SetCause(type_error.ptr(), e.value().inc_ref().ptr());
    // error_already_set picks up the pending Python error when it is constructed, so the exception
    // has to be set before the throw.
    PyErr_SetObject(PyExc_TypeError, type_error.ptr());
    throw pyb::error_already_set();
  }
  // copy is a dict, so the converted value holds a JsonObject and std::get finds it; an array or a
  // scalar would make std::get throw.
  return std::get<JsonObject>(json_from_python(copy, json::HostRules::writer).value);
}

namespace {

// ---- operation responses by their generated type ----

template <class F>
auto with_operation_response(const std::string& name, F&& f) {
  // Turns a type name known at run time into a static message type by handing f a default-made
  // message. As the return type is deduced, f must return the same type for every alternative. A
  // new operation response needs a line here, or its messages end in the TypeError below.
  if (name == "vorn.node.v1.RegisterNodeResponse") return f(wire::RegisterNodeResponse{});
  if (name == "vorn.node.v1.ConfigureResponse") return f(wire::ConfigureResponse{});
  if (name == "vorn.node.v1.StartResponse") return f(wire::StartResponse{});
  if (name == "vorn.node.v1.StopResponse") return f(wire::StopResponse{});
  if (name == "vorn.node.v1.ReportFaultResponse") return f(wire::ReportFaultResponse{});
  if (name == "vorn.node.v1.ResetFaultResponse") return f(wire::ResetFaultResponse{});
  if (name == "vorn.node.v1.ShutdownResponse") return f(wire::ShutdownResponse{});
  throw vorn::TypeError("response must be one of the operation response messages");
}

// The response object picks the engine type by its own descriptor, while name is the text handed
// on for error reports. Name and payload are converted before the response is touched, so a bad
// argument leaves the caller's message as it was.
void decode_operation_response(pyb::handle response, pyb::handle payload, pyb::handle name) {
  const std::string type_name = converted<Text<"name">>(name).value;
  const std::string bytes = converted<ByteCopy>(payload).value;
  with_operation_response(full_name(response), [&](auto message) {
    parse_python(response, payload, type_name);  // the caller reads its message afterwards
    // The same bytes are decoded a second time on the engine's side, in a message of the matching
    // type. If this throws, the caller's message has already been filled.
    ctl::decode_operation_response(message, bytes, type_name);
    // The value is unused; it gives the branches of with_operation_response one common return
    // type.
    return 0;
  });
}

// Fills the result of the message passed in, so the caller's object changes as well. No error
// means accepted; with an error, accepted is false and the error is copied in.
pyb::bytes operation_response(pyb::handle response, pyb::handle error) {
  pyb::object result = response.attr("result");
  result.attr("accepted") = pyb::bool_(error.is_none());
  // Protobuf does not allow assignment to a message field, so the content is copied into the
  // field's own message.
  if (!error.is_none()) result.attr("error").attr("CopyFrom")(error);
  return serialize_python(response);
}

// Returns a pair of configuration and error in which the side that does not apply is None. A
// refused configuration is thus a return value; exceptions are left for failures of the conversion
// itself.
pyb::object decode_config_json(pyb::handle config_json) {
  std::string text;
  if (PyUnicode_Check(config_json.ptr())) {
    // str is passed on as UTF-8, while bytes and bytearray are copied unchanged in the next
    // branch, so their encoding is not checked at this point.
    text = utf8(config_json);
  } else if (PyBytes_Check(config_json.ptr()) || PyByteArray_Check(config_json.ptr())) {
    text = converted<ByteCopy>(config_json).value;
  } else {
    // The reader's own type refusal, answered like any other refusal.
    ctl::DecodedConfig refused = ctl::refuse_config_type(utf8(pyb::type::handle_of(config_json).attr("__name__")));
    return pyb::make_tuple(pyb::none(), control_error_to_python(*refused.error));
  }
  ctl::DecodedConfig decoded = ctl::decode_config_json(text);
  // The error is tested first, and decoded.config is dereferenced only when there is none.
  if (decoded.error) return pyb::make_tuple(pyb::none(), control_error_to_python(*decoded.error));
  return pyb::make_tuple(json_object_to_python(*decoded.config), pyb::none());
}

// The arguments are positional and must keep the order of the Python class's parameters: node id,
// protocol version, key prefix, status.
pyb::object registration_to_python(const ctl::NodeRegistration& registration) {
  return require_types().registration(py_text(registration.node_id), pyb::int_(registration.protocol_version),
                                      py_text(registration.node_key_prefix),
                                      node_status_to_python(registration.status));
}

// A read-only map between the members and their wire numbers, in the members' order.
template <class E>
pyb::object table(const std::vector<E>& members, pyb::handle proxy, bool forward) {
  // The dict is reachable only through the returned proxy, which makes the table read-only in
  // practice. The reverse table needs distinct wire numbers: if two members shared one, the later
  // would replace the earlier.
  pyb::dict out;
  for (E member : members) {
    // The cast makes a plain integer of the wire value, so Python sees an int and not an
    // enumeration of the protobuf library.
    const int number = static_cast<int>(ctl::to_wire(member));
    if (forward)
      out[to_python(member)] = pyb::int_(number);
    else
      out[pyb::int_(number)] = to_python(member);
  }
  return proxy(out);
}

// ---- the control handler ----

// Host exceptions of the runtime family, by the classes the lifecycle unit made.
class PythonRuntimeErrorClassifier final : public ctl::RuntimeErrorClassifier {
 public:
  ctl::RuntimeErrorKind kind(const std::exception_ptr& error) const noexcept override {
    using Kind = ctl::RuntimeErrorKind;
    try {
      // Rethrowing is the way to look inside an exception_ptr. As the function is noexcept, an
      // exception that escaped would end the process, so the handlers below end in a catch-all.
      std::rethrow_exception(error);
    } catch (pyb::error_already_set& e) {
      // Must come before the lock is requested: once the interpreter has shut down, taking the GIL
      // can hang or crash.
      if (!interpreter_alive()) return Kind::not_runtime;
      try {
        pyb::gil_scoped_acquire gil;
        // Saves a Python error that is already pending and restores it on exit, so that
        // classifying one exception neither loses another nor runs the checks with an error set.
        pyb::error_scope keep;
        pyb::handle value = e.value();
        // The first match wins, so the general class stands last. Placed first, it would claim
        // instances of its subclasses and report them as other.
        const std::pair<const char*, Kind> kinds[] = {
            {"InvalidLifecycleTransitionError", Kind::invalid_lifecycle_transition},
            {"NodeConfigurationError", Kind::configuration},
            {"NodeOperationError", Kind::operation},
            {"NodeRuntimeError", Kind::other},
        };
        // PyObject_IsInstance answers -1 when the check itself fails. Comparing with 1 treats that
        // as no match, and the search goes on.
        for (const auto& [name, kind] : kinds)
          if (PyObject_IsInstance(value.ptr(), error_class(name).ptr()) == 1) return kind;
      } catch (...) {
      }
      return Kind::not_runtime;
    } catch (...) {
      return Kind::not_runtime;
    }
  }
};

// An exception object as the engine holds a host error.
std::exception_ptr held_exception(pyb::handle error) {
  // PyErr_SetObject expects an exception, so other objects are refused with a TypeError before
  // they become the pending error.
  if (PyObject_IsInstance(error.ptr(), PyExc_BaseException) != 1) throw vorn::TypeError("expected an exception");
  try {
    // The object is made the pending Python error, thrown as error_already_set, which takes it
    // over, and caught at once. The resulting exception_ptr has the same form as an error that
    // really came out of Python code.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw pyb::error_already_set();
  } catch (...) {
    return std::current_exception();
  }
}

// The endpoints run with the GIL released, so the Python work is kept inside call_python:
// converting the specs, calling the factory and reading its result. The lambda also captures node,
// because the bindings are read against it on each call.
ctl::PortBindingFactory python_binding_factory(pyb::object factory, vorn::NodePtr node) {
  return [factory = hold(std::move(factory)), node = std::move(node)](const ctl::PortBindingSpecs& specs) {
    return call_python([&] {
      pyb::object bindings = held(factory)(binding_specs_to_python(specs));
      return bindings_from_python(bindings, *node);
    });
  };
}

// The callback takes no arguments, and its return value is dropped.
ctl::StatusChanged python_status_changed(pyb::object status_changed) {
  return [status_changed = hold(std::move(status_changed))] {
    call_python([&] { held(status_changed)(); });
  };
}

// The operation handed to a Python executor: a callable that runs the engine operation without the
// interpreter lock and raises its error as the Python object it is (or becomes).
pyb::object python_operation(ctl::ControlOperation operation) {
  // The operation is owned jointly with the Python callable, so it stays valid for as long as the
  // executor keeps that callable, even if it runs later or on another thread.
  auto shared = std::make_shared<ctl::ControlOperation>(std::move(operation));
  return pyb::cpp_function([shared] {
    // Carries the failure out of the block below. It is thrown after the block has ended and the
    // GIL is held again, because turning it into a Python exception needs the interpreter.
    std::exception_ptr failure;
    {
      pyb::gil_scoped_release nogil;
      try {
        (*shared)();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  });
}

// None becomes an empty function, which leaves the choice of execution to the handler. Other
// values take one of two routes: directly into the engine's queue, or through a Python call for
// each operation.
ctl::ControlOperationExecutor executor_from_python(pyb::handle executor) {
  if (executor.is_none()) return {};
  // The queue's own submit keeps the operation inside the engine.
  if (PyMethod_Check(executor.ptr())) {
    // A bound method knows its object and its function. The object must be a queue and the
    // function must be the one its type calls submit; another method of the same queue takes the
    // general route below.
    pyb::handle self = PyMethod_GET_SELF(executor.ptr());
    if (auto queue = queue_from_python(self)) {
      pyb::object submit = pyb::getattr(pyb::type::handle_of(self), "submit");
      if (submit.ptr() == PyMethod_GET_FUNCTION(executor.ptr()) ||
          PyObject_RichCompareBool(submit.ptr(), PyMethod_GET_FUNCTION(executor.ptr()), Py_EQ) == 1) {
        // The engine operation goes straight to the queue, without being wrapped in a Python
        // callable and unwrapped again. The captured queue handle is what the lambda submits to.
        return [queue](ctl::ControlOperation operation) { queue->submit(std::move(operation), signal_check()); };
      }
    }
  }
  // The handle is borrowed from the caller's argument, so a reference of its own is taken for a
  // function that outlives this call.
  return [executor = hold(pyb::reinterpret_borrow<pyb::object>(executor))](ctl::ControlOperation operation) {
    call_python([&] { held(executor)(python_operation(std::move(operation))); });
  };
}

// The factory receives the node of the same runtime that the handler drives, so bindings are read
// against the node they are meant for. Arguments arrive as borrowed handles and are turned into
// owned references, as the callbacks are kept beyond this call.
std::shared_ptr<ctl::NodeControlHandler> make_handler(pyb::handle runtime, pyb::handle binding_factory,
                                                      pyb::handle status_changed, pyb::handle operation_executor) {
  std::shared_ptr<vorn::NodeRuntime> engine = runtime_from_python(runtime);
  return std::make_shared<ctl::NodeControlHandler>(
      engine, python_binding_factory(pyb::reinterpret_borrow<pyb::object>(binding_factory), engine->node()),
      python_status_changed(pyb::reinterpret_borrow<pyb::object>(status_changed)),
      executor_from_python(operation_executor));
}

using Endpoint = std::string (ctl::NodeControlHandler::*)(std::string_view);

// One body serves the endpoints: the member function is a template argument, so each instance is a
// plain function that pybind11 can bind. The request arrives as a copy, which stays valid and
// unchanged while the GIL is released.
template <Endpoint method>
pyb::bytes call_endpoint(ctl::NodeControlHandler& handler, ByteCopy request) {
  std::string reply;
  {
    // Lets other Python threads run during the operation. If the lock were kept, an operation that
    // waits for a Python executor on another thread could block for good. The inner braces take
    // the lock back before the reply becomes a bytes object.
    pyb::gil_scoped_release nogil;
    reply = (handler.*method)(request.value);
  }
  return to_bytes(reply);
}

// Sends a Python exception through the engine's own mapping of runtime errors. None means that the
// mapping gives no refusal for it, and the caller has to deal with the exception itself.
pyb::object runtime_error_to_python(pyb::handle error) {
  auto refusal = ctl::runtime_error(held_exception(error));
  if (!refusal) return pyb::none();
  return control_error_to_python(*refusal);
}

}  // namespace
}  // namespace vorn::py

VORN_UNIT(control) {
  using namespace vorn::py;
  namespace ctl = vorn::control;
  add_unit_errors(m, "control");

  m.def("_check_binding_spec", &check_binding_spec);

  // ---- vocabulary ----
  const std::pair<const char*, std::string_view> endpoints[] = {
      {"DESCRIBE_ENDPOINT", ctl::kDescribeEndpoint},       {"CONFIGURE_ENDPOINT", ctl::kConfigureEndpoint},
      {"REGISTER_ENDPOINT", ctl::kRegisterEndpoint},       {"START_ENDPOINT", ctl::kStartEndpoint},
      {"STOP_ENDPOINT", ctl::kStopEndpoint},               {"REPORT_FAULT_ENDPOINT", ctl::kReportFaultEndpoint},
      {"RESET_FAULT_ENDPOINT", ctl::kResetFaultEndpoint}, {"SHUTDOWN_ENDPOINT", ctl::kShutdownEndpoint},
  };
  // The endpoint names are taken from the engine's constants, so Python holds no second list that
  // could differ.
  for (const auto& [name, value] : endpoints) m.attr(name) = py_text(value);
  m.attr("CONTROL_PROTOCOL_VERSION") = pyb::int_(ctl::kControlProtocolVersion);

  // ---- framing ----
  m.def("_serialize", &serialize_python);
  // Takes the message to fill as its first argument and returns that same object.
  m.def(
      "_parse_message",
      [](pyb::handle message, pyb::handle payload, Text<"name"> name) {
        return parse_python(message, payload, name.value);
      });
  m.def(
      "_wire_error",
      [](pyb::handle code, pyb::handle message) {
        return require_types().pb.attr("ControlError")(pyb::arg("code") = code, pyb::arg("message") = message);
      });

  // ---- status ----
  m.def("encode_status", [](pyb::handle status) { return to_bytes(ctl::encode_status(status_from_python(status))); });
  // The public status functions exchange bytes; the two with a leading underscore below exchange
  // generated message objects instead, for a status embedded in a larger message.
  m.def(
      "decode_status",
      [](ByteCopy payload) { return node_status_to_python(ctl::decode_status(payload.value)); });
  m.def(
      "_encode_status",
      [](pyb::handle status) { return wire_to_python(ctl::encode_status_message(status_from_python(status))); });
  m.def(
      "_decode_status",
      [](pyb::handle message) {
        return node_status_to_python(ctl::decode_status_message(wire_from_python<wire::NodeStatus>(message)));
      });

  // ---- contracts and descriptions ----
  m.def(
      "_encode_payload_contract",
      [](const vorn::PayloadContractPtr& contract) {
        if (!contract) throw vorn::TypeError("expected a PayloadContract");
        return wire_to_python(ctl::encode_payload_contract(*contract));
      });
  m.def(
      "_decode_payload_contract",
      [](pyb::handle message) {
        return payload_contract_to_python(ctl::decode_payload_contract(wire_from_python<wire::PayloadContract>(message)));
      });
  m.def(
      "_encode_port_contract",
      [](const vorn::PortContractPtr& contract) {
        if (!contract) throw vorn::TypeError("expected a PortContract");
        return wire_to_python(ctl::encode_port_contract(*contract));
      });
  m.def(
      "_decode_port_contract",
      [](pyb::handle message) {
        return port_contract_to_python(ctl::decode_port_contract(wire_from_python<wire::PortContract>(message)));
      });
  m.def(
      "_encode_node_description",
      [](pyb::handle description) {
        return wire_to_python(ctl::encode_node_description(node_description_from_python(description)));
      });
  m.def(
      "_decode_node_description",
      [](pyb::handle message) {
        return node_description_to_python(
            ctl::decode_node_description(wire_from_python<wire::NodeDescription>(message)));
      });

  // ---- configuration JSON ----
  m.def("_decode_config_json", &decode_config_json);
  // The value is turned into text with str() first, so the caller need not pass a str.
  m.def("_reject_json_constant", [](pyb::handle value) { ctl::reject_json_constant(utf8(pyb::str(value))); });

  // ---- binding specs ----
  m.def(
      "_decode_binding_specs",
      [](pyb::handle request) {
        return binding_specs_to_python(ctl::decode_binding_specs(wire_from_python<wire::StartRequest>(request)));
      });
  m.def(
      "encode_start_request",
      [](pyb::handle bindings) { return to_bytes(ctl::encode_start_request(binding_specs_from_python(bindings))); });

  // ---- operation replies ----
  m.def("_operation_response", &operation_response);
  // Returns None; what the caller reads afterwards is the response object it passed in.
  m.def("decode_operation_response", &decode_operation_response);

  // ---- registration ----
  m.def(
      "encode_register_request",
      [](Text<"node_id"> node_id, Text<"node_key_prefix"> node_key_prefix, pyb::handle status) {
        return to_bytes(ctl::encode_register_request(node_id.value, node_key_prefix.value, status_from_python(status)));
      });
  m.def(
      "decode_register_request",
      [](ByteCopy payload) { return registration_to_python(ctl::decode_register_request(payload.value)); });
  // None produces the response without a rejection. Otherwise an object with text attributes code
  // and message will do, because its class is not checked.
  m.def(
      "encode_register_response",
      [](pyb::handle rejection) {
        std::optional<ctl::RegistrationRejection> engine;
        if (!rejection.is_none())
          engine = ctl::RegistrationRejection{converted<Text<"code">>(rejection.attr("code")).value,
                                              converted<Text<"message">>(rejection.attr("message")).value};
        return to_bytes(ctl::encode_register_response(engine));
      });
  m.def("decode_register_response", [](ByteCopy payload) { ctl::decode_register_response(payload.value); });

  // ---- the control handler ----
  ctl::set_runtime_error_classifier(std::make_shared<PythonRuntimeErrorClassifier>());
  // Relies on the classifier installed just above, which lets the engine recognise exceptions of
  // the Python classes.
  m.def("_runtime_error", &runtime_error_to_python);
  // Runs the operation on the calling thread before returning and drops its result; an exception
  // from it goes straight to the caller.
  m.def("_execute_immediately", [](pyb::handle operation) { operation(); });
  // The shared_ptr holder matches what make_handler returns, so Python and C++ can share ownership
  // of one handler. The endpoint methods take the request as bytes and return the reply as bytes.
  pyb::class_<ctl::NodeControlHandler, std::shared_ptr<ctl::NodeControlHandler>>(m, "NodeControlHandler")
      .def(pyb::init(&make_handler))
      .def("describe", &call_endpoint<&ctl::NodeControlHandler::describe>)
      .def("configure", &call_endpoint<&ctl::NodeControlHandler::configure>)
      .def("start", &call_endpoint<&ctl::NodeControlHandler::start>)
      .def("stop", &call_endpoint<&ctl::NodeControlHandler::stop>)
      .def("report_fault", &call_endpoint<&ctl::NodeControlHandler::report_fault>)
      .def("reset_fault", &call_endpoint<&ctl::NodeControlHandler::reset_fault>)
      .def("shutdown", &call_endpoint<&ctl::NodeControlHandler::shutdown>);

  // ---- Orchestrator-side requests and replies ----
  m.def("encode_describe_request", [] { return to_bytes(ctl::encode_describe_request()); });
  // The configuration goes through config_from_python, so the request is built from a plain copy
  // and later changes to the caller's mapping do not affect it.
  m.def(
      "encode_configure_request",
      [](pyb::handle config) { return to_bytes(ctl::encode_configure_request(config_from_python(config))); });
  m.def(
      "encode_report_fault_request",
      [](Text<"code"> code, Text<"message"> message) {
        return to_bytes(ctl::encode_report_fault_request(code.value, message.value));
      });
  // The same serialiser as _serialize: the caller supplies the message object, and this function
  // does not check that it is empty.
  m.def("encode_empty_request", &serialize_python);
  m.def(
      "decode_describe_response",
      [](ByteCopy payload) {
        return node_description_to_python(ctl::decode_describe_response(payload.value));
      });
  m.def(
      "decode_configure_response",
      [](ByteCopy payload) {
        return node_description_to_python(ctl::decode_configure_response(payload.value));
      });

  // The records are vorn_node.control's dataclasses.
  pyb::module_ py_types = unit_types("control");
  // Filled through a local pointer, since the look-ups below can raise. The global is set once
  // they have succeeded, so a failed import does not leave half-filled types behind.
  auto* t = new Types();
  t->pb = pyb::module_::import("vorn_node.gen.v1.control_plane_pb2");
  t->registration = py_types.attr("NodeRegistration");
  t->rejection = py_types.attr("RegistrationRejection");
  t->availability = py_types.attr("SharedMemoryAvailability");
  t->spec = py_types.attr("PortBindingSpec");
  t->decode_error = pyb::module_::import("google.protobuf.message").attr("DecodeError");
  types = t;

  // The tables map the enumerations of vorn_node.lifecycle and vorn_node.contract.
  pyb::object proxy = pyb::module_::import("types").attr("MappingProxyType");
  using LS = vorn::LifecycleState;
  using TM = vorn::TransportMode;
  using CP = vorn::CommunicationPattern;
  using PD = vorn::PortDirection;
  using VK = vorn::ValueKind;
  // A table covers just the members listed here, so a new enumeration value needs an entry to get
  // its wire number into Python.
  const std::vector<LS> states{LS::idle, LS::configured, LS::active, LS::fault, LS::finalized};
  const std::vector<TM> modes{TM::auto_, TM::zenoh_network, TM::zenoh_shared_memory};
  const std::vector<CP> patterns{CP::stream, CP::request_reply};
  const std::vector<PD> directions{PD::input, PD::output, PD::request_client, PD::request_server};
  const std::vector<VK> kinds{VK::scalar, VK::bool_, VK::string, VK::tensor, VK::image, VK::audio};
  // Both directions are built from the same list, which keeps each pair of tables the inverse of
  // the other.
  m.attr("_LIFECYCLE_TO_WIRE") = table(states, proxy, true);
  m.attr("_WIRE_TO_LIFECYCLE") = table(states, proxy, false);
  m.attr("_TRANSPORT_TO_WIRE") = table(modes, proxy, true);
  m.attr("_WIRE_TO_TRANSPORT") = table(modes, proxy, false);
  m.attr("_PATTERN_TO_WIRE") = table(patterns, proxy, true);
  m.attr("_WIRE_TO_PATTERN") = table(patterns, proxy, false);
  m.attr("_DIRECTION_TO_WIRE") = table(directions, proxy, true);
  m.attr("_WIRE_TO_DIRECTION") = table(directions, proxy, false);
  m.attr("_VALUE_KIND_TO_WIRE") = table(kinds, proxy, true);
  m.attr("_WIRE_TO_VALUE_KIND") = table(kinds, proxy, false);
}
