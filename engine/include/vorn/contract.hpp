// Contracts of ports and payloads, independent of any transport.
//
// A payload contract names the fields a payload carries, each with its kind and whether it must be
// present; a port contract adds the communication pattern, the direction and the transfer modes.
// Contracts are immutable once built and checked; share them freely between threads.
//
// The structs themselves check nothing: build contracts through make_payload_contract,
// make_port_contract, stream_contract or request_contract, which run the rules and throw
// ContractError with the rule's text. A copy with one field replaced deliberately skips the rules.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/error.hpp"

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

// The member whose text value is `text`, or nullopt.
std::optional<CommunicationPattern> parse_communication_pattern(std::string_view text) noexcept;
std::optional<TransportMode> parse_transport_mode(std::string_view text) noexcept;
std::optional<PortDirection> parse_port_direction(std::string_view text) noexcept;
std::optional<ValueKind> parse_value_kind(std::string_view text) noexcept;

// A contract that breaks one of its rules. `record` names the contract type ("FieldContract",
// "PayloadContract", "PortContract"); the text is the rule's message.
class ContractError : public ValueError {
 public:
  ContractError(std::string record, std::string message)
      : ValueError(std::move(message)), record_(std::move(record)) {}
  const std::string& record() const noexcept { return record_; }

 private:
  std::string record_;
};

struct FieldContract {
  ValueKind kind = ValueKind::scalar;
  bool required = true;
  std::optional<std::string> dtype;                                 // tensor fields only
  std::optional<std::vector<std::optional<std::uint64_t>>> shape;   // tensor fields only; nullopt dim is dynamic

  friend bool operator==(const FieldContract&, const FieldContract&) = default;
};

struct PayloadContract {
  // Declared fields in the order they were given; names are unique.
  std::vector<std::pair<std::string, FieldContract>> fields;

  const FieldContract* find(std::string_view name) const noexcept;
  // Whether every payload that satisfies `provided` satisfies this contract: each field declared
  // here is declared there with the same kind, dtype and shape, and is required there when required
  // here. Fields only `provided` declares are ignored.
  bool is_subset_of(const PayloadContract& provided) const;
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

// ---- rules; each throws ContractError with the first failing rule's message ----

// Tensor fields need a non-empty dtype and a shape; no other kind may carry a dtype or a shape. A
// negative dimension cannot reach the engine: the host refuses it before it builds the field.
void validate_tensor_fields(const FieldContract& field);
// A dimension of the host's that the engine's unsigned dimensions cannot hold, and the text the host
// refuses its field with once the rules above have passed.
enum class DimensionFault { negative, too_large };
std::string dimension_fault_text(DimensionFault fault);
// Field names must be non-empty (and unique, which a map guarantees on the host side). Does not
// check the fields themselves.
void validate_field_names(const PayloadContract& payload);
// The transfer-mode rules, then the rules of the communication pattern. Does not check the payload
// contracts it holds.
void validate_pattern(const PortContract& port);

// ---- builders ----

// Checks every field in order, then the names; the result is shared and immutable.
PayloadContractPtr make_payload_contract(std::vector<std::pair<std::string, FieldContract>> fields);
// Checks the port rules; the payload contracts are taken as they are (make them with
// make_payload_contract).
PortContractPtr make_port_contract(PortContract port);
// A stream contract: the given direction, payload and transport, every other field at its default.
PortContractPtr stream_contract(PortDirection direction, PayloadContractPtr payload,
                                TransportMode transport = TransportMode::auto_);
// A request/reply contract: `transport` from request_transport, every other field at its default.
PortContractPtr request_contract(PortDirection direction, PayloadContractPtr request,
                                 PayloadContractPtr response,
                                 TransportMode request_transport = TransportMode::auto_,
                                 TransportMode response_transport = TransportMode::auto_);

}  // namespace vorn
