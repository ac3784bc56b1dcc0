#include "vorn/text.hpp"

#include <cstdio>

namespace vorn {

std::string quoted(std::string_view text) {
  const bool single = text.find('\'') != std::string_view::npos;
  const bool dbl = text.find('"') != std::string_view::npos;
  const char quote = single && !dbl ? '"' : '\'';
  std::string out(1, quote);
  auto escape = [&out](const char* format, unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, format, value);
    out += buffer;
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      if (c == '\\' || c == static_cast<unsigned char>(quote)) {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7f) {
        escape("\\x%02x", c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A multi-byte sequence: decode it, escape what is not printable or not UTF-8 at all.
    std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    unsigned code = length == 4 ? c & 0x07u : length == 3 ? c & 0x0fu : c & 0x1fu;
    bool valid = length != 0 && c <= 0xf4 && i + length <= size;
    for (std::size_t k = 1; valid && k < length; ++k) {
      const unsigned char next = bytes[i + k];
      valid = (next & 0xc0) == 0x80;
      code = (code << 6) | (next & 0x3fu);
    }
    const bool overlong = (length == 2 && code < 0x80) || (length == 3 && code < 0x800) ||
                          (length == 4 && (code < 0x10000 || code > 0x10ffff));
    if (!valid || overlong) {
      escape("\\x%02x", c);
      ++i;
    } else if (code >= 0xd800 && code <= 0xdfff) {  // a lone surrogate carried through
      escape("\\u%04x", code);
      i += length;
    } else if (code < 0xa0 || code == 0xad || code == 0x2028 || code == 0x2029) {
      if (code <= 0xff) escape("\\x%02x", code); else escape("\\u%04x", code);
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out += quote;
  return out;
}

std::optional<std::string> utf8_decode_error(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  auto continuation = [&](std::size_t k) { return (bytes[k] & 0xc0) == 0x80; };
  // The fault spans [start, end) as the host reports it: the longest valid start of a sequence.
  auto fault = [&](std::size_t start, std::size_t end, const char* reason) {
    std::string out = "'utf-8' codec can't decode ";
    if (end - start == 1) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(bytes[start]));
      out += "byte " + std::string(hex) + " in position " + std::to_string(start);
    } else {
      out += "bytes in position " + std::to_string(start) + "-" + std::to_string(end - 1);
    }
    return std::optional<std::string>(out + ": " + reason);
  };
  for (std::size_t i = 0; i < size;) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = lead < 0xc2 ? 0 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : lead < 0xf5 ? 4 : 0;
    if (length == 0) return fault(i, i + 1, "invalid start byte");
    // The second byte's range; an encoded surrogate (0xed 0xa0-0xbf) is let through whole.
    const bool surrogate = lead == 0xed && i + 2 < size && bytes[i + 1] >= 0xa0 && continuation(i + 1) &&
                           continuation(i + 2);
    if (surrogate) {
      i += 3;
      continue;
    }
    const unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= size) return fault(i, size, "unexpected end of data");
      const bool fits = k == 1 ? bytes[i + 1] >= low && bytes[i + 1] <= high : continuation(i + k);
      if (!fits) return fault(i, i + k, "invalid continuation byte");
    }
    i += length;
  }
  return std::nullopt;
}

std::string utf8_with_replacement(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // One replacement for a bad lead byte, or for the longest valid start of a sequence (Python's rule).
    std::size_t valid = length == 0 ? 0 : 1;
    if (valid && i + 1 < n && s[i + 1] >= low && s[i + 1] <= high) {
      valid = 2;
      while (valid < length && i + valid < n && s[i + valid] >= 0x80 && s[i + valid] <= 0xBF) ++valid;
    }
    if (length != 0 && valid == length) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append(kReplacement);
      i += valid == 0 ? 1 : valid;
    }
  }
  return out;
}

}  // namespace vorn
