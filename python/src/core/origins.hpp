// The identity of the objects that cross a call: the Python objects that engine payloads and messages
// were made from, found again on the way back. Needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

#include "vorn/message.hpp"

namespace vorn::py {

// While one call of the Python face runs on this thread (open a scope for it), the Python objects
// that engine payloads and messages were made from are noted, so that the object a binding, a
// handler or the caller gets back is the very object that went in, as when no engine were between.
class OriginScope {
 public:
  OriginScope() noexcept;
  ~OriginScope();
  OriginScope(const OriginScope&) = delete;
  OriginScope& operator=(const OriginScope&) = delete;

 private:
  std::size_t mark_;
};

// The payload made from `object` (payload_from_python), noted as coming from it.
vorn::PayloadPtr payload_from_python_noted(pybind11::handle object);
// Notes that `payload` stands for `object` (a map with the same entries).
void note_payload(const vorn::PayloadPtr& payload, pybind11::handle object);
// The object `payload` came from during the open scopes, else a new conversion.
pybind11::object payload_to_python_noted(const vorn::PayloadPtr& payload);
// The same for a message, keyed by its payload: the object noted for it, else a new record (over
// the map its payload came from, when that is noted), which is then noted.
pybind11::object message_to_python_noted(const vorn::Message& message);

}  // namespace vorn::py
