// Conversions of vorn_node.host that other binding files need.
#pragma once

#include <pybind11/pybind11.h>

#include "vorn/host.hpp"

namespace vorn::py {

// The engine form of a NodeConnectionConfig (validated again; integers beyond 64 bits saturate).
vorn::NodeConnectionConfig connection_config(pybind11::handle config);

}  // namespace vorn::py
