// Contracts of ports and payloads, independent of any transport.
//
// A payload contract names the fields a payload carries, each with its kind and whether it must be
// present; a port contract adds the communication pattern, the direction and the transfer modes.
// Contracts are immutable once built and checked; share them freely between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

enum class CommunicationPattern { stream, request_reply };
enum class TransportMode { auto_, zenoh_network, zenoh_shared_memory };
enum class PortDirection { input, output, request_client, request_server };
enum class ValueKind { scalar, bool_, string, tensor, image, audio };

// The lower-snake-case text value of each member ("zenoh_shared_memory", "request_reply", ...).
std::string_view to_string(CommunicationPattern value) noexcept;
std::string_view to_string(TransportMode value) noexcept;
std::string_view to_string(PortDirection value) noexcept;
std::string_view to_string(ValueKind value) noexcept;

struct FieldContract {
  ValueKind kind = ValueKind::scalar;
  bool required = true;
  std::optional<std::string> dtype;                                 // tensor fields only
  std::optional<std::vector<std::optional<std::int64_t>>> shape;    // tensor fields only; nullopt dim is dynamic

  friend bool operator==(const FieldContract&, const FieldContract&) = default;
};

struct PayloadContract {
  // Declared fields in the order they were given; names are unique.
  std::vector<std::pair<std::string, FieldContract>> fields;

  const FieldContract* find(std::string_view name) const noexcept;
  // Map equality: the same names with equal field contracts, in any order.
  friend bool operator==(const PayloadContract& a, const PayloadContract& b);
};

using PayloadContractPtr = std::shared_ptr<const PayloadContract>;

struct PortContract {
  CommunicationPattern pattern = CommunicationPattern::stream;
  PortDirection direction = PortDirection::input;
  PayloadContractPtr payload;   // stream ports
  PayloadContractPtr request;   // request/reply ports
  PayloadContractPtr response;  // request/reply ports
  TransportMode transport = TransportMode::auto_;
  TransportMode response_transport = TransportMode::auto_;
  std::vector<TransportMode> supported_transports{TransportMode::zenoh_network,
                                                  TransportMode::zenoh_shared_memory};

  friend bool operator==(const PortContract& a, const PortContract& b);
};

using PortContractPtr = std::shared_ptr<const PortContract>;

}  // namespace vorn
