// Conversions between the ports of vorn_node.port and the engine's. Usable once the unit is built;
// call with the GIL held.
//
// A Python port object is the engine port itself (pybind11 class with a shared_ptr holder), so a
// port built in C++ and one built from Python are the same kind of object. While its Python object
// lives, converting the engine port gives that object back; Python attributes set on it live on the
// object only.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "transport.hpp"
#include "vorn/port.hpp"

namespace vorn::py {

// ---- ports ----

// The engine port behind a Python port; TypeError "expected a Port" otherwise.
vorn::PortPtr port_from_python(pybind11::handle port);
// The Python object of an engine port (its live object, or a new one of its kind's class).
pybind11::object port_to_python(const vorn::PortPtr& port);

// ---- callbacks: engine functions over Python callables; each takes the GIL to call ----

vorn::InputCallback input_callback_from_python(pybind11::handle callback);
vorn::RequestHandler request_handler_from_python(pybind11::handle handler);
// The dispatcher is called with the Python `callback` (or `handler`) object itself, not with the
// engine function it is handed, so a Python dispatcher sees what the application gave.
vorn::CallbackDispatcher callback_dispatcher_from_python(pybind11::handle dispatcher, pybind11::handle callback);
vorn::RequestDispatcher request_dispatcher_from_python(pybind11::handle dispatcher, pybind11::handle handler);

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
// adapted by shape (transport.hpp).
vorn::PortBindingPtr binding_for_port(pybind11::handle binding, const vorn::PortPtr& port);

}  // namespace vorn::py
