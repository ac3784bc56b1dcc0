// JSON values, and the one canonical text form the kit writes them in.
//
// The kit carries JSON inside control messages: a Node's configuration and the JSON schema of its
// configuration type. Both travel canonical: the members of every object sorted by key (code-point
// order) at every depth, "," and ":" as separators with no white space, and every character outside
// printable ASCII written as a lower-case backslash-u escape (a surrogate pair beyond the basic
// multilingual plane). Integers are kept as their exact decimal digits, whatever their size, so a
// value read and written again comes out unchanged.
//
// The reader follows the grammar and the messages of the host's JSON reader ("Expecting value: line 1
// column 1 (char 0)"), so its refusals read the same on both sides of the wire. Texts are UTF-8 in
// which a lone surrogate code point may appear (encoded like any other code point), since the host's
// texts can hold one. Pure functions of their arguments; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/error.hpp"

namespace vorn::json {

struct Value;

// An integer as its decimal digits: an optional "-" and no leading zeros ("0", "-12"); never "-0".
struct Integer {
  std::string digits;

  // The value when it fits 64 bits.
  std::optional<std::int64_t> as_int64() const noexcept;
  static Integer of(std::int64_t value);
  friend bool operator==(const Integer&, const Integer&) = default;
};

using Array = std::vector<Value>;
// Members in the order given or read; a reader keeps one member per key (the last value read, at the
// place of the first).
using Object = std::vector<std::pair<std::string, Value>>;

struct Value {
  std::variant<std::nullptr_t, bool, Integer, double, std::string, Array, Object> data;

  Value() : data(nullptr) {}
  template <class T>
    requires std::is_constructible_v<decltype(data), T&&>
  Value(T&& value) : data(std::forward<T>(value)) {}  // NOLINT: implicit on purpose

  bool is_object() const noexcept { return std::holds_alternative<Object>(data); }
  // Deep equality; objects compare as maps (in any order), doubles by value (NaN equals NaN).
  friend bool operator==(const Value& a, const Value& b);
};

// Containers deeper than this are refused on reading and writing, so that neither recursion can
// exhaust the stack.
inline constexpr std::size_t kMaxDepth = 1000;

// Integer literals with more digits than this are refused, as the host refuses to convert them.
inline constexpr std::size_t kMaxIntegerDigits = 4300;

// Malformed text. The message is the reader's description followed by ": line L column C (char N)",
// positions counted in code points as the host counts them.
class DecodeError : public ValueError {
 public:
  using ValueError::ValueError;
};

// A non-finite number that the caller refuses: "invalid JSON constant: NaN" (or Infinity, -Infinity).
class ConstantError : public ValueError {
 public:
  using ValueError::ValueError;
};

struct ReadOptions {
  // Accept NaN, Infinity and -Infinity (and a literal beyond a double's range reads as an infinity).
  // Otherwise each of them is refused with ConstantError; a literal beyond a double's range counts
  // as an infinity.
  bool allow_nonfinite = false;
};

// Reads exactly one JSON value, white space (space, tab, newline, carriage return) around it allowed.
// Throws DecodeError for malformed text, ConstantError for a refused constant.
Value read(std::string_view text, ReadOptions options = {});

struct WriteOptions {
  // Write NaN, Infinity and -Infinity as those tokens; otherwise refuse them.
  bool allow_nonfinite = false;
};

// The canonical text. Throws ValueError "Out of range float values are not JSON compliant" for a
// refused non-finite number and ValueError "JSON nesting is too deep" past kMaxDepth.
std::string write(const Value& value, WriteOptions options = {});

// The canonical form of one text (quotes included), as write() puts it.
void write_string(std::string& out, std::string_view text);

// A double as the host writes it: the shortest text that reads back to the same value, with ".0"
// added to integral values ("1.0", "1e+16", "1e-05"). Finite values only.
std::string format_double(double value);

}  // namespace vorn::json
