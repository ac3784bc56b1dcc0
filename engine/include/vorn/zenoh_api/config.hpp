// A session's configuration as the engine asks for it: a base read from a file or from JSON5 text
// (or Zenoh's defaults), values filled in where the base has none, and values set over it, one key
// at a time.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vorn::zenoh {

struct SessionConfig {
  enum class Base { defaults, file, json5 };
  Base base = Base::defaults;
  std::string source;  // the file's path, or the JSON5 text
  // How a failure names the base: "zenoh_config_file '/etc/node.json5'", "zenoh_config", ...
  std::string origin;
  // Key paths (slash-separated, "scouting/multicast/enabled") with JSON values, set where the base
  // leaves the key unset (null, or an empty list), in this order: what the base gives there stays.
  std::vector<std::pair<std::string, std::string>> defaults;
  // Key paths with JSON values set over the base after the defaults, in this order; each replaces
  // what the base held at that key.
  std::vector<std::pair<std::string, std::string>> overrides;

  friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};

}  // namespace vorn::zenoh
