// vorn_node.transport: binding interfaces, receive buffer policy and unconnected bindings; the
// adapters that let engine ports use duck-typed Python bindings and Python use engine bindings.

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/bridge.hpp"
#include "vorn/transport.hpp"

namespace vorn::py {
namespace {

// Joins engine bindings and Python ones in both directions. binding_from_python unwraps an engine
// binding of the wanted kind, or builds an adapter that calls a Python object's methods by name
// under the GIL; binding_to_python gives an adapter's own object back, or shows an engine binding
// through its interface class. Receivers cross in the same way through PyMessageReceiver and
// PyRequestReceiver. The unit function sets overflow_member first, since converting a policy's
// overflow to Python dereferences it, and then registers the classes.
pyb::object* overflow_member = nullptr;  // OverflowPolicy.DROP_OLDEST, kept for the process's life

// ---- helpers ----

// Call a Python operation of a binding; every failure is a pyb::error_already_set.
pyb::object call(const Owner& object, const char* operation) { return held(object).attr(operation)(); }

using DroppedCount = Count<"dropped_count">;

// An absent timeout becomes None, while 0.0 stays the float 0.0, so the two remain distinct for
// the Python binding.
pyb::object timeout_to_python(std::optional<double> timeout_s) {
  if (!timeout_s) return pyb::none();
  return pyb::float_(*timeout_s);
}

// ---- receivers as Python callables ----

struct PyMessageReceiver {
  vorn::MessageReceiver receiver;
  // Serves as identity only, for comparing and hashing. Being weak, it does not keep the owner
  // alive when Python code holds on to the receiver, and calling the receiver does not consult it.
  std::weak_ptr<const void> owner;
};

// The request counterpart of PyMessageReceiver. It needs a field named owner too, because
// same_receiver and receiver_hash are templates over both.
struct PyRequestReceiver {
  vorn::RequestReceiver receiver;
  std::weak_ptr<const void> owner;
};

// Every conversion makes a new Python object, so equality goes by owner: two receivers wrapped
// separately for the same live owner are equal. The two receiver types never equal each other, as
// other must be of type R.
template <class R>
bool same_receiver(const R& self, pyb::handle other) {
  if (!pyb::isinstance<R>(other)) return false;
  const R& that = other.cast<const R&>();
  // Keeps a receiver equal to itself even when it has no owner or its owner is gone.
  if (&that == &self) return true;
  auto a = self.owner.lock();
  // The null test is needed: two receivers with expired owners both lock to null and would
  // otherwise compare equal.
  return a != nullptr && a == that.owner.lock();
}

// Has to agree with same_receiver. Receivers with one live owner hash by its address and so match;
// without a live owner only identity counts, so the object's own address is used.
template <class R>
Py_hash_t receiver_hash(const R& self) {
  auto owner = self.owner.lock();
  const void* key = owner ? owner.get() : static_cast<const void*>(&self);
  // Clearing the top bit keeps the result from being negative, and Python reserves -1 as the error
  // value of a hash function. A raw hash of all ones, which would read as -1, becomes
  // 0x7fffffffffffffff.
  return static_cast<Py_hash_t>(std::hash<const void*>{}(key) & 0x7fffffffffffffff);
}

// ---- adapters: engine bindings over Python objects ----

class PyBindingBase {
 public:
  // Takes its own reference, so the Python binding lives at least as long as the adapter that the
  // engine holds.
  PyBindingBase(pyb::handle object, std::weak_ptr<const void> owner)
      : object_(hold(pyb::reinterpret_borrow<pyb::object>(object))), owner_(std::move(owner)) {}
  virtual ~PyBindingBase() = default;
  // Returns a borrowed handle; a caller that keeps it must add a reference, as binding_to_python
  // does.
  pyb::handle object() const { return held(object_); }

 protected:
  // Shared by the adapters' close overrides. The engine may call them without the GIL, so the
  // Python call goes through call_python.
  void close_object() {
    call_python([&] { call(object_, "close"); });
  }

