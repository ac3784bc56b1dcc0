/*
 * Turns the contract enums to text and back, compares contracts, and checks them before they are
 * shared. The parsers search with to_string, so both directions use one spelling. The make_
 * functions are where the checks are applied: they validate a contract, throw ContractError on the
 * first broken rule, and otherwise return it behind a shared pointer. stream_contract and
 * request_contract only fill in a PortContract and pass it to make_port_contract. Payload
 * comparison ignores field order and relies on the unique names that make_payload_contract
 * enforces.
 */
#include "vorn/contract.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace vorn {

std::string_view to_string(CommunicationPattern value) noexcept {
  return value == CommunicationPattern::stream ? "stream" : "request_reply";
}

std::string_view to_string(TransportMode value) noexcept {
  switch (value) {
    case TransportMode::auto_: return "auto";
    case TransportMode::zenoh_network: return "zenoh_network";
    case TransportMode::zenoh_shared_memory: return "zenoh_shared_memory";
  }
  // Reached only by a value outside the enumerators, since each case returns; a noexcept function
  // still has to give some text.
  return "auto";
}

std::string_view to_string(PortDirection value) noexcept {
  switch (value) {
    case PortDirection::input: return "input";
    case PortDirection::output: return "output";
    case PortDirection::request_client: return "request_client";
    case PortDirection::request_server: return "request_server";
  }
  return "input";
}

std::string_view to_string(ValueKind value) noexcept {
  switch (value) {
    case ValueKind::scalar: return "scalar";
    // The underscore only avoids the C++ keyword and is left out of the text, as with
    // TransportMode::auto_.
    case ValueKind::bool_: return "bool";
    case ValueKind::string: return "string";
    case ValueKind::tensor: return "tensor";
    case ValueKind::image: return "image";
    case ValueKind::audio: return "audio";
  }
  return "scalar";
}

