// Conversions between the lifecycle records of vorn_node.lifecycle and the engine's. Usable once that
// module has loaded (every unit of higher order may call them); call with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include "vorn/lifecycle.hpp"

namespace vorn::py {

// The LifecycleState member (a new reference to the shared member object).
pybind11::object to_python(vorn::LifecycleState state);
// A LifecycleState member or its text value; ValueError "<repr> is not a valid LifecycleState"
// otherwise.
vorn::LifecycleState lifecycle_state_from_python(pybind11::handle value);

// A new Fault(code, message).
pybind11::object fault_to_python(const vorn::Fault& fault);
// Any object with text `code` and `message` (the record is unchecked, so TypeError when they are
// not text).
vorn::Fault fault_from_python(pybind11::handle fault);

// A new dict of the metrics, integers as int and the rest as float.
pybind11::dict metrics_to_python(const vorn::Metrics& metrics);
// A mapping of text to number. Integers that fit 64 bits stay integers, larger ones and every other
// real number become doubles; TypeError for a name that is not text or a value that is no number,
// ValueError for an integer beyond the range of a double.
vorn::Metrics metrics_from_python(pybind11::handle metrics);

// A new NodeStatus(lifecycle, status_sequence, fault or None, metrics dict).
pybind11::object node_status_to_python(const vorn::NodeStatus& status);
// Reads the four fields of a NodeStatus (or any object that has them); `fault` may be None.
// ValueError for a status_sequence that is negative or beyond 64 bits.
vorn::NodeStatus node_status_from_python(pybind11::handle status);

}  // namespace vorn::py
