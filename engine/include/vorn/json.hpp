// JSON values, and the one canonical text form the kit writes them in.
//
// JSON reaches the engine from two sides: a Node's configuration arrives as JSON text in a Configure
// request, and the JSON schema of its configuration type leaves inside every node description. Both
// travel canonical: the members of every object sorted by key (code-point order) at every depth, ","
// and ":" as separators with no white space, and every character outside printable ASCII written as a
// lower-case backslash-u escape (a surrogate pair beyond the basic multilingual plane). Integers keep
// every digit, whatever their size, so a value read and written again comes out unchanged.
//
// The reader follows the grammar and the messages of the host's JSON reader ("Expecting value: line 1
// column 1 (char 0)"), so its refusals read the same on both sides of the wire. Texts are UTF-8 in
// which a lone surrogate code point may appear (encoded like any other code point), since the host's
// texts can hold one. Pure functions and plain values; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/error.hpp"

namespace vorn {

// ---- values ----

struct JsonValue;

// An integer outside the signed 64-bit range, as its decimal text ("-" then digits).
struct JsonBigInt {
  std::string digits;
  friend bool operator==(const JsonBigInt&, const JsonBigInt&) = default;
};

using JsonArray = std::vector<JsonValue>;

// Members in the order they were given; keys are unique.
struct JsonObject {
  std::vector<std::pair<std::string, JsonValue>> members;

  const JsonValue* find(std::string_view key) const noexcept;
  bool empty() const noexcept;  // defined below, where JsonValue is complete
  // Map equality: the same keys with equal values, in any order.
  friend bool operator==(const JsonObject& a, const JsonObject& b);
};

struct JsonValue {
  // Doubles may be NaN or infinite: a schema may carry them, a configuration refuses them elsewhere.
  std::variant<std::nullptr_t, bool, std::int64_t, JsonBigInt, double, std::string, JsonArray, JsonObject> value;

  JsonValue() : value(nullptr) {}
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, JsonValue> && std::is_constructible_v<decltype(value), T &&>)
  JsonValue(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit, so literals read naturally

  // Numbers compare by value across their forms, as the host's JSON values do (1 == 1.0).
  friend bool operator==(const JsonValue& a, const JsonValue& b);
};

inline bool JsonObject::empty() const noexcept { return members.empty(); }

// ---- text ----

namespace json {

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

// A non-finite number the caller refuses: "invalid JSON constant: NaN" (or Infinity, -Infinity).
class ConstantError : public ValueError {
 public:
  using ValueError::ValueError;
};

struct ReadOptions {
  // Read NaN, Infinity and -Infinity as doubles; otherwise each is refused with ConstantError. Either
  // way a literal beyond a double's range counts as an infinity.
  bool allow_nonfinite = false;
};

// Reads exactly one JSON value, white space (space, tab, newline, carriage return) around it allowed.
// Integers that fit 64 bits read as int64, larger ones as JsonBigInt ("-0" reads as 0). Throws
// DecodeError for malformed text, ConstantError for a refused constant.
JsonValue read(std::string_view text, ReadOptions options = {});

struct WriteOptions {
  // Write NaN, Infinity and -Infinity as those tokens; otherwise refuse them.
  bool allow_nonfinite = false;
};

// The canonical text. Throws ValueError "Out of range float values are not JSON compliant" for a
// refused non-finite number and ValueError "JSON nesting is too deep" past kMaxDepth.
std::string write(const JsonValue& value, WriteOptions options = {});
std::string write(const JsonObject& object, WriteOptions options = {});

// Appends the canonical form of one text, quotes included. The text is read by decode_utf8 with
// surrogates passed; each ill-formed sequence it finds is written as one \ufffd.
void write_string(std::string& out, std::string_view text);

// A double as the host writes it: the shortest text that reads back to the same value, with ".0"
// added to integral values ("1.0", "1e+16", "1e-05"). Finite values only.
std::string format_double(double value);

// ---- values a host builds ----

// The rules a host's value meets on its way to a JsonValue; the host converts, these decide.
enum class HostRules {
  value,   // a JSON value proper: text keys only, no deeper than kMaxDepth
  writer,  // as the host's JSON writer takes it: scalar keys written as text, a cycle refused
};

// ValueError "JSON value is nested too deeply" for a value at `depth` past kMaxDepth (value rules;
// the writer's depth is the host's recursion limit).
void check_host_depth(HostRules rules, std::size_t depth);

// The member name for a key, given as the scalar the host made of it (nullopt for a key of no JSON
// scalar kind) and the host's name of its type. TypeError "JSON object keys must be strings" (value
// rules: anything but text), "keys must be str, int, float, bool or None, not <type>" (writer rules).
std::string host_key(const std::optional<JsonValue>& key, HostRules rules, std::string_view type_name);

// TypeError for a value of no JSON kind: "value of type <type> is not a JSON value" (value rules),
// "Object of type <type> is not JSON serializable" (writer rules).
[[noreturn]] void refuse_host_value(HostRules rules, std::string_view type_name);

// ValueError "Circular reference detected": a container met again inside itself (writer rules).
[[noreturn]] void refuse_circular_reference();

}  // namespace json
}  // namespace vorn
