/*
 * Decodes UTF-8 one code point or fault at a time and builds quoted text, error messages and
 * repaired strings from the result. The scanning functions here advance by the size of each step,
 * which is at least 1, so their loops end on malformed input too.
 */
#include "vorn/text.hpp"

#include <cstdio>

namespace vorn {

// Needs pos < text.size(), as the lead byte is read unchecked. On a fault the size counts only the
// bytes before the offending one, which is then decoded afresh: E2 82 41 gives a fault of size 2,
// then 'A'.
Utf8Step decode_utf8(std::string_view text, std::size_t pos, Surrogates surrogates) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[pos + k]); };
  const auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  const std::size_t left = text.size() - pos;
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, Utf8Fault::none};
  // Length 0 marks bytes that cannot start a sequence: continuation bytes 80 to BF, C0 and C1,
  // which could only begin overlong forms, and F5 upwards, past U+10FFFF.
  const std::size_t length = lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
  if (length == 0) return {kReplacementCharacter, 1, Utf8Fault::invalid_start};
  // The second byte's range keeps out overlong forms, surrogates and code points past U+10FFFF.
  const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  // For example, E0 A0 80 is U+0800, the first code point that needs three bytes; ED 9F BF is
  // U+D7FF, just below the surrogates; F4 8F BF BF is U+10FFFF.
  unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  // A surrogate passes only whole; a partial one is as ill-formed as strict UTF-8 finds it.
  if (lead == 0xED && surrogates == Surrogates::pass && left >= 3 && byte(1) >= 0xA0 && continuation(byte(1)) &&
      continuation(byte(2)))
    high = 0xBF;
  // Keeps the payload bits of the lead byte. For E2 82 AC the mask is 0x7F >> 3 = 0x0F, so code
  // runs 0x2, 0x82, 0x20AC.
  char32_t code = lead & (0x7Fu >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if (k >= left) return {kReplacementCharacter, k, Utf8Fault::unexpected_end};
    const unsigned char b = byte(k);
    const bool fits = k == 1 ? b >= low && b <= high : continuation(b);
    if (!fits) return {kReplacementCharacter, k, Utf8Fault::invalid_continuation};
    code = (code << 6) | (b & 0x3Fu);
  }
  return {code, length, Utf8Fault::none};
}

std::string quoted(std::string_view text) {
  const bool single = text.find('\'') != std::string_view::npos;
  const bool dbl = text.find('"') != std::string_view::npos;
  // Double quotes are used only when they spare an escape: it's becomes "it's", while text with
  // both kinds gets single quotes and \' inside.
  const char quote = single && !dbl ? '"' : '\'';
  std::string out(1, quote);
  auto escape = [&out](const char* format, unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, format, value);
    out += buffer;
  };
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8(text, i);
    const char32_t code = step.code;
    if (step.fault != Utf8Fault::none) {
      // Each byte of a fault is shown by itself, so the original bytes can be read back from the
      // output.
      for (std::size_t k = 0; k < step.size; ++k) escape("\\x%02x", static_cast<unsigned char>(text[i + k]));
    } else if (code == '\\' || code == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(code);
    } else if (code == '\n') {
      out += "\\n";
    } else if (code == '\r') {
      out += "\\r";
    } else if (code == '\t') {
      out += "\\t";
    } else if (code >= 0xD800 && code <= 0xDFFF) {  // a lone surrogate carried through
      escape("\\u%04x", code);
    } else if (code < 0x20 || (code >= 0x7F && code < 0xA0) || code == 0xAD || code == 0x2028 || code == 0x2029) {
      // The escape follows the code point, not its bytes: U+0085 takes two bytes in the text but
      // appears as \x85.
      if (code <= 0xFF) escape("\\x%02x", code); else escape("\\u%04x", code);
    } else {
      out.append(text.substr(i, step.size));
    }
    i += step.size;
  }
  out += quote;
  return out;
}

// Describes only the first fault, with byte offsets and an inclusive end. The bytes 61 FF give
// "byte 0xff in position 1: invalid start byte"; E2 82 alone gives "bytes in position 0-1:
// unexpected end of data".
std::optional<std::string> utf8_decode_error(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8(text, i);
    if (step.fault == Utf8Fault::none) {
      i += step.size;
      continue;
    }
    // The fault spans its maximal subpart, as the host reports it.
    std::string out = "'utf-8' codec can't decode ";
    if (step.size == 1) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[i])));
      out += "byte " + std::string(hex) + " in position " + std::to_string(i);
    } else {
      out += "bytes in position " + std::to_string(i) + "-" + std::to_string(i + step.size - 1);
    }
    const char* reason = step.fault == Utf8Fault::invalid_start          ? "invalid start byte"
                         : step.fault == Utf8Fault::invalid_continuation ? "invalid continuation byte"
                                                                         : "unexpected end of data";
    return out + ": " + reason;
  }
  return std::nullopt;
}

// Puts in one U+FFFD per fault, not per byte: E2 82 41 becomes one replacement and 'A'. Surrogates
// are refused, so ED A0 80 fails at each byte and gives three. The result can be longer than the
// input.
std::string utf8_with_replacement(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = decode_utf8(bytes, i, Surrogates::refuse);
    if (step.fault == Utf8Fault::none)
      out.append(bytes.substr(i, step.size));
    else
      out.append(kReplacement);
    i += step.size;
  }
  return out;
}

std::string not_a_member(std::string_view shown, std::string_view enumeration) {
  std::string text(shown);
  text.append(" is not a valid ").append(enumeration);
  return text;
}

}  // namespace vorn
