// Naming rules and fixed key expressions of the control and data planes.
//
// Node identifiers and port names are embedded in Zenoh key expressions, so both must be a lower-case
// ASCII letter followed by lower-case letters, digits or underscores, over the whole text (a trailing
// line feed is refused). Pure text handling; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vorn::routing {

inline constexpr std::string_view kRegistrationKeyPrefix = "vorn/orchestrator";
inline constexpr std::string_view kNodeKeyPrefix = "vorn/nodes/";
inline constexpr std::string_view kDataKeyPrefix = "vorn/data/";

// True when `text` follows the identifier rule.
bool is_identifier(std::string_view text) noexcept;

// Throw ValueError "node_id must use lowercase snake case" / "port_name must use lowercase snake
// case" when the argument breaks the rule.
void validate_node_id(std::string_view node_id);
void validate_port_name(std::string_view port_name);

// "vorn/nodes/<node_id>"; validates first.
std::string node_key_prefix(std::string_view node_id);

// "vorn/data/<node_id>/<port_name>"; validates the node identifier, then the port name.
std::string data_key(std::string_view node_id, std::string_view port_name);

}  // namespace vorn::routing