namespace {

// Compares the text with to_string of each listed member, so the match is exact and
// case-sensitive: "stream" is found, "Stream" and "" give nullopt. An enumerator left out of a
// caller's array could be printed but not parsed.
template <class E, std::size_t N>
std::optional<E> parse(const std::array<E, N>& members, std::string_view text) noexcept {
  for (E member : members)
    if (to_string(member) == text) return member;
  return std::nullopt;
}

// `record` names the contract type at fault. Being [[noreturn]], it can end a check without a
// return after it.
[[noreturn]] void refuse(const char* record, std::string message) {
  throw ContractError(record, std::move(message));
}

bool contains(const std::vector<TransportMode>& modes, TransportMode mode) {
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

}  // namespace

std::optional<CommunicationPattern> parse_communication_pattern(std::string_view text) noexcept {
  return parse(std::array{CommunicationPattern::stream, CommunicationPattern::request_reply}, text);
}

std::optional<TransportMode> parse_transport_mode(std::string_view text) noexcept {
  return parse(std::array{TransportMode::auto_, TransportMode::zenoh_network,
                          TransportMode::zenoh_shared_memory},
               text);
}

std::optional<PortDirection> parse_port_direction(std::string_view text) noexcept {
  return parse(std::array{PortDirection::input, PortDirection::output, PortDirection::request_client,
                          PortDirection::request_server},
               text);
}

std::optional<ValueKind> parse_value_kind(std::string_view text) noexcept {
  return parse(std::array{ValueKind::scalar, ValueKind::bool_, ValueKind::string, ValueKind::tensor,
                          ValueKind::image, ValueKind::audio},
               text);
}

// The pointer leads into `fields` and is invalid once that vector changes. The scan stops at the
// first match, which is the only one when names are unique.
const FieldContract* PayloadContract::find(std::string_view name) const noexcept {
  for (const auto& [key, field] : fields)
    if (key == name) return &field;
  return nullptr;
}

// Equal sizes plus a match for each field of `a` are enough because names are unique, so {x, y}
// equals {y, x}.
bool operator==(const PayloadContract& a, const PayloadContract& b) {
  if (a.fields.size() != b.fields.size()) return false;
  return std::all_of(a.fields.begin(), a.fields.end(), [&](const auto& entry) {
    const FieldContract* other = b.find(entry.first);
    return other != nullptr && *other == entry.second;
  });
}

// This contract is what is expected; extra fields in `provided` are ignored, so {x} is a subset of
// {x, y} but not the reverse.
bool PayloadContract::is_subset_of(const PayloadContract& provided) const {
  for (const auto& [name, expected] : fields) {
    const FieldContract* actual = provided.find(name);
    if (actual == nullptr || actual->kind != expected.kind) return false;
    // Both are compared exactly: a dynamic dimension matches only a dynamic one, not a fixed size
    // such as 3.
    if (actual->dtype != expected.dtype || actual->shape != expected.shape) return false;
    // A required field may stand in for an optional one, but an optional field cannot satisfy a
    // required one.
    if (expected.required && !actual->required) return false;
  }
  return true;
}

namespace {
bool same_payload(const PayloadContractPtr& a, const PayloadContractPtr& b) {
  // Two absent payloads are equal and an absent one never equals a present one; past this line
  // both pointers can be dereferenced.
  if (!a || !b) return !a && !b;
  return a == b || *a == *b;
}
}  // namespace

bool operator==(const PortContract& a, const PortContract& b) {
  // supported_transports is compared as a sequence, so the same modes in another order make the
  // contracts unequal.
  return a.pattern == b.pattern && a.direction == b.direction && same_payload(a.payload, b.payload) &&
         same_payload(a.request, b.request) && same_payload(a.response, b.response) &&
         a.transport == b.transport && a.response_transport == b.response_transport &&
         a.supported_transports == b.supported_transports;
}

std::string dimension_fault_text(DimensionFault fault) {
  if (fault == DimensionFault::negative) return "tensor dimensions must be non-negative or dynamic";
  return "tensor dimensions must fit in an unsigned 64-bit integer";
}

void validate_tensor_fields(const FieldContract& field) {
  constexpr const char* kRecord = "FieldContract";
  if (field.kind != ValueKind::tensor) {
    // Presence alone is refused here, even an empty dtype or an empty shape.
    if (field.dtype || field.shape) refuse(kRecord, "dtype and shape are only valid for tensor fields");
    return;
  }
  if (!field.dtype || field.dtype->empty()) refuse(kRecord, "tensor field requires dtype");
  // Only absence is refused: a shape with no dimensions is accepted.
  if (!field.shape) refuse(kRecord, "tensor field requires shape");
}

// All names are tested for emptiness before any for repetition, so {"a", "a", ""} reports the
// empty name.
void validate_field_names(const PayloadContract& payload) {
  constexpr const char* kRecord = "PayloadContract";
  for (const auto& entry : payload.fields)
    if (entry.first.empty()) refuse(kRecord, "payload field names must not be empty");
  // The views point into the payload's own names, which stay in place during the loop.
  std::unordered_set<std::string_view> seen;
  for (const auto& entry : payload.fields)
    if (!seen.insert(entry.first).second) refuse(kRecord, "payload field names must be unique");
}

// The supported list is checked first because the test of the requested modes relies on it holding
// concrete modes only.
void validate_pattern(const PortContract& port) {
  constexpr const char* kRecord = "PortContract";
  const auto& supported = port.supported_transports;
  if (supported.empty() || contains(supported, TransportMode::auto_))
    refuse(kRecord, "supported_transports must contain concrete transport modes");
  // Each mode is compared with those after it, so a repeated mode is found at its first
  // occurrence.
  for (auto it = supported.begin(); it != supported.end(); ++it)
    if (std::find(std::next(it), supported.end(), *it) != supported.end())
      refuse(kRecord, "supported_transports must not contain duplicates");
  for (TransportMode requested : {port.transport, port.response_transport}) {
    // auto_ requests no particular mode. It must skip the lookup, since the list was just shown
    // not to contain it.
    if (requested != TransportMode::auto_ && !contains(supported, requested))
      refuse(kRecord, "requested transport '" + std::string(to_string(requested)) +
                          "' is not supported by this port");
  }
  // A stream has one payload and one direction of travel, so the request and response parts must
  // be left unset and response_transport left at auto_.
  if (port.pattern == CommunicationPattern::stream) {
    if (port.response_transport != TransportMode::auto_)
      refuse(kRecord, "stream contract cannot define a response transport");
    if (port.direction != PortDirection::input && port.direction != PortDirection::output)
      refuse(kRecord, "stream contract requires input or output direction");
    if (!port.payload) refuse(kRecord, "stream contract requires payload");
    if (port.request || port.response) refuse(kRecord, "stream contract cannot define request or response");
    // The checks below are for request/reply only.
    return;
  }
  if (port.direction != PortDirection::request_client && port.direction != PortDirection::request_server)
    refuse(kRecord, "request/reply contract requires request client or server direction");
  if (!port.request || !port.response) refuse(kRecord, "request/reply contract requires request and response");
  if (port.payload) refuse(kRecord, "request/reply contract cannot define stream payload");
}

// Fields are checked before names, so a tensor without a dtype is reported ahead of a duplicate
// name.
PayloadContractPtr make_payload_contract(std::vector<std::pair<std::string, FieldContract>> fields) {
  for (const auto& entry : fields) validate_tensor_fields(entry.second);
  auto payload = std::make_shared<PayloadContract>();
  payload->fields = std::move(fields);
  validate_field_names(*payload);
  return payload;
}

// Takes the contract by value, so the checked copy is the one shared and a later change to the
// caller's object cannot reach it.
PortContractPtr make_port_contract(PortContract port) {
  validate_pattern(port);
  return std::make_shared<const PortContract>(std::move(port));
}

PortContractPtr stream_contract(PortDirection direction, PayloadContractPtr payload,
                                TransportMode transport) {
  // supported_transports and response_transport keep the defaults of PortContract, so `transport`
  // must be auto_ or one of the default modes.
  PortContract port;
  port.pattern = CommunicationPattern::stream;
  port.direction = direction;
  port.payload = std::move(payload);
  port.transport = transport;
  return make_port_contract(std::move(port));
}

PortContractPtr request_contract(PortDirection direction, PayloadContractPtr request,
                                 PayloadContractPtr response, TransportMode request_transport,
                                 TransportMode response_transport) {
  PortContract port;
  port.pattern = CommunicationPattern::request_reply;
  port.direction = direction;
  port.request = std::move(request);
  port.response = std::move(response);
  // For request/reply the plain `transport` field carries the request's mode; the reply's has its
  // own field.
  port.transport = request_transport;
  port.response_transport = response_transport;
  return make_port_contract(std::move(port));
}

}  // namespace vorn
