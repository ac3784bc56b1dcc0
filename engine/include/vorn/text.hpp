// Text as the host writes a string literal in its messages.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// `text` (UTF-8) in quotes the way the host's representation of a string writes it: single quotes,
// or double quotes when the text holds a single quote and no double quote; backslashes, the quote,
// control and other non-printing characters escaped, and bytes that are not UTF-8 written as \xNN.
std::string quoted(std::string_view text);

}  // namespace vorn
