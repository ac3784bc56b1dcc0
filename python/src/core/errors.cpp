/*
 * Turns engine exceptions into Python exception objects and creates the kit's own exception
 * classes. One table lists the classes each unit gets, which are also stored in a shared map by
 * name. A second table, searched from the top, pairs an engine type with a Python class name and,
 * where the message alone is not enough, a builder. Raising an error and merely returning its
 * object both go through exception_object, which also attaches the cause. A unit's classes have to
 * be added before errors that map to them are translated, since an undotted name missing from the
 * map is looked up among the builtins.
 */
#include "errors.hpp"

#include <exception>
#include <functional>
#include <map>
#include <string>

#include "convert.hpp"
#include "hooks.hpp"
#include "units.hpp"
#include "vorn/codec.hpp"
#include "vorn/contract.hpp"
#include "vorn/control.hpp"
#include "vorn/control_queue.hpp"
#include "vorn/error.hpp"
#include "vorn/error_info.hpp"
#include "vorn/execution.hpp"
#include "vorn/lifecycle.hpp"
#include "vorn/port.hpp"
#include "vorn/testing.hpp"
#include "vorn/zenoh.hpp"

namespace vorn::py {
namespace {

// One kit exception class: where it lives and its base (a builtin or an earlier kit class).
struct ClassDef {
  // Compared with the unit name given to add_unit_errors; null marks the placeholder row, which is
  // skipped.
  const char* unit;
  const char* name;
  const char* base;
};

// Order matters: a base is resolved at the moment its subclass is created, so ZenohBindingError
// must stand above ZenohShmError, and that above ZenohShmProviderError.
constexpr ClassDef kClasses[] = {
    {nullptr, nullptr, nullptr},  // placeholder so the table is never empty
    {"execution", "PeriodicExecutionStopTimeoutError", "RuntimeError"},
    {"lifecycle", "NodeRuntimeError", "RuntimeError"},
    {"lifecycle", "InvalidLifecycleTransitionError", "NodeRuntimeError"},
    {"lifecycle", "NodeConfigurationError", "NodeRuntimeError"},
    {"lifecycle", "NodeOperationError", "NodeRuntimeError"},
    {"port", "PortError", "RuntimeError"},
    {"port", "PortNotBoundError", "PortError"},
    {"port", "PayloadValidationError", "PortError"},
    {"codec", "MessageCodecError", "ValueError"},
    {"codec", "UnsupportedWireValueError", "MessageCodecError"},
    {"control_queue", "ControlQueueClosedError", "RuntimeError"},
    {"control", "ControlClientError", "Exception"},
    {"control", "ControlPlaneProtocolError", "ControlClientError"},
    {"control", "ControlTransportError", "ControlClientError"},
    {"control", "RemoteControlOperationError", "ControlClientError"},
    {"zenoh", "ZenohBindingError", "RuntimeError"},
    {"zenoh", "ZenohShmError", "ZenohBindingError"},
    {"zenoh", "ZenohShmProviderError", "ZenohShmError"},
    {"zenoh", "ZenohShmAllocationError", "ZenohShmError"},
    {"zenoh", "ZenohShmProtocolError", "ZenohShmError"},
    {"zenoh", "ZenohRequestError", "ZenohBindingError"},
    {"zenoh", "ZenohRemoteRequestError", "ZenohRequestError"},
    {"zenoh", "ZenohQueryError", "ZenohBindingError"},
    {"zenoh", "ZenohRemoteQueryError", "ZenohQueryError"},
};

// One translation: the most derived engine classes come first.
struct Translation {
  bool (*matches)(const std::exception&);
  // Passed to resolve. ZError is neither in kClasses nor a builtin, so it has to be supplied
  // through register_error_class before its row can be used.
  const char* python_class;  // a kit class name, or a builtin for the generic families
  // Builds the exception object for classes that take more than the message; null: class(message).
  pyb::object (*build)(pyb::handle cls, const vorn::Error& e) = nullptr;
};

template <class E>
bool is(const std::exception& e) {
  // The pointer form gives null on a mismatch instead of throwing. It also accepts subclasses,
  // which is why the order of kTranslations decides the result.
  return dynamic_cast<const E*>(&e) != nullptr;
}

pyb::object transition_error(pyb::handle cls, const vorn::Error& e) {
  // The downcast relies on this builder being called only after the matches function of its row
  // accepted the error; the other builders rely on the same.
  const auto& t = static_cast<const vorn::InvalidLifecycleTransitionError&>(e);
  return cls(t.operation(), to_python(t.state()));
}

// A broken contract rule reaches Python as the data-model library's validation error, as it does
// when the model itself runs the rule.
pyb::object contract_validation_error(pyb::handle, const vorn::Error& e) {
  const auto& c = static_cast<const vorn::ContractError&>(e);
  pyb::dict ctx;
  // pydantic requires an "error" entry in the context of a "value_error" line and takes the
  // message text from it.
  ctx["error"] = pyb::reinterpret_borrow<pyb::object>(PyExc_ValueError)(c.message());
  pyb::dict line;
  line["type"] = "value_error";
  // An empty location places the failure on the model as a whole, not on one field.
  line["loc"] = pyb::tuple();
  line["input"] = pyb::none();
  line["ctx"] = ctx;
  pyb::list lines;
  lines.append(line);
  // The record name becomes the title of the validation error, and the single line its only entry.
  return pyb::module_::import("pydantic_core").attr("ValidationError").attr("from_exception_data")(
      c.record(), lines);
}

// Invalid UTF-8 in a message becomes replacement characters, so a damaged text cannot stop the
// error itself from being reported.
pyb::object text_of(const vorn::Error& e) {
  pyb::object text = pyb::reinterpret_steal<pyb::object>(
      PyUnicode_DecodeUTF8(e.message().data(), static_cast<Py_ssize_t>(e.message().size()), "replace"));
  if (!text) throw pyb::error_already_set();
  return text;
}

// A value the engine holds as foreign is refused as the wire form refuses it; a failed parse keeps the
// protobuf runtime's decode error as its cause.
pyb::object codec_error(pyb::handle cls, const vorn::Error& e) {
  // Two table rows share this builder, so the more specific type is tested again here.
  if (const auto* unsupported = dynamic_cast<const vorn::codec::UnsupportedWireValueError*>(&e)) {
    if (unsupported->foreign() != nullptr) {
      pyb::object refusal = codec_refusal(*unsupported->foreign());
      // None means there is no refusal to pass on; the kit class is then built from the message as
      // usual.
      if (!refusal.is_none()) return refusal;
    }
  }
  pyb::object object = cls(text_of(e));
  const auto& codec = static_cast<const vorn::codec::MessageCodecError&>(e);
  if (!codec.decode_error().empty()) {
    pyb::object cause = pyb::module_::import("google.protobuf.message").attr("DecodeError")(codec.decode_error());
    // PyException_SetCause takes over the reference, hence the release().
    PyException_SetCause(object.ptr(), cause.release().ptr());
  }
  return object;
}

// Gives a foreign value's refusal priority, as codec_error does; otherwise the result is the row's
// ValueError with the message.
pyb::object wire_range_error(pyb::handle cls, const vorn::Error& e) {
  const auto& range = static_cast<const vorn::codec::WireRangeError&>(e);
  if (range.foreign() != nullptr) {
    pyb::object refusal = codec_refusal(*range.foreign());
    if (!refusal.is_none()) return refusal;
  }
  return cls(text_of(e));
}

// Calls the class with code and detail as two arguments, so Python code can read the code without
// parsing the message.
pyb::object client_error_with_code(pyb::handle cls, const vorn::Error& e) {
  const auto& c = static_cast<const vorn::control::ControlClientError&>(e);
  return cls(py_text(c.code()), py_text(c.detail()));
}

// Passes only the detail; the protocol and transport rows that use this builder drop the code.
pyb::object client_error(pyb::handle cls, const vorn::Error& e) {
  return cls(py_text(static_cast<const vorn::control::ControlClientError&>(e).detail()));
}

// A failed table look-up reads as the mapping's KeyError for the number.
pyb::object lookup_error(pyb::handle cls, const vorn::Error& e) {
  return cls(pyb::int_(static_cast<const vorn::control::TableLookupError&>(e).number()));
}

// The Zenoh library's own error: the Python error it came from, else a new zenoh.ZError.
pyb::object library_error(pyb::handle cls, const vorn::Error& e) {
  if (e.cause()) {
    try {
      std::rethrow_exception(e.cause());
    } catch (pyb::error_already_set& err) {
      // Returning the original object keeps its identity. exception_object then finds the cause to
      // be the same object and does not link it to itself. A cause of another kind falls through,
      // and is attached there to the new error.
      return err.value();
    } catch (...) {
    }
  }
  return cls(pyb::str(e.message()));
}

// The first match wins, so a new row must stand above the rows of its base classes. A
// ZenohShmProviderError, for example, would also match ZenohShmError and ZenohBindingError, and
// would lose its precise class if either came first. The four general families close the table for
// the same reason.
const Translation kTranslations[] = {
    {&is<vorn::codec::UnsupportedWireValueError>, "UnsupportedWireValueError", &codec_error},
    {&is<vorn::codec::MessageCodecError>, "MessageCodecError", &codec_error},
    {&is<vorn::codec::WireRangeError>, "ValueError", &wire_range_error},
    {&is<vorn::PeriodicExecutionStopTimeoutError>, "PeriodicExecutionStopTimeoutError"},
    {&is<vorn::ControlQueueClosedError>, "ControlQueueClosedError"},
    {&is<vorn::control::ControlPlaneProtocolError>, "ControlPlaneProtocolError", &client_error},
    {&is<vorn::control::ControlTransportError>, "ControlTransportError", &client_error},
    {&is<vorn::control::RemoteControlOperationError>, "RemoteControlOperationError", &client_error_with_code},
    {&is<vorn::control::ControlClientError>, "ControlClientError", &client_error_with_code},
    // the protobuf runtime's own error for bytes it cannot decode
    {&is<vorn::control::WireDecodeError>, "google.protobuf.message.DecodeError"},
    {&is<vorn::control::TableLookupError>, "KeyError", &lookup_error},
    {&is<vorn::ContractError>, "ValueError", &contract_validation_error},
    {&is<vorn::InvalidLifecycleTransitionError>, "InvalidLifecycleTransitionError", &transition_error},
    {&is<vorn::NodeConfigurationError>, "NodeConfigurationError"},
    {&is<vorn::NodeOperationError>, "NodeOperationError"},
    {&is<vorn::NodeRuntimeError>, "NodeRuntimeError"},
    {&is<vorn::PortNotBoundError>, "PortNotBoundError"},
    {&is<vorn::PayloadValidationError>, "PayloadValidationError"},
    {&is<vorn::PortError>, "PortError"},
    {&is<vorn::InMemoryRequestTimeoutError>, "TimeoutError"},
    {&is<vorn::ZenohRemoteRequestError>, "ZenohRemoteRequestError"},
    {&is<vorn::ZenohRequestError>, "ZenohRequestError"},
    {&is<vorn::ZenohRemoteQueryError>, "ZenohRemoteQueryError"},
    {&is<vorn::ZenohQueryError>, "ZenohQueryError"},
    {&is<vorn::ZenohShmProviderError>, "ZenohShmProviderError"},
    {&is<vorn::ZenohShmAllocationError>, "ZenohShmAllocationError"},
    {&is<vorn::ZenohShmProtocolError>, "ZenohShmProtocolError"},
    {&is<vorn::ZenohShmError>, "ZenohShmError"},
    {&is<vorn::ZenohBindingError>, "ZenohBindingError"},
    {&is<vorn::zenoh::ZError>, "ZError", &library_error},
    {&is<vorn::ImportError>, "ImportError"},
    {&is<vorn::TypeError>, "TypeError"},
    {&is<vorn::ValueError>, "ValueError"},
    {&is<vorn::RuntimeError>, "RuntimeError"},
};

// Owns a reference to each class found so far. It is never destroyed, because dropping Python
// references after the interpreter has ended is not allowed. The map has no lock of its own, so
// callers must hold the GIL. The transparent comparator permits look-ups by string_view without
// building a string.
std::map<std::string, pyb::object, std::less<>>& classes() {
  static auto* map = new std::map<std::string, pyb::object, std::less<>>();  // lives past finalisation
  return *map;
}

// Returns a borrowed handle that the map keeps alive. For "google.protobuf.message.DecodeError"
// the split at the last dot gives the module "google.protobuf.message" and the attribute
// "DecodeError". A name that cannot be found throws pybind11's error_already_set.
pyb::handle resolve(std::string_view name) {
  auto it = classes().find(name);
  if (it != classes().end()) return it->second;
  // A dotted name is a class of a host library; any other is a builtin.
  const std::size_t dot = name.rfind('.');
  pyb::object found = dot == std::string_view::npos
                          ? pyb::module_::import("builtins").attr(std::string(name).c_str())
                          : pyb::module_::import(std::string(name.substr(0, dot)).c_str())
                                .attr(std::string(name.substr(dot + 1)).c_str());
  // An import can let other threads run; if one of them stored the name meanwhile, emplace keeps
  // that entry and returns it.
  return classes().emplace(std::string(name), found).first->second;
}

// Declared ahead because it and cause_object call each other, which translates a chain of nested
// causes link by link.
pyb::object exception_object(const vorn::Error& e);

// The Python object of a wrapped error: a host error as itself, an engine error translated.
pyb::object cause_object(const std::exception_ptr& cause) {
  try {
    std::rethrow_exception(cause);
  } catch (pyb::error_already_set& err) {
    // This handler must precede the one for std::exception, from which error_already_set derives;
    // otherwise a Python error would be flattened to its text.
    return err.value();
  } catch (const vorn::Error& inner) {
    return exception_object(inner);
  } catch (const std::exception& other) {
    return pyb::reinterpret_borrow<pyb::object>(PyExc_RuntimeError)(other.what());
  } catch (...) {
    // None tells exception_object to attach no cause.
    return pyb::none();
  }
}

pyb::object exception_object(const vorn::Error& e) {
  const Translation* match = nullptr;
  for (const auto& t : kTranslations) {
    if (t.matches(e)) {
      match = &t;
      break;
    }
  }
  // An engine error that no row matches becomes a RuntimeError.
  pyb::handle cls = match ? resolve(match->python_class) : pyb::handle(PyExc_RuntimeError);
  pyb::object text = pyb::reinterpret_steal<pyb::object>(
      PyUnicode_DecodeUTF8(e.message().data(), static_cast<Py_ssize_t>(e.message().size()), "replace"));
  if (!text) throw pyb::error_already_set();
  pyb::object object = match && match->build ? match->build(cls, e) : cls(text);
  // Runs after the builder, so a cause held by the engine error takes the place of a decode error
  // that codec_error attached.
  if (e.cause()) {
    pyb::object cause = cause_object(e.cause());
    // An error that stands for its cause (a library error passed on) is not its own cause.
    if (!cause.is_none() && !cause.is(object)) PyException_SetCause(object.ptr(), cause.release().ptr());
  }
  return object;
}

// Sets Python's error indicator and returns normally; the caller decides how control leaves C++.
void raise(const vorn::Error& e) {
  try {
    pyb::object object = exception_object(e);
    // The type is read from the object, not from the table, because a builder may return another
    // class, such as pydantic's ValidationError in a ValueError row.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(object.ptr())), object.ptr());
  } catch (pyb::error_already_set& failure) {
    failure.restore();  // building the error failed: raise that failure instead
  }
}

}  // namespace

void register_error_translator() {
  pyb::register_exception_translator([](std::exception_ptr p) {
    try {
      // Anything but a vorn::Error leaves the lambda again, and pybind11 then offers it to the
      // translators registered earlier.
      if (p) std::rethrow_exception(p);
    } catch (const vorn::Error& e) {
      raise(e);
    }
  });
}

void add_unit_errors(pyb::module_& unit, std::string_view unit_name) {
  for (const auto& def : kClasses) {
    // The null test comes first because a string_view cannot be compared with a null pointer.
    if (def.unit == nullptr || unit_name != def.unit) continue;
    pyb::handle base = resolve(def.base);
    // PyErr_NewException demands a dotted name and takes the part before the last dot as the
    // class's __module__.
    std::string qualified = public_name(unit) + "." + def.name;
    pyb::object cls = pyb::reinterpret_steal<pyb::object>(
        PyErr_NewException(qualified.c_str(), base.ptr(), nullptr));
    if (!cls) throw pyb::error_already_set();
    unit.attr(def.name) = cls;
    // Stored under the bare name, so class names must be unique across units; a second one would
    // replace the first.
    classes()[def.name] = cls;
  }
}

pyb::handle error_class(std::string_view name) { return resolve(name); }

// Replaces an existing entry, so a registration also overrides a class that resolve has already
// stored.
void register_error_class(std::string_view name, pyb::object cls) { classes()[std::string(name)] = std::move(cls); }

pyb::object python_exception(const vorn::Error& error) { return exception_object(error); }

pyb::object python_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (pyb::error_already_set& e) {
    pyb::object value = e.value();
    // pybind11 keeps the traceback beside the value; the object carries it, as a raised one would.
    if (e.trace() && PyExceptionInstance_Check(value.ptr())) {
      // Returns a new reference, or null when the object has no traceback. Only then is the saved
      // one set, so an existing traceback is not overwritten.
      PyObject* kept = PyException_GetTraceback(value.ptr());
      if (kept == nullptr) PyException_SetTraceback(value.ptr(), e.trace().ptr());
      Py_XDECREF(kept);
    }
    return value;
  } catch (const vorn::Error& e) {
    return python_exception(e);
  } catch (...) {
    return pyb::reinterpret_borrow<pyb::object>(PyExc_RuntimeError)(py_text(vorn::describe_error(error).text));
  }
}

// Walks the table without building an object, so it also works after the interpreter has gone. The
// name can differ from the class of the built object: a ContractError gives "ValueError" here.
const char* python_class_name(const vorn::Error& error) {
  for (const auto& t : kTranslations)
    if (t.matches(error)) return t.python_class;
  return "RuntimeError";
}

void rethrow_as_python() {
  try {
    // Rethrows the exception being handled; with none active, the bare throw would end the
    // process.
    throw;
  } catch (const vorn::Error& e) {
    raise(e);
    // The constructor picks up the error that raise has just set, so the two calls must stay in
    // this order.
    throw pyb::error_already_set();
  }
}

}  // namespace vorn::py
