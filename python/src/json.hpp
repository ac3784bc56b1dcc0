// Python values to the engine's JsonValue: the one walk over Python objects, for every unit. What
// is refused, and with which text, the engine decides (vorn::json::HostRules).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>

#include "vorn/json.hpp"

namespace vorn::py {

// A scalar (None, bool, int of any size, float, str) as its JsonValue; nullopt for anything else.
std::optional<vorn::JsonValue> json_scalar_from_python(pybind11::handle value);

// None, bool, int (any size), float (NaN and infinities kept), str, list and tuple, dict; subclasses
// of the builtin types by value. `depth` is the value's own nesting depth.
vorn::JsonValue json_from_python(pybind11::handle value, vorn::json::HostRules rules, std::size_t depth = 0);
// The members of a dict whose values stand at `depth`.
vorn::JsonObject json_members_from_python(pybind11::handle dict, vorn::json::HostRules rules, std::size_t depth);

}  // namespace vorn::py
