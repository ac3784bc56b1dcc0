/*
 * Parses JSON text into JsonValue trees and turns such trees back into compact ASCII text, with
 * the members of each object sorted by name. Reading is a recursive descent: one position is
 * passed by reference and moved past whatever was consumed, and the first error throws, so no
 * partial tree is returned. Writing visits the variant inside each value and appends to one
 * string. Both directions keep the same nesting limit and consult an option before letting NaN or
 * an infinity through as a value. The remaining functions apply key, depth and type rules to
 * values that a host builds.
 */
#include "vorn/json.hpp"

#include "vorn/lifecycle.hpp"
#include "vorn/text.hpp"

#include <locale.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>

namespace vorn {

// ---- values ----

const JsonValue* JsonObject::find(std::string_view key) const noexcept {
  // The search is linear and the first match wins. The returned pointer refers into `members`, so
  // it may dangle once that container is changed or destroyed.
  for (const auto& [name, value] : members)
    if (name == key) return &value;
  return nullptr;
}

// Member order does not count: {"a":1,"b":2} equals {"b":2,"a":1}.
bool operator==(const JsonObject& a, const JsonObject& b) {
  // The loop below looks up the names of `a` alone, so without this test an extra member in `b`
  // would go unnoticed.
  if (a.members.size() != b.members.size()) return false;
  for (const auto& [name, value] : a.members) {
    const JsonValue* other = b.find(name);
    if (other == nullptr || !(*other == value)) return false;
  }
  return true;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  const auto* ai = std::get_if<std::int64_t>(&a.value);
  const auto* ad = std::get_if<double>(&a.value);
  const auto* bi = std::get_if<std::int64_t>(&b.value);
  const auto* bd = std::get_if<double>(&b.value);
  // An integer and a double compare by numeric value, so 1 equals 1.0. Two numbers of the same
  // kind take the plain comparison below, as do booleans and JsonBigInt; true therefore differs
  // from 1, because the variants hold different alternatives.
  if ((ai || ad) && (bi || bd) && a.value.index() != b.value.index()) {
    std::int64_t i = ai ? *ai : *bi;
    double d = ad ? *ad : *bd;
    return metric_equal(Metric{i}, Metric{d});
  }
  return a.value == b.value;
}

namespace json {
namespace {

// ---- reading ----

// The locale-independent C numeric conventions, for strtod.
locale_t c_locale() {
  // Created on the first call and kept for the life of the process. Under a locale with a decimal
  // comma, plain strtod would stop at the point of "1.5" and give 1.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// Just the four characters JSON allows between tokens; std::isspace would also accept vertical tab
// and form feed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits the code into six-bit groups behind a lead byte that tells the length. U+00E9 gives 0xC0
// | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. The reader passes at most 0x10FFFF, the largest value a
// surrogate pair can form.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {  // surrogates too: the host's texts may hold a lone one
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Recursive-descent parser over a borrowed view: the text must outlive the Reader, while the
// strings and digits it returns are copies. The scan methods take the position of the first
// character and leave `pos` just past the value, so a caller can go straight on to the next
// delimiter.
class Reader {
 public:
  Reader(std::string_view text, ReadOptions options) : text_(text), options_(options) {}

  JsonValue read_document() {
    // Checked first so that a byte order mark gets its own message; otherwise scan would report a
    // missing value.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    std::size_t pos = skip_space(0);
    JsonValue value = scan(pos, 0);
    pos = skip_space(pos);
    // A document is exactly one value with optional space around it, so "1 2" fails here at the 2.
    if (pos != text_.size()) fail("Extra data", pos);
    return value;
  }

 private:
  [[noreturn]] void fail(std::string_view what, std::size_t pos) const {
    // Line, column and index in code points, as the host's reader counts them.
    std::size_t chars = 0;
    std::size_t line = 1;
    std::size_t last_newline_chars = 0;  // code points up to and including the last newline
    // Walks from the start on each failure, which costs nothing while parsing succeeds. The index
    // `i` counts bytes and `chars` counts code points, so a two-byte letter moves the column by
    // one.
    for (std::size_t i = 0; i < pos && i < text_.size(); i += decode_utf8(text_, i).size) {
      ++chars;
      if (text_[i] == '\n') {
        ++line;
        last_newline_chars = chars;
      }
    }
    const std::size_t column = line == 1 ? chars + 1 : chars - last_newline_chars + 1;
    throw DecodeError(std::string(what) + ": line " + std::to_string(line) + " column " +
                      std::to_string(column) + " (char " + std::to_string(chars) + ")");
  }

  std::size_t skip_space(std::size_t pos) const {
    while (pos < text_.size() && is_space(text_[pos])) ++pos;
    return pos;
  }

  bool starts_with(std::size_t pos, std::string_view word) const {
    // substr shortens the count at the end of the text, so a cut-off word simply compares unequal.
    // It throws if `pos` is past the end, which scan rules out beforehand.
    return text_.substr(pos, word.size()) == word;
  }

  // The single gate for non-finite results: the literal words come through here, and so do
  // ordinary numbers too large for a double.
  JsonValue constant(std::string_view literal, double value) const {
    if (!options_.allow_nonfinite) throw ConstantError("invalid JSON constant: " + std::string(literal));
    return value;
  }

  // Chooses the rule by the first character. A word that does not match completely, such as "nul",
  // leaves the switch with `pos` unmoved and is reported at its start. Nothing checks what follows
  // a word: "nullx" yields null, and the caller then rejects the x.
  JsonValue scan(std::size_t& pos, std::size_t depth) {
    if (pos >= text_.size()) fail("Expecting value", pos);
    const char c = text_[pos];
    switch (c) {
      case '"': {
        std::string out;
        pos = scan_string(pos + 1, out);
        return out;
      }
      case '{':
        // Depth grows here and in the array case alone, so the outermost container has depth 1 and
        // scalars add nothing.
        return scan_object(pos, depth + 1);
      case '[':
        return scan_array(pos, depth + 1);
      case 'n':
        if (starts_with(pos, "null")) {
          pos += 4;
          return nullptr;
        }
        break;
      case 't':
        if (starts_with(pos, "true")) {
          pos += 4;
          return true;
        }
        break;
      case 'f':
        if (starts_with(pos, "false")) {
          pos += 5;
          return false;
        }
        break;
      case 'N':
        if (starts_with(pos, "NaN")) {
          pos += 3;
          return constant("NaN", std::nan(""));
        }
        break;
      case 'I':
        if (starts_with(pos, "Infinity")) {
          pos += 8;
          return constant("Infinity", HUGE_VAL);
        }
        break;
      case '-':
        if (starts_with(pos, "-Infinity")) {
          pos += 9;
          return constant("-Infinity", -HUGE_VAL);
        }
        break;
      default:
        break;
    }
    // A '-' that did not begin "-Infinity" arrives here as the sign of a number.
    if (c == '-' || is_digit(c)) return scan_number(pos);
    fail("Expecting value", pos);
  }

  // Takes the longest prefix that is a valid number and leaves the rest to the caller. In "01" it
  // stops after the 0, and in "1." before the point, so both end in an error about the leftover
  // character.
  JsonValue scan_number(std::size_t& pos) {
    const std::size_t start = pos;
    std::size_t i = pos;
    if (text_[i] == '-') ++i;
    if (i >= text_.size()) fail("Expecting value", start);
    if (text_[i] >= '1' && text_[i] <= '9') {
      while (i < text_.size() && is_digit(text_[i])) ++i;
    } else if (text_[i] == '0') {
      ++i;
    } else {
      fail("Expecting value", start);
    }
    const std::size_t integer_end = i;
    bool is_float = false;
    // The point belongs to the number only when a digit follows it.
    if (i + 1 < text_.size() && text_[i] == '.' && is_digit(text_[i + 1])) {
      is_float = true;
      i += 2;
      while (i < text_.size() && is_digit(text_[i])) ++i;
    }
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      // Looks ahead with `j` and commits to `i` only once a digit is found, so "1e+" is read as
      // the integer 1 with "e+" left over.
      std::size_t j = i + 1;
      if (j < text_.size() && (text_[j] == '+' || text_[j] == '-')) ++j;
      if (j < text_.size() && is_digit(text_[j])) {
        while (j < text_.size() && is_digit(text_[j])) ++j;
        is_float = true;
        i = j;
      }
    }
    pos = i;
    const std::string_view literal = text_.substr(start, i - start);
    if (!is_float) {
      // The sign is not counted as a digit. The limit applies to integers only; a long fraction or
      // exponent is not held to it.
      const std::size_t digits = integer_end - start - (text_[start] == '-' ? 1 : 0);
      if (digits > kMaxIntegerDigits) {
        throw DecodeError("Exceeds the limit (" + std::to_string(kMaxIntegerDigits) +
                          " digits) for integer string conversion: value has " + std::to_string(digits) +
                          " digits; use sys.set_int_max_str_digits() to increase the limit");
      }
      std::int64_t small = 0;
      auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), small);
      // 9223372036854775807 still fits and returns here. One more is out of range and falls
      // through to JsonBigInt, which keeps the digits as written, so no precision is lost.
      if (error == std::errc() && end == literal.data() + literal.size()) return small;  // "-0" too
      return JsonBigInt{std::string(literal)};
    }
    const std::string copy(literal);  // strtod needs the terminator
    const double value = strtod_l(copy.c_str(), nullptr, c_locale());
    // A literal such as 1e400 overflows to infinity, and is then accepted or refused like the word
    // itself. Underflow towards zero is not treated as an error.
    if (std::isinf(value)) return constant(value < 0 ? "-Infinity" : "Infinity", value);
    return value;
  }

