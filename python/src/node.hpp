// Conversions of vorn_node.node that other binding files need. Usable once the unit is built; call
// with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "casters.hpp"
#include "vorn/node.hpp"

namespace vorn::py {

// The engine Node behind a vorn_node.node.Node (or subclass) whose constructor has run; TypeError
// "expected a Node" otherwise.
vorn::NodePtr node_from_python(pybind11::handle node);

// JSON values as Python builds them: None, bool, int (any size), float (NaN and infinities kept),
// str, list, dict. From Python, tuples read as arrays and subclasses of the builtin types by value;
// TypeError for a key that is no text or a value that is no JSON value, ValueError for nesting deeper
// than the interpreter's own recursion limit allows in practice (1000 levels).
pybind11::object json_to_python(const vorn::JsonValue& value);
pybind11::dict json_object_to_python(const vorn::JsonObject& object);
vorn::JsonValue json_from_python(pybind11::handle value);
// A dict (or subclass); TypeError "JSON object must be a dict" otherwise.
vorn::JsonObject json_object_from_python(pybind11::handle object);

// A new NodeDescription(config_schema dict, port_contracts dict in order).
pybind11::object node_description_to_python(const vorn::NodeDescription& description);
// Any object with `config_schema` (a dict) and `port_contracts` (a mapping of text to PortContract).
vorn::NodeDescription node_description_from_python(pybind11::handle description);

// A fault code or message for the engine: a text, or empty for a false value (which the runtime
// refuses as empty); TypeError "fault code must be a string" for anything else.
using FaultCode = LooseText<vorn::kFaultCodeName>;
using FaultMessage = LooseText<vorn::kFaultMessageName>;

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

}  // namespace vorn::py
