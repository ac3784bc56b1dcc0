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


}  // namespace vorn