  Owner object_;
  std::weak_ptr<const void> owner_;
};

// Can be closed and nothing more. It stands for an object whose kind is not known, such as one
// given under a name that is no port.
class PyAnyBinding final : public vorn::PortBinding, public PyBindingBase {
 public:
  using PyBindingBase::PyBindingBase;
  vorn::BindingKind kind() const noexcept override { return vorn::BindingKind::any; }
  void close() override { close_object(); }
};

class PyPolledBinding final : public vorn::PolledStreamInputBinding, public PyBindingBase {
 public:
  using PyBindingBase::PyBindingBase;
  // Calls start by name with one positional argument; the Python object needs no particular base
  // class, only methods of the right shape.
  void start(const vorn::ReceiveBufferPolicy& policy) override {
    call_python([&] { held(object_).attr("start")(receive_policy_to_python(policy)); });
  }
  std::optional<vorn::Message> try_receive() override {
    return call_python([&]() -> std::optional<vorn::Message> {
      pyb::object message = call(object_, "try_receive");
      // None is the Python side's way to say that nothing is waiting. Anything else must convert
      // to a message, or the call fails.
      if (message.is_none()) return std::nullopt;
      return message_from_python(message);
    });
  }
  std::uint64_t dropped_count() const override {
    // Read as an attribute, not called, so the Python binding must offer a property or a plain
    // field. The value passes through the DroppedCount conversion before the engine sees it.
    return call_python([&] { return converted<DroppedCount>(held(object_).attr("dropped_count")).value; });
  }
  void close() override { close_object(); }
};

class PyCallbackBinding final : public vorn::CallbackStreamInputBinding, public PyBindingBase {
 public:
  using PyBindingBase::PyBindingBase;
  void start(vorn::MessageReceiver receiver, const vorn::ReceiveBufferPolicy& policy) override {
    call_python([&] {
      // The engine receiver goes out wrapped with owner_, so receivers that the same owner hands
      // out later compare equal to this one. The move leaves the parameter empty, which is fine as
      // it is used once.
      held(object_).attr("start")(message_receiver_to_python(std::move(receiver), owner_),
                                  receive_policy_to_python(policy));
    });
  }
  std::uint64_t dropped_count() const override {
    return call_python([&] { return converted<DroppedCount>(held(object_).attr("dropped_count")).value; });
  }
  void close() override { close_object(); }
};

class PyOutputBinding final : public vorn::StreamOutputBinding, public PyBindingBase {
 public:
  using PyBindingBase::PyBindingBase;
  void publish(const vorn::Message& message) override {
    // Runs the Python publish to its end before returning, so a slow Python binding holds up the
    // publishing caller.
    call_python([&] { held(object_).attr("publish")(message_to_python_noted(message)); });
  }
  void close() override { close_object(); }
};

class PyClientBinding final : public vorn::RequestClientBinding, public PyBindingBase {
 public:
  using PyBindingBase::PyBindingBase;
  vorn::PayloadPtr request(const vorn::PayloadPtr& payload, std::optional<double> timeout_s) override {
    return call_python([&] {
      // Both arguments are positional, and the timeout is passed even when absent, as None. A
      // Python client's request must therefore accept two arguments.
      pyb::object reply = held(object_).attr("request")(payload_to_python_noted(payload), timeout_to_python(timeout_s));
      return payload_from_python_noted(reply);
    });
  }
  void close() override { close_object(); }
};

class PyServerBinding final : public vorn::RequestServerBinding, public PyBindingBase {
 public:
  using PyBindingBase::PyBindingBase;
  void start(vorn::RequestReceiver receiver) override {
    // The Python server gets a callable that runs the engine receiver; it should call that once
    // per request and send back what it returns.
    call_python([&] { held(object_).attr("start")(request_receiver_to_python(std::move(receiver), owner_)); });
  }
  void close() override { close_object(); }
};

// ---- the publish entry ----

// publish is called once per message, so it enters without pybind11's dispatch, about a tenth of the
// call (bench/zenoh_bench.py, section 4, native send CPU). A call of the one usual form (self and a
// message, by position) on a class whose instances keep the binding as their value pointer runs here;
// every other call goes to pybind11's own function, which answers it (its argument errors and texts
// included).
PyObject* g_publish = nullptr;  // pybind11's function, kept for the life of the process

// Handed to plain_self on each call. It has static storage so that what is recorded in it lasts
// from one publish to the next.
CheckedClasses g_checked{};

PyObject* publish_entry(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  // nargsf may carry a flag bit besides the count, so it has to go through PyVectorcall_NARGS;
  // compared directly with 2, a flagged call would miss this path.
  if (PyVectorcall_NARGS(nargsf) == 2 && kwnames == nullptr) {
    vorn::StreamOutputBinding* binding = nullptr;
    try {
      // Null is not an error here. It means that self does not fit the direct path, and the call
      // falls through to pybind11's function.
      binding = plain_self<vorn::StreamOutputBinding>(args[0], g_checked);
      if (binding != nullptr) {
        // Converted before KeptGil is set up, so a wrong argument fails without entering the
        // engine.
        vorn::Message message = message_from_python(args[1]);
        KeptGil kept;  // the engine lets go of it only where it would wait
        binding->publish(message);
      }
    } catch (...) {
      // CPython calls this function directly, so no C++ exception may leave it. The translation
      // sets the matching Python error, and the null return reports it.
      pyb::detail::try_translate_exceptions();
      return nullptr;
    }
    if (binding != nullptr) Py_RETURN_NONE;
  }
  // Passes the arguments on untouched, with nargsf still carrying its flag, so pybind11 sees the
  // call just as Python made it.
  return PyObject_Vectorcall(g_publish, args, nargsf, kwnames);
}

// ---- Python classes of engine bindings ----

template <class B>
std::shared_ptr<B> as(const std::shared_ptr<vorn::PortBinding>& binding) {
  // An unchecked downcast: the caller must have tested kind() first, as the switch in
  // binding_to_python does. A class that reports a kind must derive from that kind's interface.
  return std::static_pointer_cast<B>(binding);
}

// Registers _EngineBinding first because the interface classes name it as their base. The methods
// follow one order: convert arguments, let go of the GIL around the engine call, and convert the
// result.
void define_engine_bindings(pyb::module_& m) {
  using vorn::PortBinding;
  pyb::class_<PortBinding, std::shared_ptr<PortBinding>>(m, "_EngineBinding")
      .def("close", &PortBinding::close, pyb::call_guard<pyb::gil_scoped_release>());

  pyb::class_<vorn::PolledStreamInputBinding, PortBinding, std::shared_ptr<vorn::PolledStreamInputBinding>>(
      m, "_EnginePolledStreamInputBinding")
      .def("start",
           [](vorn::PolledStreamInputBinding& b, pyb::handle policy) {
             // The conversion reads a Python object, so it stands before the release. A wrong type
             // raises here and the binding is not started.
             vorn::ReceiveBufferPolicy p = receive_policy_from_python(policy);
             pyb::gil_scoped_release release;
             b.start(p);
           })
      .def("try_receive",
           [](vorn::PolledStreamInputBinding& b) -> pyb::object {
             // Lives outside the inner block, so that the message outlasts the guard and is
             // converted with the GIL held.
             std::optional<vorn::Message> message;
             {
               pyb::gil_scoped_release release;
               message = b.try_receive();
             }
             if (!message) return pyb::none();
             return message_to_python(*message);
           })
      .def_property_readonly("dropped_count", [](const vorn::PolledStreamInputBinding& b) {
        // The count is computed before the guard ends, and pybind11 turns it into a Python int
        // after that, with the GIL back.
        pyb::gil_scoped_release release;
        return b.dropped_count();
      });

  pyb::class_<vorn::CallbackStreamInputBinding, PortBinding, std::shared_ptr<vorn::CallbackStreamInputBinding>>(
      m, "_EngineCallbackStreamInputBinding")
      .def("start",
           [](vorn::CallbackStreamInputBinding& b, pyb::handle receiver, pyb::handle policy) {
             // A receiver that came from an engine port is unwrapped here, so an engine binding
             // started from Python can still deliver without running Python.
             vorn::MessageReceiver r = message_receiver_from_python(receiver);
             vorn::ReceiveBufferPolicy p = receive_policy_from_python(policy);
             pyb::gil_scoped_release release;
             b.start(std::move(r), p);
           })
      .def_property_readonly("dropped_count", [](const vorn::CallbackStreamInputBinding& b) {
        pyb::gil_scoped_release release;
        return b.dropped_count();
      });

  auto output = pyb::class_<vorn::StreamOutputBinding, PortBinding, std::shared_ptr<vorn::StreamOutputBinding>>(
                    m, "_EngineStreamOutputBinding")
                    .def("publish",
                         [](vorn::StreamOutputBinding& b, const vorn::Message& message) {
                           // This body serves the calls that publish_entry passes on; a change in
                           // how a message is published has to be made in both places.
                           KeptGil kept;  // the engine lets go of it only where it would wait
                           b.publish(message);
                         })
                    .def(
                        "loan_buffer",
                        [](vorn::StreamOutputBinding& b, Count<"byte_size"> byte_size) {
                          // The loan is passed as a callable, so loaned_memory runs it and can
                          // build the Python memory object from its result.
                          return loaned_memory([&] { return b.loan_buffer(static_cast<std::size_t>(byte_size.value)); });
                        });
  // Must follow the def above, since it replaces the entry of a publish that already exists on the
  // class and returns the earlier function for the fallback.
  g_publish = enter_directly(output, "publish", &publish_entry);

  pyb::class_<vorn::RequestClientBinding, PortBinding, std::shared_ptr<vorn::RequestClientBinding>>(
      m, "_EngineRequestClientBinding")
      .def("request",
           [](vorn::RequestClientBinding& b, pyb::handle payload, pyb::handle timeout_s) {
             std::optional<double> timeout;
             // None leaves the optional empty. Anything else must convert to a double, so the
             // integer 2 becomes 2.0 and a string raises.
             if (!timeout_s.is_none()) timeout = pyb::cast<double>(timeout_s);
             // Declared first so that it spans both noted conversions, of the request and of the
             // reply, and ends after them.
             OriginScope scope;
             vorn::PayloadPtr request = payload_from_python_noted(payload);
             vorn::PayloadPtr reply;
             {
               // The reply may come from a Python server on another thread, which could not run if
               // this thread kept the GIL while waiting.
               pyb::gil_scoped_release release;
               reply = b.request(request, timeout);
             }
             return payload_to_python_noted(reply);
           });

  pyb::class_<vorn::RequestServerBinding, PortBinding, std::shared_ptr<vorn::RequestServerBinding>>(
      m, "_EngineRequestServerBinding")
      .def("start",
           [](vorn::RequestServerBinding& b, pyb::handle receiver) {
             vorn::RequestReceiver r = request_receiver_from_python(receiver);
             pyb::gil_scoped_release release;
             // The local receiver is moved in, so the binding holds the only copy made here.
             b.start(std::move(r));
           });

  // The unconnected bindings take anything and look at nothing.
  pyb::class_<vorn::UnconnectedStreamOutputBinding, vorn::StreamOutputBinding,
              std::shared_ptr<vorn::UnconnectedStreamOutputBinding>>(m, "_UnconnectedStreamOutputBinding")
      .def(pyb::init<>())
      .def("publish", [](vorn::UnconnectedStreamOutputBinding&, pyb::handle) {})
      .def("close", [](vorn::UnconnectedStreamOutputBinding&) {});
  // The empty start and close hide the inherited ones, so Python calls on this class skip the
  // receiver conversion and do not reach the engine object.
  pyb::class_<vorn::UnconnectedRequestServerBinding, vorn::RequestServerBinding,
              std::shared_ptr<vorn::UnconnectedRequestServerBinding>>(m, "_UnconnectedRequestServerBinding")
      .def(pyb::init<>())
      .def("start", [](vorn::UnconnectedRequestServerBinding&, pyb::handle) {})
      .def("close", [](vorn::UnconnectedRequestServerBinding&) {});
}

void define_receivers(pyb::module_& m) {
  pyb::class_<PyMessageReceiver>(m, "_MessageReceiver")
      .def("__call__",
           [](const PyMessageReceiver& self, const vorn::Message& message) {
             // The message is already an engine value, so the receiver can run without the GIL; if
             // it leads back to Python, it takes the GIL again itself.
             pyb::gil_scoped_release release;
             self.receiver(message);
           })
      .def("__eq__", [](const PyMessageReceiver& self, pyb::handle other) { return same_receiver(self, other); })
      .def("__hash__", [](const PyMessageReceiver& self) { return receiver_hash(self); });

  pyb::class_<PyRequestReceiver>(m, "_RequestReceiver")
      .def("__call__",
           [](const PyRequestReceiver& self, pyb::handle payload) {
             // Covers the same span as in the client's request: opened before the payload is
             // converted and closed after the reply is.
             OriginScope scope;
             vorn::PayloadPtr request = payload_from_python_noted(payload);
             vorn::PayloadPtr reply;
             {
               pyb::gil_scoped_release release;
               reply = self.receiver(request);
             }
             return payload_to_python_noted(reply);
           })
      .def("__eq__", [](const PyRequestReceiver& self, pyb::handle other) { return same_receiver(self, other); })
      .def("__hash__", [](const PyRequestReceiver& self) { return receiver_hash(self); });
}

// An enumeration member is shown by its value, other objects as they are, both through repr. A
// member whose value is the text input gives 'input', quotes included.
std::string quoted_value(pyb::handle direction) {
  pyb::object value = pyb::hasattr(direction, "value") ? direction.attr("value")
                                                        : pyb::reinterpret_borrow<pyb::object>(direction);
  return pyb::repr(value);
}

pyb::object unconnected_provider_binding(pyb::handle direction) {
  // Compared by identity with the enumeration member, so the plain string "output" does not match
  // and is refused below.
  if (direction.is(to_python(vorn::PortDirection::output)))
    return binding_to_python(vorn::unconnected_provider_binding(vorn::PortDirection::output));
  if (direction.is(to_python(vorn::PortDirection::request_server)))
    return binding_to_python(vorn::unconnected_provider_binding(vorn::PortDirection::request_server));
  // Must not return: no value follows it, so running past this call would be undefined behaviour.
  vorn::refuse_provider(quoted_value(direction));
}

}  // namespace

// ---- public helpers ----

pyb::object to_python(vorn::OverflowPolicy) { return *overflow_member; }

// Does not raise for an unknown value but returns an empty optional, which the ReceiveBufferPolicy
// constructor receives. The null test covers a call made before the unit has set the member.
std::optional<vorn::OverflowPolicy> overflow_policy_from_python(pyb::handle value) {
  if (overflow_member != nullptr && value.is(*overflow_member)) return vorn::OverflowPolicy::drop_oldest;
  return std::nullopt;
}

vorn::ReceiveBufferPolicy receive_policy_from_python(pyb::handle policy) {
  // Tested before the cast so that the caller gets this text in place of pybind11's general cast
  // error.
  if (!pyb::isinstance<vorn::ReceiveBufferPolicy>(policy)) throw pyb::type_error("expected a ReceiveBufferPolicy");
  return policy.cast<vorn::ReceiveBufferPolicy>();
}

// The cast copies the policy, so the Python object does not depend on the lifetime of the engine's
// one.
pyb::object receive_policy_to_python(const vorn::ReceiveBufferPolicy& policy) { return pyb::cast(policy); }

pyb::object message_receiver_to_python(vorn::MessageReceiver receiver, std::weak_ptr<const void> owner) {
  return pyb::cast(PyMessageReceiver{std::move(receiver), std::move(owner)});
}

pyb::object request_receiver_to_python(vorn::RequestReceiver receiver, std::weak_ptr<const void> owner) {
  return pyb::cast(PyRequestReceiver{std::move(receiver), std::move(owner)});
}

vorn::MessageReceiver message_receiver_from_python(pyb::handle receiver) {
  // Returns a copy of the engine receiver inside, so messages go straight to it without Python and
  // it no longer depends on the wrapper's lifetime.
  if (pyb::isinstance<PyMessageReceiver>(receiver)) return receiver.cast<const PyMessageReceiver&>().receiver;
  // The closure outlives the handle, so it captures an Owner. The Python callable stays alive as
  // long as a copy of the closure does.
  Owner object = hold(pyb::reinterpret_borrow<pyb::object>(receiver));
  return [object](const vorn::Message& message) {
    call_python<DeliveryGil>([&] { call_direct(held(object), message_to_python(message)); });
  };
}

vorn::RequestReceiver request_receiver_from_python(pyb::handle receiver) {
  if (pyb::isinstance<PyRequestReceiver>(receiver)) return receiver.cast<const PyRequestReceiver&>().receiver;
  Owner object = hold(pyb::reinterpret_borrow<pyb::object>(receiver));
  return [object](const vorn::PayloadPtr& request) {
    // The reply is converted inside the same call_python, so a callable that returns something
    // unusable fails this request, as an exception from the callable would.
    return call_python([&] { return payload_from_python_noted(held(object)(payload_to_python_noted(request))); });
  };
}

// Null means that the object is not an engine binding; it is an ordinary answer, on which
// binding_from_python goes on to build an adapter.
vorn::PortBindingPtr engine_binding(pyb::handle binding) {
  if (!pyb::isinstance<vorn::PortBinding>(binding)) return nullptr;
  return binding.cast<std::shared_ptr<vorn::PortBinding>>();
}

vorn::PortBindingPtr binding_from_python(pyb::handle binding, vorn::BindingKind kind, std::weak_ptr<const void> owner) {
  // Unwrapping needs a matching kind, or a caller that accepts any. An engine output binding
  // offered as a request_server is not unwrapped: it gets a PyServerBinding, which looks for start
  // on its Python object when the port starts it.
  if (auto engine = engine_binding(binding); engine && (kind == vorn::BindingKind::any || engine->kind() == kind))
    return engine;
  switch (kind) {
    case vorn::BindingKind::polled_input: return std::make_shared<PyPolledBinding>(binding, std::move(owner));
    case vorn::BindingKind::callback_input: return std::make_shared<PyCallbackBinding>(binding, std::move(owner));
    case vorn::BindingKind::stream_output: return std::make_shared<PyOutputBinding>(binding, std::move(owner));
    case vorn::BindingKind::request_client: return std::make_shared<PyClientBinding>(binding, std::move(owner));
    case vorn::BindingKind::request_server: return std::make_shared<PyServerBinding>(binding, std::move(owner));
    case vorn::BindingKind::any: break;
  }
  // Reached with BindingKind::any for an object that is no engine binding; only close can be
  // passed on to it.
  return std::make_shared<PyAnyBinding>(binding, std::move(owner));
}

pyb::object binding_to_python(const vorn::PortBindingPtr& binding) {
  if (!binding) return pyb::none();
  // Tested before the switch so that a Python binding comes back as the very object that was
  // given, not as an engine class wrapped around its adapter. The cast goes sideways, from
  // PortBinding to the adapters' other base.
  if (const auto* adapter = dynamic_cast<const PyBindingBase*>(binding.get()))
    return pyb::reinterpret_borrow<pyb::object>(adapter->object());
  // Cast through the interface, so that a class the face does not know still shows its operations.
  switch (binding->kind()) {
    case vorn::BindingKind::polled_input: return pyb::cast(as<vorn::PolledStreamInputBinding>(binding));
    case vorn::BindingKind::callback_input: return pyb::cast(as<vorn::CallbackStreamInputBinding>(binding));
    case vorn::BindingKind::stream_output: return pyb::cast(as<vorn::StreamOutputBinding>(binding));
    case vorn::BindingKind::request_client: return pyb::cast(as<vorn::RequestClientBinding>(binding));
    case vorn::BindingKind::request_server: return pyb::cast(as<vorn::RequestServerBinding>(binding));
    case vorn::BindingKind::any: break;
  }
  // A binding whose kind is any is shown as _EngineBinding, or a more derived class if registered,
  // with close as the operation it is sure to have.
  return pyb::cast(binding);
}

}  // namespace vorn::py

