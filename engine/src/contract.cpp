#include "vorn/contract.hpp"

#include <algorithm>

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
    case ValueKind::bool_: return "bool";
    case ValueKind::string: return "string";
    case ValueKind::tensor: return "tensor";
    case ValueKind::image: return "image";
    case ValueKind::audio: return "audio";
  }
  return "scalar";
}

const FieldContract* PayloadContract::find(std::string_view name) const noexcept {
  for (const auto& [key, field] : fields)
    if (key == name) return &field;
  return nullptr;
}

bool operator==(const PayloadContract& a, const PayloadContract& b) {
  if (a.fields.size() != b.fields.size()) return false;
  return std::all_of(a.fields.begin(), a.fields.end(), [&](const auto& entry) {
    const FieldContract* other = b.find(entry.first);
    return other != nullptr && *other == entry.second;
  });
}

namespace {
bool same_payload(const PayloadContractPtr& a, const PayloadContractPtr& b) {
  if (!a || !b) return !a && !b;
  return a == b || *a == *b;
}
}  // namespace

bool operator==(const PortContract& a, const PortContract& b) {
  return a.pattern == b.pattern && a.direction == b.direction && same_payload(a.payload, b.payload) &&
         same_payload(a.request, b.request) && same_payload(a.response, b.response) &&
         a.transport == b.transport && a.response_transport == b.response_transport &&
         a.supported_transports == b.supported_transports;
}

}  // namespace vorn
