// Conversions of vorn_node.runtime that other binding files need. Usable once the unit is built; call
// with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "vorn/runtime.hpp"

namespace vorn::py {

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
