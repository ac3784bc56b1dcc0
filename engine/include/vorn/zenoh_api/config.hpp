// A session's configuration as the engine asks for it: a base read from a file or from JSON5 text
// (or Zenoh's defaults), and values set over the base one key at a time.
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
  // Key paths (slash-separated, "scouting/multicast/enabled") with JSON values, set over the base in
  // this order; each replaces what the base held at that key.
  std::vector<std::pair<std::string, std::string>> overrides;

  friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};

}  // namespace vorn::zenoh
