// Text as the host writes a string literal in its messages.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// ---- decoding UTF-8: the one decoder every text helper and writer of the engine reads with ----

// Why a sequence does not decode, as the host's decoder names it.
enum class Utf8Fault { none, invalid_start, invalid_continuation, unexpected_end };

// Whether an encoded surrogate code point (U+D800 to U+DFFF: 0xED, 0xA0-0xBF, one more byte) decodes.
// The host's texts may hold a lone surrogate, so text that comes from them passes one whole; bytes
// read as strict UTF-8 (an error reply's text) refuse it.
enum class Surrogates { pass, refuse };

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct Utf8Step {
  char32_t code = kReplacementCharacter;  // the code point; U+FFFD for an ill-formed sequence
  std::size_t size = 1;                   // bytes taken, at least one
  Utf8Fault fault = Utf8Fault::none;
};

// Decodes the sequence that starts at `pos` (below text.size()). An ill-formed sequence is taken as
// its maximal subpart: a byte that starts no sequence (0x80-0xC1, 0xF5-0xFF) alone, otherwise the lead
// byte with the bytes after it that still fit a well-formed sequence (overlong forms, code points past
// U+10FFFF and, unless passed, surrogates fit none past the lead). So each ill-formed subpart is one
// fault and one replacement character, as Unicode recommends and as the host's "replace" decodes.
Utf8Step decode_utf8(std::string_view text, std::size_t pos, Surrogates surrogates = Surrogates::pass);

// `text` (UTF-8) in quotes the way the host's representation of a string writes it: single quotes,
// or double quotes when the text holds a single quote and no double quote; backslashes, the quote,
// control and other non-printing characters escaped, and bytes that are not UTF-8 written as \xNN.
std::string quoted(std::string_view text);

// How the host's UTF-8 decoder, letting lone surrogates through, describes the first fault of `bytes`
// ("'utf-8' codec can't decode byte 0xff in position 7: invalid start byte", "... bytes in position
// 3-4: unexpected end of data"), or nullopt when they decode.
std::optional<std::string> utf8_decode_error(std::string_view bytes);

// The refusal of a value that names no member of an enumeration: "<shown> is not a valid <enumeration>",
// `shown` as the host represents the value.
std::string not_a_member(std::string_view shown, std::string_view enumeration);

// `bytes` as UTF-8 text, each ill-formed sequence replaced by U+FFFD as Python's "replace" does.
std::string utf8_with_replacement(std::string_view bytes);

}  // namespace vorn