  // Reads the text after an opening quote at `begin - 1`; returns the position after the closing one.
  std::size_t scan_string(std::size_t begin, std::string& out) const {
    std::size_t pos = begin;
    while (true) {
      std::size_t next = pos;
      char c = 0;
      // Finds the end of a run of ordinary characters so that it can be appended in one piece. Raw
      // control characters are refused; they have to be written as escapes.
      for (; next < text_.size(); ++next) {
        c = text_[next];
        if (c == '"' || c == '\\') break;
        if (static_cast<unsigned char>(c) <= 0x1F) fail("Invalid control character at", next);
      }
      // Points at the opening quote, not at the end of the text, where the missing quote would be
      // noticed.
      if (next >= text_.size()) fail("Unterminated string starting at", begin - 1);
      out.append(text_.substr(pos, next - pos));
      if (c == '"') return next + 1;
      ++next;  // past the backslash
      if (next >= text_.size()) fail("Unterminated string starting at", begin - 1);
      c = text_[next];
      if (c != 'u') {
        char plain = 0;
        switch (c) {
          case '"': plain = '"'; break;
          case '\\': plain = '\\'; break;
          case '/': plain = '/'; break;
          case 'b': plain = '\b'; break;
          case 'f': plain = '\f'; break;
          case 'n': plain = '\n'; break;
          case 'r': plain = '\r'; break;
          case 't': plain = '\t'; break;
          default: fail("Invalid \\escape", next - 1);
        }
        out.push_back(plain);
        pos = next + 1;
        continue;
      }
      const std::size_t u = next;
      std::uint32_t code = 0;
      if (!hex4(u + 1, code)) fail("Invalid \\uXXXX escape", u);
      std::size_t end = u + 5;
      // A high surrogate is joined with the escape that follows it. The length test leaves room
      // for six more characters and one after them, which also keeps the two index reads within
      // the text.
      if (code >= 0xD800 && code <= 0xDBFF && end + 6 < text_.size() && text_[end] == '\\' &&
          text_[end + 1] == 'u') {
        std::uint32_t low = 0;
        if (!hex4(end + 2, low)) fail("Invalid \\uXXXX escape", end + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          end += 6;
        }
      }
      // If the second escape was no low surrogate, `end` still points at it: the high one is
      // stored alone and the next round reads the second escape again.
      append_utf8(out, code);
      pos = end;
    }
  }