VORN_UNIT(transport) {
  using namespace vorn::py;
  // OverflowPolicy is vorn_node.transport's enumeration; its member lives past finalisation.
  overflow_member = new pyb::object(unit_types("transport").attr("OverflowPolicy").attr("DROP_OLDEST"));

  pyb::class_<vorn::ReceiveBufferPolicy>(m, "ReceiveBufferPolicy")
      .def(pyb::init([](BufferCapacity capacity, pyb::handle overflow) {
             // The capacity is converted before the body runs, and an overflow other than
             // DROP_OLDEST arrives as an empty optional, leaving its handling to the engine's
             // constructor.
             return vorn::ReceiveBufferPolicy(capacity.value, overflow_policy_from_python(overflow));
           }))
      .def_property_readonly("capacity", &vorn::ReceiveBufferPolicy::capacity)
      .def_property_readonly("overflow", [](const vorn::ReceiveBufferPolicy& p) { return to_python(p.overflow()); })
      .def("__eq__",
           [](const vorn::ReceiveBufferPolicy& self, pyb::handle other) -> pyb::object {
             // NotImplemented, not False, lets Python ask the other operand; if that one declines
             // too, the comparison falls back to identity.
             if (!pyb::isinstance<vorn::ReceiveBufferPolicy>(other)) return pyb::reinterpret_borrow<pyb::object>(Py_NotImplemented);
             return pyb::bool_(self == other.cast<const vorn::ReceiveBufferPolicy&>());
           })
      .def("__hash__",
           [](const vorn::ReceiveBufferPolicy& self) {
             // Built from the two properties that make up a policy, so policies of the same
             // capacity and overflow land in the same place in a set or dict.
             return pyb::hash(pyb::make_tuple(self.capacity(), to_python(self.overflow())));
           })
      .def("__reduce__",
           [](pyb::handle self) {
             const auto& p = self.cast<const vorn::ReceiveBufferPolicy&>();
             // Copying and unpickling call the type again with these arguments, so the rebuilt
             // policy passes through the constructor's checks. The type is taken from self, which
             // keeps a Python subclass.
             return pyb::make_tuple(pyb::type::handle_of(self), pyb::make_tuple(p.capacity(), to_python(p.overflow())));
           })
      .def("__repr__", [](const vorn::ReceiveBufferPolicy& self) {
        // A capacity of 8 gives ReceiveBufferPolicy(capacity=8, overflow=...), where the dots
        // stand for the repr of the enumeration member.
        return "ReceiveBufferPolicy(capacity=" + std::to_string(self.capacity()) +
               ", overflow=" + std::string(pyb::repr(to_python(self.overflow()))) + ")";
      });

  define_engine_bindings(m);
  define_receivers(m);
  m.def("unconnected_provider_binding", &unconnected_provider_binding);
}
