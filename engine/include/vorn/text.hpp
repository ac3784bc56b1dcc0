// Text as the host writes a string literal in its messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// `text` (UTF-8) in quotes the way the host's representation of a string writes it: single quotes,
// or double quotes when the text holds a single quote and no double quote; backslashes, the quote,
// control and other non-printing characters escaped, and bytes that are not UTF-8 written as \xNN.
std::string quoted(std::string_view text);

// How the host's UTF-8 decoder, letting lone surrogates through, describes the first fault of `bytes`
// ("'utf-8' codec can't decode byte 0xff in position 7: invalid start byte", "... bytes in position
// 3-4: unexpected end of data"), or nullopt when they decode.
std::optional<std::string> utf8_decode_error(std::string_view bytes);

// `bytes` as UTF-8 text, each ill-formed sequence replaced by U+FFFD as Python's "replace" does.
std::string utf8_with_replacement(std::string_view bytes);

}  // namespace vorn