  // Four hex digits at `pos`, with at least one more character after them (the closing quote must
  // follow), as the host's reader requires.
  bool hex4(std::size_t pos, std::uint32_t& code) const {
    // At least one character must remain after the four digits, hence >= instead of >.
    if (pos + 4 >= text_.size()) return false;
    code = 0;
    for (std::size_t i = pos; i < pos + 4; ++i) {
      const int digit = hex_digit(text_[i]);
      if (digit < 0) return false;
      code = (code << 4) | static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  void check_depth(std::size_t depth, std::size_t pos) const {
    // Called before any member or item is read, so the limit bounds the recursion as well as the
    // result.
    if (depth > kMaxDepth) fail("JSON nesting is too deep", pos);
  }

  JsonValue scan_object(std::size_t& pos, std::size_t depth) {
    check_depth(depth, pos);
    JsonObject object;
    auto& members = object.members;
    // Maps each name to its place in `members`, which keeps the check for duplicates from scanning
    // the list again for each member.
    std::unordered_map<std::string, std::size_t> index;
    std::size_t i = skip_space(pos + 1);
    // Running out of text also enters the loop, where the first check reports it. Only an
    // immediate closing brace skips the loop.
    if (i >= text_.size() || text_[i] != '}') {
      while (true) {
        if (i >= text_.size() || text_[i] != '"') fail("Expecting property name enclosed in double quotes", i);
        std::string key;
        i = scan_string(i + 1, key);
        i = skip_space(i);
        if (i >= text_.size() || text_[i] != ':') fail("Expecting ':' delimiter", i);
        i = skip_space(i + 1);
        JsonValue value = scan(i, depth);
        // try_emplace copies `key`, so it can still be moved into `members` afterwards. A repeated
        // name keeps its first place but takes the last value: {"a":1,"b":2,"a":3} becomes a = 3,
        // b = 2.
        auto [it, inserted] = index.try_emplace(key, members.size());
        if (inserted)
          members.emplace_back(std::move(key), std::move(value));
        else
          members[it->second].second = std::move(value);
        i = skip_space(i);
        if (i < text_.size() && text_[i] == '}') break;
        if (i >= text_.size() || text_[i] != ',') fail("Expecting ',' delimiter", i);
        // The loop starts again by demanding a quote, so a comma before the closing brace is an
        // error.
        i = skip_space(i + 1);
      }
    }
    pos = i + 1;
    return object;
  }

  JsonValue scan_array(std::size_t& pos, std::size_t depth) {
    check_depth(depth, pos);
    JsonArray items;
    std::size_t i = skip_space(pos + 1);
    if (i >= text_.size() || text_[i] != ']') {
      while (true) {
        // A trailing comma fails here, because scan finds ']' where a value should start. The same
        // call reports an array that ends right after its bracket.
        items.push_back(scan(i, depth));
        i = skip_space(i);
        if (i < text_.size() && text_[i] == ']') break;
        if (i >= text_.size() || text_[i] != ',') fail("Expecting ',' delimiter", i);
        i = skip_space(i + 1);
      }
    }
    pos = i + 1;
    return items;
  }

  std::string_view text_;
  ReadOptions options_;
};

// ---- writing ----

void append_escape(std::string& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

// Appends a value to the caller's string, with write and the write_one overloads calling each
// other for nested containers. An exception can leave partial text there; the public functions use
// a local string, so theirs is discarded.
class Writer {
 public:
  explicit Writer(WriteOptions options) : options_(options) {}

  void write_object(std::string& out, const JsonObject& object) { write_one(out, object, 0); }

  void write(std::string& out, const JsonValue& value, std::size_t depth) {
    // The type held by the variant selects the write_one overload at compile time, so a new
    // alternative needs an overload of its own.
    std::visit([&](const auto& v) { write_one(out, v, depth); }, value.value);
  }

 private:
  void write_one(std::string& out, std::nullptr_t, std::size_t) { out += "null"; }
  void write_one(std::string& out, bool v, std::size_t) { out += v ? "true" : "false"; }
  void write_one(std::string& out, std::int64_t v, std::size_t) { out += std::to_string(v); }
  void write_one(std::string& out, const JsonBigInt& v, std::size_t) { out += v.digits; }
  void write_one(std::string& out, double v, std::size_t) {
    if (std::isfinite(v)) {
      out += format_double(v);
      return;
    }
    if (!options_.allow_nonfinite) throw ValueError("Out of range float values are not JSON compliant");
    out += std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity");
  }
  void write_one(std::string& out, const std::string& v, std::size_t) { write_string(out, v); }
  void write_one(std::string& out, const JsonArray& items, std::size_t depth) {
    enter(depth);
    out.push_back('[');
    bool first = true;
    for (const JsonValue& item : items) {
      if (!first) out.push_back(',');
      first = false;
      write(out, item, depth + 1);
    }
    out.push_back(']');
  }
  void write_one(std::string& out, const JsonObject& object, std::size_t depth) {
    enter(depth);
    const auto& members = object.members;
    std::vector<const std::pair<std::string, JsonValue>*> sorted;
    sorted.reserve(members.size());
    // Sorts pointers, so neither names nor values are copied and the object keeps its own order.
    for (const auto& member : members) sorted.push_back(&member);
    // Byte order of UTF-8 is code-point order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    out.push_back('{');
    bool first = true;
    for (const auto* member : sorted) {
      if (!first) out.push_back(',');
      first = false;
      write_string(out, member->first);
      out.push_back(':');
      write(out, member->second, depth + 1);
    }
    out.push_back('}');
  }

  static void enter(std::size_t depth) {
    // The outermost container has depth 0 here but 1 in the Reader, hence >= against the Reader's
    // >. Both accept exactly kMaxDepth levels.
    if (depth >= kMaxDepth) throw ValueError("JSON nesting is too deep");
  }

  WriteOptions options_;
};

}  // namespace

JsonValue read(std::string_view text, ReadOptions options) { return Reader(text, options).read_document(); }

std::string write(const JsonValue& value, WriteOptions options) {
  std::string out;
  Writer(options).write(out, value, 0);
  return out;
}

std::string write(const JsonObject& object, WriteOptions options) {
  std::string out;
  Writer(options).write_object(out, object);
  return out;
}

void write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // An ill-formed sequence reads as U+FFFD, so that nothing but ASCII ever leaves the writer.
    const Utf8Step step = decode_utf8(text, i);
    const std::uint32_t code = step.code;
    i += step.size;
    // Here `continue` moves on to the next character of the text; only codes without a short
    // escape leave the switch.
    switch (code) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (code >= 0x20 && code < 0x7F) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x10000) {
      append_escape(out, code);
    } else {
      // The reverse of the pairing in scan_string: U+1F600 leaves v = 0xF600, whose top bits 0x3D
      // give d83d and whose low ten bits 0x200 give de00.
      const std::uint32_t v = code - 0x10000;
      append_escape(out, 0xD800 | (v >> 10));
      append_escape(out, 0xDC00 | (v & 0x3FF));
    }
  }
  out.push_back('"');
}

