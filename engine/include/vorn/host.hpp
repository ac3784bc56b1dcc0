// The host of one Node process: its connection settings and the configuration of its Zenoh session.
//
// The settings are the only configuration of a Node's connection: passed in code, validated when
// built, immutable afterwards. Pure values; safe to share between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

// Settings that connect one Node process to one Vorn instance.
struct NodeConnectionConfig {
  std::string vorn_endpoint;  // Zenoh endpoint form; stored as given, white space included
  std::int64_t status_period_ms = 250;
  std::int64_t control_request_capacity = 16;
  std::int64_t data_request_capacity = 16;

  // Validates in field order and throws the first failure: ValueError "vorn_endpoint must be a
  // non-empty string" for an endpoint that is blank after trimming (Unicode white space), then
  // "<field> must be a positive integer" for each integer below 1.
  static NodeConnectionConfig make(std::string vorn_endpoint, std::int64_t status_period_ms = 250,
                                   std::int64_t control_request_capacity = 16,
                                   std::int64_t data_request_capacity = 16);

  // The status publisher's period in seconds (a real division: 1 ms is 0.001 s).
  double status_period_s() const noexcept { return static_cast<double>(status_period_ms) / 1000.0; }

  // ValueError "vorn_endpoint must be a non-empty string" when `endpoint` (UTF-8; surrogate code
  // points allowed) holds nothing but white space.
  static void validate_endpoint(std::string_view endpoint);
  [[noreturn]] static void refuse_endpoint();

  // ValueError "<name> must be a positive integer" unless value > 0.
  static void validate_positive_integer(std::string_view name, std::int64_t value);

  friend bool operator==(const NodeConnectionConfig&, const NodeConnectionConfig&) = default;
};

// The configuration of the Node's Zenoh session as JSON text for Zenoh's JSON5 reader: peer mode,
// shared-memory transport optimisation off, `endpoint` as the one connect endpoint, multicast
// scouting off, gossip scouting on; nothing else, so every other setting keeps Zenoh's default.
// Written as Python's json.dumps writes it by default (", " and ": " separators, every character
// outside printable ASCII escaped); the endpoint goes in unchanged.
std::string connect_config_json(std::string_view endpoint);

}  // namespace vorn
