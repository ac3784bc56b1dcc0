// Conversions of the control records and the control queue that the binding files of the Zenoh
// control plane and the host share. Each section's unit (the file named) implements it.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "vorn/control.hpp"
#include "vorn/control_queue.hpp"
#include "vorn/json.hpp"

namespace vorn::py {

// ==== control records (control.cpp) ====

// Usable once vorn_node.control has loaded; call with the GIL held.

// A mapping of port name to PortBindingSpec, and back as a new dict.
vorn::control::PortBindingSpecs binding_specs_from_python(pybind11::handle specs);
pybind11::dict binding_specs_to_python(const vorn::control::PortBindingSpecs& specs);

// A configuration mapping as JSON, its values read as the host's JSON writer reads them: TypeError for
// a value or key JSON cannot hold, ValueError for a cycle.
vorn::JsonObject config_from_python(pybind11::handle config);

// ==== the control queue (control_queue.cpp) ====

// Usable once the unit is built.

// The interrupt check for engine waits on a thread of the host: on the host's main thread it lets a
// pending signal (Ctrl-C) end the wait with its exception; elsewhere it does nothing.
vorn::CooperativeControlQueue::InterruptCheck signal_check();

// The engine queue behind a CooperativeControlQueue object, or null for any other object. GIL held.
std::shared_ptr<vorn::CooperativeControlQueue> queue_from_python(pybind11::handle object);

}  // namespace vorn::py
