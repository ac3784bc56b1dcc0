/*
 * Builds the key strings for nodes and their ports, and checks the names that go into them. Both
 * key builders validate before they append, so a bad name throws ValueError and no key is
 * returned.
 */
#include "vorn/routing.hpp"

#include "vorn/error.hpp"

namespace vorn::routing {

// The first character must be a letter, so "a_1" passes while "1a", "_a" and empty text fail.
bool is_identifier(std::string_view text) noexcept {
  if (text.empty() || text.front() < 'a' || text.front() > 'z') return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

void validate_node_id(std::string_view node_id) {
  if (!is_identifier(node_id)) throw ValueError("node_id must use lowercase snake case");
}

void validate_port_name(std::string_view port_name) {
  if (!is_identifier(port_name)) throw ValueError("port_name must use lowercase snake case");
}

std::string node_key_prefix(std::string_view node_id) {
  validate_node_id(node_id);
  std::string key(kNodeKeyPrefix);
  key += node_id;
  return key;
}

std::string data_key(std::string_view node_id, std::string_view port_name) {
  validate_node_id(node_id);
  validate_port_name(port_name);
  std::string key(kDataKeyPrefix);
  // Identifiers cannot contain "/", so this separator marks where the node part ends.
  key.append(node_id).append("/").append(port_name);
  return key;
}

}  // namespace vorn::routing
