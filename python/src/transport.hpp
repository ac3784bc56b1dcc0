// Conversions between vorn_node.transport and the engine's binding interfaces. Usable once that
// module has loaded; call with the GIL held unless said otherwise.
//
// Bindings cross in both directions:
//   - An engine binding (in-memory, Zenoh, unconnected) appears in Python as an instance of its
//     registered class (py::class_<T, Interface, std::shared_ptr<T>> over one of the five interface
//     classes this unit registers, which give it the interface's operations), or of the interface
//     class itself; handed back to a port it is unwrapped, so nothing Python runs on its path.
//   - Any other Python object is adapted by shape: the engine binding calls its operations by name,
//     taking the GIL, and an operation it lacks fails only when first called. Its errors travel
//     through the engine as the same Python objects; converting the adapter back gives the object.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>

#include "casters.hpp"
#include "vorn/port.hpp"
#include "vorn/transport.hpp"

namespace vorn::py {

// ---- enumeration and policy ----

pybind11::object to_python(vorn::OverflowPolicy value);
// The member OverflowPolicy.DROP_OLDEST itself, else nullopt (the test is by identity, so its text
// value is no member).
std::optional<vorn::OverflowPolicy> overflow_policy_from_python(pybind11::handle value);

// A capacity as the engine takes it: any integer (operator.index), saturated to the signed 64-bit
// range; TypeError "input buffer capacity must be an integer" otherwise.
using BufferCapacity = ClampedInt64<"input buffer capacity">;

// A ReceiveBufferPolicy object; TypeError "expected a ReceiveBufferPolicy" otherwise.
vorn::ReceiveBufferPolicy receive_policy_from_python(pybind11::handle policy);
pybind11::object receive_policy_to_python(const vorn::ReceiveBufferPolicy& policy);

// ---- receivers ----

// Python callables for engine receivers. `owner`, when given, is what the receiver belongs to (its
// port): receivers of the same owner compare equal, so a binding can tell it was handed the port's
// own receiver. Calling one converts the argument, releases the GIL and runs the engine receiver.
pybind11::object message_receiver_to_python(vorn::MessageReceiver receiver,
                                            std::weak_ptr<const void> owner = {});
pybind11::object request_receiver_to_python(vorn::RequestReceiver receiver,
                                            std::weak_ptr<const void> owner = {});
// Engine receivers for Python callables (the receiver objects above unwrap to their engine
// receiver). The returned function takes the GIL itself; call it without holding the GIL.
vorn::MessageReceiver message_receiver_from_python(pybind11::handle receiver);
vorn::RequestReceiver request_receiver_from_python(pybind11::handle receiver);

// ---- bindings ----

// The engine binding behind an instance of a registered binding class, or null.
vorn::PortBindingPtr engine_binding(pybind11::handle binding);
// The binding to bind to a port whose interface is `kind`: the engine binding behind `binding` when
// it implements `kind`, else an adapter of `kind` over the object. `owner` is the port the binding is
// for (its receivers are handed to the object as the port's own receiver objects).
vorn::PortBindingPtr binding_from_python(pybind11::handle binding, vorn::BindingKind kind,
                                         std::weak_ptr<const void> owner = {});
// The object of an adapter, else the engine binding as an instance of its registered class (or of
// its interface class when its own class is not registered). None for null.
pybind11::object binding_to_python(const vorn::PortBindingPtr& binding);

// ---- identity of the objects that cross a call ----

// While one call of the Python face runs on this thread (open a scope for it), the Python objects
// that engine payloads and messages were made from are noted, so that the object a binding, a
// handler or the caller gets back is the very object that went in, as when no engine were between.
class OriginScope {
 public:
  OriginScope() noexcept;
  ~OriginScope();
  OriginScope(const OriginScope&) = delete;
  OriginScope& operator=(const OriginScope&) = delete;

 private:
  std::size_t mark_;
};

// The payload made from `object` (payload_from_python), noted as coming from it.
vorn::PayloadPtr payload_from_python_noted(pybind11::handle object);
// Notes that `payload` stands for `object` (a map with the same entries).
void note_payload(const vorn::PayloadPtr& payload, pybind11::handle object);
// The object `payload` came from during the open scopes, else a new conversion.
pybind11::object payload_to_python_noted(const vorn::PayloadPtr& payload);
// The same for a message, keyed by its payload: the object noted for it, else a new record (over
// the map its payload came from, when that is noted), which is then noted.
void note_message(const vorn::Message& message, pybind11::handle object);
pybind11::object message_to_python_noted(const vorn::Message& message);

}  // namespace vorn::py
