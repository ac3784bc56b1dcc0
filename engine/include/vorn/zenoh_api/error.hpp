// The one error type of the Zenoh library.
//
// Every failure that the library reports (an undeclared entity, a closed channel, an allocation that
// does not fit, a provider that cannot be made) reaches the engine as a ZError whose text is the
// library's own. When the library runs in a host (the Python face), the host's error object travels
// as the cause, so that the caller who sees the error unchanged sees the library's own object.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "vorn/error.hpp"

namespace vorn::zenoh {

// `text` without the source locations that the library's errors carry, nested ones included
// (" at <file>.rs:<line>."): they name the paths of the machine the library was built on and tell a
// user nothing.
std::string without_source_locations(std::string_view text);

// Not a value, type or runtime error of the kit: code that turns library errors into the kit's own
// catches this class by name. Every library text becomes one through here, so none keeps its
// source locations.
class ZError : public vorn::Error {
 public:
  explicit ZError(std::string_view message) : Error(without_source_locations(message)) {}
  ZError(std::string_view message, std::exception_ptr cause)
      : Error(without_source_locations(message), std::move(cause)) {}
};

}  // namespace vorn::zenoh
