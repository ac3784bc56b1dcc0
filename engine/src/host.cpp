#include "vorn/host.hpp"

#include <cstdio>
#include <utility>

#include "vorn/error.hpp"

namespace vorn {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point of UTF-8, surrogates included (the Python face passes lone surrogates
// through); a malformed byte reads as U+FFFD and is skipped alone.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  int length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  if (length == 0 || i + length > text.size()) {
    ++i;
    return kReplacement;
  }
  char32_t cp = lead & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  bool overlong = (length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF));
  if (overlong) {
    ++i;
    return kReplacement;
  }
  i += length;
  return cp;
}

// White space as Python's str.isspace sees it.
bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

void append_escape(std::string& out, unsigned unit) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
  out += buffer;
}

// A JSON string as json.dumps writes it with ensure_ascii.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c >= 0x20 && c <= 0x7E) {
      out += static_cast<char>(c);
    } else if (c >= 0x10000) {
      char32_t v = c - 0x10000;
      append_escape(out, 0xD800 | (v >> 10));
      append_escape(out, 0xDC00 | (v & 0x3FF));
    } else {
      append_escape(out, c);
    }
  }
  return out + "\"";
}

}  // namespace

void NodeConnectionConfig::refuse_endpoint() { throw ValueError("vorn_endpoint must be a non-empty string"); }

void NodeConnectionConfig::validate_endpoint(std::string_view endpoint) {
  for (std::size_t i = 0; i < endpoint.size();) {
    if (!is_space(next_code_point(endpoint, i))) return;
  }
  refuse_endpoint();
}

void NodeConnectionConfig::validate_positive_integer(std::string_view name, std::int64_t value) {
  if (value <= 0) throw ValueError(std::string(name) + " must be a positive integer");
}

NodeConnectionConfig NodeConnectionConfig::make(std::string vorn_endpoint, std::int64_t status_period_ms,
                                                std::int64_t control_request_capacity,
                                                std::int64_t data_request_capacity) {
  validate_endpoint(vorn_endpoint);
  validate_positive_integer("status_period_ms", status_period_ms);
  validate_positive_integer("control_request_capacity", control_request_capacity);
  validate_positive_integer("data_request_capacity", data_request_capacity);
  return {std::move(vorn_endpoint), status_period_ms, control_request_capacity, data_request_capacity};
}

std::string connect_config_json(std::string_view endpoint) {
  return "{\"mode\": \"peer\", "
         "\"transport\": {\"shared_memory\": {\"transport_optimization\": {\"enabled\": false}}}, "
         "\"connect\": {\"endpoints\": [" +
         json_string(endpoint) +
         "]}, "
         "\"scouting\": {\"multicast\": {\"enabled\": false}, \"gossip\": {\"enabled\": true}}}";
}

}  // namespace vorn
