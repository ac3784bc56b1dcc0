// What other binding files use of vorn_node.control_queue. Usable once the unit is built.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "vorn/control_queue.hpp"

namespace vorn::py {

// The interrupt check for engine waits on a thread of the host: on the host's main thread it lets a
// pending signal (Ctrl-C) end the wait with its exception; elsewhere it does nothing.
vorn::CooperativeControlQueue::InterruptCheck signal_check();

// The engine queue behind a CooperativeControlQueue object, or null for any other object. GIL held.
std::shared_ptr<vorn::CooperativeControlQueue> queue_from_python(pybind11::handle object);

}  // namespace vorn::py
