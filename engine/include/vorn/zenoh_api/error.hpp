// The one error type of the Zenoh library.
//
// Every failure that the library reports (an undeclared entity, a closed channel, an allocation that
// does not fit, a provider that cannot be made) reaches the engine as a ZError whose text is the
// library's own. When the library runs in a host (the Python face), the host's error object travels
// as the cause, so that the caller who sees the error unchanged sees the library's own object.
#pragma once

#include "vorn/error.hpp"

namespace vorn::zenoh {

// Not a value, type or runtime error of the kit: code that turns library errors into the kit's own
// catches this class by name.
class ZError : public vorn::Error {
 public:
  using Error::Error;
};

}  // namespace vorn::zenoh