// Expects a finite value, which both callers here test for. Every layout has a point or an
// exponent, so scan_number reads the text back as a double and not as an integer.
std::string format_double(double value) {
  // The shortest digits that read back exactly, then the host's layout of them: positional notation
  // for decimal exponents from -4 to 15, scientific with a two-digit exponent otherwise.
  std::array<char, 64> buffer{};
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  std::string out;
  if (!text.empty() && text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // std::from_chars accepts a minus sign but no plus, so the plus has to go first.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int point = exponent + 1;  // digits are 0.d1d2... times ten to the `point`
  const int count = static_cast<int>(digits.size());
  // 0.0001 has exponent -4 and point -3, so it stays positional; 0.00001 has point -4 and becomes
  // 1e-05. At the other end 1e15 is written out in full, while 1e16 has point 17 and becomes
  // 1e+16.
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point >= count) {
      // 1500 arrives as "1.5e+03": digits "15", point 4, count 2, so two zeros and ".0" are added,
      // giving 1500.0.
      out += digits;
      out.append(static_cast<std::size_t>(point - count), '0');
      out += ".0";
    } else {
      // 12.5 has digits "125" and point 2, so the point goes after the second digit.
      out += digits.substr(0, static_cast<std::size_t>(point));
      out.push_back('.');
      out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  const int shown = point - 1;
  out.push_back('e');
  out.push_back(shown < 0 ? '-' : '+');
  const std::string magnitude = std::to_string(shown < 0 ? -shown : shown);
  if (magnitude.size() < 2) out.push_back('0');
  out += magnitude;
  return out;
}

// ---- values a host builds ----

void check_host_depth(HostRules rules, std::size_t depth) {
  // Depth equal to the limit still passes. Under other rules nothing is checked here, and the
  // Writer's own limit applies once the value is written.
  if (rules == HostRules::value && depth > kMaxDepth) throw ValueError("JSON value is nested too deeply");
}

// Under HostRules::value a key has to be a string already. Otherwise scalars become their JSON
// spelling, so the integer 1 and the string "1" give the same key. An empty `key` ends in a
// TypeError under either rule, and `type_name` serves that message alone.
std::string host_key(const std::optional<JsonValue>& key, HostRules rules, std::string_view type_name) {
  if (key) {
    if (const auto* text = std::get_if<std::string>(&key->value)) return *text;
  }
  if (rules == HostRules::value) throw TypeError("JSON object keys must be strings");
  if (!key) throw TypeError("keys must be str, int, float, bool or None, not " + std::string(type_name));
  // The writer turns these keys into text as it writes their values.
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(const JsonBigInt& v) const { return v.digits; }
    std::string operator()(double v) const {
      if (std::isfinite(v)) return format_double(v);
      // No option is consulted for keys: the word becomes ordinary text inside a quoted name.
      return std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity");
    }
    std::string operator()(const std::string& v) const { return v; }
    // Callers must not pass containers as keys; doing so counts as a programming error, not as bad
    // input.
    std::string operator()(const JsonArray&) const { throw std::logic_error("a key is a scalar"); }
    std::string operator()(const JsonObject&) const { throw std::logic_error("a key is a scalar"); }
  };
  return std::visit(Visitor{}, key->value);
}

void refuse_host_value(HostRules rules, std::string_view type_name) {
  if (rules == HostRules::value) throw TypeError("value of type " + std::string(type_name) + " is not a JSON value");
  throw TypeError("Object of type " + std::string(type_name) + " is not JSON serializable");
}

void refuse_circular_reference() { throw ValueError("Circular reference detected"); }

}  // namespace json
}  // namespace vorn
