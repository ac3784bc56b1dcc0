// Conversions between the engine's bindings, ports, Nodes and runtimes and their Python forms, for
// every binding file. Each section's unit (the file named) implements it; call with the GIL held
// unless said otherwise.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <optional>

#include "vorn/node.hpp"
#include "vorn/port.hpp"
#include "vorn/runtime.hpp"
#include "vorn/transport.hpp"

namespace vorn::py {

// ==== bindings (transport.cpp) ====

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

// ---- enumeration and policy ----

pybind11::object to_python(vorn::OverflowPolicy value);
// The member OverflowPolicy.DROP_OLDEST itself, else nullopt (the test is by identity, so its text
// value is no member).
std::optional<vorn::OverflowPolicy> overflow_policy_from_python(pybind11::handle value);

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

// The binding to bind to a port whose interface is `kind`: the engine binding behind `binding` when
// it implements `kind`, else an adapter of `kind` over the object. `owner` is the port the binding is
// for (its receivers are handed to the object as the port's own receiver objects).
vorn::PortBindingPtr binding_from_python(pybind11::handle binding, vorn::BindingKind kind,
                                         std::weak_ptr<const void> owner = {});
// The object of an adapter, else the engine binding as an instance of its registered class (or of
// its interface class when its own class is not registered). None for null.
pybind11::object binding_to_python(const vorn::PortBindingPtr& binding);

// ==== ports (port.cpp) ====

// Conversions between the ports of vorn_node.port and the engine's. Usable once the unit is built;
// call with the GIL held.
//
// A Python port object is the engine port itself (pybind11 class with a shared_ptr holder), so a
// port built in C++ and one built from Python are the same kind of object. While its Python object
// lives, converting the engine port gives that object back; Python attributes set on it live on the
// object only.

// ---- ports ----

// The engine port behind a Python port; TypeError "expected a Port" otherwise.
vorn::PortPtr port_from_python(pybind11::handle port);
// The Python object of an engine port (its live object, or a new one of its kind's class).
pybind11::object port_to_python(const vorn::PortPtr& port);

// ---- callbacks: engine functions over Python callables; each takes the GIL to call ----

vorn::InputCallback input_callback_from_python(pybind11::handle callback);
vorn::RequestHandler request_handler_from_python(pybind11::handle handler);
// The dispatcher is called with the Python callable behind the engine function it is handed (one
// made by input_callback_from_python), so a Python dispatcher sees what the application gave.
vorn::CallbackDispatcher callback_dispatcher_from_python(pybind11::handle dispatcher);
// Likewise with the Python callable behind the handler it is handed (one made by
// request_handler_from_python).
vorn::RequestDispatcher request_dispatcher_from_python(pybind11::handle dispatcher);

// ---- ports built from Python arguments, with the dispatcher given in C++ ----
// Arguments are converted as the Python constructors convert them (contracts, transports, capacity,
// overflow; the name as text) and raise what they raise. The Node passes its own engine dispatcher,
// so a delivery runs Python only for the application's callback or handler.

std::shared_ptr<vorn::PolledInputPort> make_polled_input_port(pybind11::handle name, pybind11::handle payload_contract,
                                                              pybind11::handle capacity, pybind11::handle overflow,
                                                              pybind11::handle transport);
std::shared_ptr<vorn::CallbackInputPort> make_callback_input_port(pybind11::handle name,
                                                                  pybind11::handle payload_contract,
                                                                  pybind11::handle capacity, pybind11::handle overflow,
                                                                  pybind11::handle transport,
                                                                  pybind11::handle callback,
                                                                  vorn::CallbackDispatcher dispatcher);
std::shared_ptr<vorn::StreamOutputPort> make_stream_output_port(pybind11::handle name,
                                                                pybind11::handle payload_contract,
                                                                pybind11::handle transport);
std::shared_ptr<vorn::RequestClientPort> make_request_client_port(pybind11::handle name, pybind11::handle request,
                                                                  pybind11::handle response,
                                                                  pybind11::handle request_transport,
                                                                  pybind11::handle response_transport);
std::shared_ptr<vorn::RequestServerPort> make_request_server_port(pybind11::handle name, pybind11::handle request,
                                                                  pybind11::handle response,
                                                                  pybind11::handle handler,
                                                                  vorn::RequestDispatcher dispatcher,
                                                                  pybind11::handle request_transport,
                                                                  pybind11::handle response_transport);

// The same ports as their Node declares them: the port's Python object keeps the callback (handler) as
// `_callback` (`_handler`) and the engine reads it from there, through a weak reference, at each
// delivery, so that a Node whose callbacks refer back to it (its own methods) is still collected. The
// Node keeps its ports' objects for its whole life; once they are gone, a delivery runs nothing and a
// request is answered with RuntimeError "Node is gone".
pybind11::object declare_callback_input_port(pybind11::handle name, pybind11::handle payload_contract,
                                             pybind11::handle capacity, pybind11::handle overflow,
                                             pybind11::handle transport, pybind11::handle callback,
                                             vorn::CallbackDispatcher dispatcher);
pybind11::object declare_request_server_port(pybind11::handle name, pybind11::handle request,
                                             pybind11::handle response, pybind11::handle handler,
                                             vorn::RequestDispatcher dispatcher, pybind11::handle request_transport,
                                             pybind11::handle response_transport);

// ---- bindings for a port ----

// The binding to bind `port` to: an engine binding of the port's kind unwrapped, anything else
// adapted by shape (the bindings section).
vorn::PortBindingPtr binding_for_port(pybind11::handle binding, const vorn::PortPtr& port);

// ==== Nodes (node.cpp) ====

// The engine Node behind a vorn_node.node.Node (or subclass) whose constructor has run; TypeError
// "expected a Node" otherwise.
vorn::NodePtr node_from_python(pybind11::handle node);

// A new NodeDescription(config_schema dict, port_contracts dict in order).
pybind11::object node_description_to_python(const vorn::NodeDescription& description);
// Any object with `config_schema` (a dict) and `port_contracts` (a mapping of text to PortContract).
vorn::NodeDescription node_description_from_python(pybind11::handle description);

// ---- engine locks as Python lock objects ----

// The operations of one engine lock, bound to what keeps the lock alive.
struct EngineLock {
  std::shared_ptr<const void> owner;
  std::function<bool(const vorn::LockWait&)> acquire;
  std::function<void()> unlock;
  std::function<bool()> locked;
};

template <class Lock>
EngineLock engine_lock(std::shared_ptr<const void> owner, Lock& lock) {
  return EngineLock{std::move(owner),
                    [&lock](const vorn::LockWait& wait) { return vorn::acquire(lock, wait); },
                    [&lock] { lock.unlock(); },
                    [&lock] { return lock.locked(); }};
}

// A Python object with the operations of a plain lock (acquire with blocking and timeout, release,
// locked, a context manager); waits release the GIL.
pybind11::object lock_to_python(EngineLock lock);

// ==== runtimes (runtime.cpp) ====

// Conversions of vorn_node.runtime that other binding files need. Usable once the unit is built; call
// with the GIL held.

// A new vorn_node.runtime.NodeRuntime for a Python Node (it attaches itself, so "Node is already
// attached to a Node Runtime" passes on).
pybind11::object make_runtime(pybind11::handle node);

// The engine runtime behind a Python NodeRuntime; TypeError "expected a NodeRuntime" otherwise.
std::shared_ptr<vorn::NodeRuntime> runtime_from_python(pybind11::handle runtime);

// A mapping of port name to binding, in its own order: each binding as `node`'s port of that name
// takes it (an engine binding unwrapped, any other object adapted by shape), a name that is no port
// adapted for closing only. TypeError "port binding names must be strings" for another key.
vorn::BindingMap bindings_from_python(pybind11::handle bindings, const vorn::Node& node);

}  // namespace vorn::py
