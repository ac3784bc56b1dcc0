/*
 * Checks receive buffer settings and supplies placeholder bindings for provider ports that have no
 * connection yet.
 */
#include "vorn/transport.hpp"

#include <string>

#include "vorn/error.hpp"

namespace vorn {

std::string_view to_string(OverflowPolicy) noexcept { return "drop_oldest"; }

ReceiveBufferPolicy::ReceiveBufferPolicy(std::int64_t capacity, std::optional<OverflowPolicy> overflow)
    : capacity_(capacity), overflow_(OverflowPolicy::drop_oldest) {
  if (capacity < 1) throw ValueError("input buffer capacity must be at least 1");
  // An absent value also differs from drop_oldest and is refused, so the dereference below always
  // has a value.
  if (overflow != OverflowPolicy::drop_oldest)
    throw ValueError("stream input only supports DROP_OLDEST overflow");
  overflow_ = *overflow;
}

PortBindingPtr unconnected_provider_binding(PortDirection direction) {
  if (direction == PortDirection::output) return std::make_shared<UnconnectedStreamOutputBinding>();
  if (direction == PortDirection::request_server)
    return std::make_shared<UnconnectedRequestServerBinding>();
  // Always throws, so directions other than output and request_server end here without a return
  // value.
  refuse_provider("'" + std::string(to_string(direction)) + "'");
}

void refuse_provider(std::string_view quoted_value) {
  throw ValueError("Port direction " + std::string(quoted_value) + " is not a Provider");
}

}  // namespace vorn
