// JSON between Python and the engine's JsonValue, for every unit: one walk over Python objects, whose
// refusals and their texts the engine decides (vorn::json::HostRules), and the values built back.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>

#include "vorn/json.hpp"

namespace vorn::py {

// JSON values as Python builds them: None, bool, int (any size), float (NaN and infinities kept),
// str, list, dict.
pybind11::object json_to_python(const vorn::JsonValue& value);
pybind11::dict json_object_to_python(const vorn::JsonObject& object);
// A dict (or subclass) read as a configuration value (HostRules::value): tuples read as arrays and
// subclasses of the builtin types by value; TypeError "JSON object must be a dict" for another object,
// TypeError for a key that is no text or a value that is no JSON value, ValueError for nesting deeper
// than the interpreter's own recursion limit allows in practice (1000 levels).
vorn::JsonObject json_object_from_python(pybind11::handle object);

// A scalar (None, bool, int of any size, float, str) as its JsonValue; nullopt for anything else.
std::optional<vorn::JsonValue> json_scalar_from_python(pybind11::handle value);

// None, bool, int (any size), float (NaN and infinities kept), str, list and tuple, dict; subclasses
// of the builtin types by value. `depth` is the value's own nesting depth.
vorn::JsonValue json_from_python(pybind11::handle value, vorn::json::HostRules rules, std::size_t depth = 0);

}  // namespace vorn::py
