/*
 * Pins down how the engine reads UTF-8 that may be ill-formed. One table is decoded step by step
 * and compared by code point, size and fault. A second feeds ill-formed and unusual text to the
 * JSON writer, the replacing helper, the quoting helper and the error describer, each with its own
 * expected column, since they differ on surrogates. The last test fixes the wording for a value
 * that belongs to no enumeration. The tests share no mutable state and can run in any order.
 */
#include "vorn/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vorn/json.hpp"

namespace vorn {
namespace {

constexpr char32_t R = kReplacementCharacter;
constexpr auto kNone = Utf8Fault::none;
constexpr auto kStart = Utf8Fault::invalid_start;
constexpr auto kCont = Utf8Fault::invalid_continuation;
constexpr auto kEnd = Utf8Fault::unexpected_end;

struct Step {
  char32_t code;
  std::size_t size;
  Utf8Fault fault;
  friend bool operator==(const Step&, const Step&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Step.
// std::dec puts the stream back to decimal, or the sizes after the code point would print in hex.
void PrintTo(const Step& s, std::ostream* os) {
  *os << "{U+" << std::hex << static_cast<unsigned>(s.code) << std::dec << ", " << s.size << " bytes, fault "
      << static_cast<int>(s.fault) << "}";
}

// Advances by the size each step reports, so a decoder step has to consume at least one byte: a
// size of 0 would keep the loop going for ever. Empty text gives an empty list.
std::vector<Step> steps(const std::string& text, Surrogates surrogates) {
  std::vector<Step> out;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8(text, i, surrogates);
    out.push_back({step.code, step.size, step.fault});
    i += step.size;
  }
  return out;
}

// A fault covers the longest prefix that could still have begun a well-formed sequence, and one
// byte if there is none. So E2 82 before 'A' is one fault of 2 bytes, while E0 9F BF is three of 1
// byte, because 9F cannot follow E0.
TEST(Utf8Decoder, TakesEachIllFormedSequenceAsItsMaximalSubpart) {
  struct Case {
    // A std::string and not a C string, so that the first row can carry a NUL byte with its length
    // given.
    std::string bytes;
    Surrogates surrogates;
    std::vector<Step> steps;
  };
  const auto P = Surrogates::pass;
  const auto X = Surrogates::refuse;
  // Literals such as "\xED\xA0" "A" are split because a hex escape takes every hex digit after it,
  // and 'A' is one.
  const Case cases[] = {
      // the edges of each length
      {std::string("\x00\x1F\x7F", 3), P, {{0x00, 1, kNone}, {0x1F, 1, kNone}, {0x7F, 1, kNone}}},
      {"\xC2\x80\xDF\xBF", P, {{0x80, 2, kNone}, {0x7FF, 2, kNone}}},
      {"\xE0\xA0\x80\xEF\xBF\xBF", P, {{0x800, 3, kNone}, {0xFFFF, 3, kNone}}},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", P, {{0x10000, 4, kNone}, {0x10FFFF, 4, kNone}}},
      {"\xE2\x80\xA8\xE2\x80\xA9", P, {{0x2028, 3, kNone}, {0x2029, 3, kNone}}},
      // overlong forms: C0 and C1 start nothing, E0 and F0 refuse a low second byte
      {"\xC0\xAF", P, {{R, 1, kStart}, {R, 1, kStart}}},
      {"\xC1\xBF", P, {{R, 1, kStart}, {R, 1, kStart}}},
      {"\xE0\x9F\xBF", P, {{R, 1, kCont}, {R, 1, kStart}, {R, 1, kStart}}},
      {"\xF0\x8F\xBF\xBF", P, {{R, 1, kCont}, {R, 1, kStart}, {R, 1, kStart}, {R, 1, kStart}}},
      // past U+10FFFF, and the lead bytes that could only start such code points
      {"\xF4\x90\x80\x80", P, {{R, 1, kCont}, {R, 1, kStart}, {R, 1, kStart}, {R, 1, kStart}}},
      {"\xF5\x80\x80", P, {{R, 1, kStart}, {R, 1, kStart}, {R, 1, kStart}}},
      {"\xF8\xFB\xFC\xFE\xFF", P, {{R, 1, kStart}, {R, 1, kStart}, {R, 1, kStart}, {R, 1, kStart}, {R, 1, kStart}}},
      {"\x80\xBF", P, {{R, 1, kStart}, {R, 1, kStart}}},  // stray continuation bytes
      // surrogates: whole ones pass when asked, partial ones never
      {"\xED\xA0\x80\xED\xBF\xBF", P, {{0xD800, 3, kNone}, {0xDFFF, 3, kNone}}},
      {"\xED\xA0\x80", X, {{R, 1, kCont}, {R, 1, kStart}, {R, 1, kStart}}},
      {"\xED\x9F\xBF", X, {{0xD7FF, 3, kNone}}},
      {"\xED\xA0", P, {{R, 1, kCont}, {R, 1, kStart}}},
      {"\xED\xA0" "A", P, {{R, 1, kCont}, {R, 1, kStart}, {'A', 1, kNone}}},
      // truncated: at the end, or cut short by a byte that does not continue
      {"\xE2", P, {{R, 1, kEnd}}},
      {"a\xE2\x82", P, {{'a', 1, kNone}, {R, 2, kEnd}}},
      {"\xF0\x9F\x98", P, {{R, 3, kEnd}}},
      {"\xE2\x82" "A", P, {{R, 2, kCont}, {'A', 1, kNone}}},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", P, {{R, 3, kCont}, {0x1F600, 4, kNone}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(steps(c.bytes, c.surrogates), c.steps) << testing::PrintToString(c.bytes);
  }
}

// Every reader of text in the engine follows the one decoder: one replacement (or one fault) for
// each ill-formed subpart, and a whole surrogate passed where the host's texts can hold one.
TEST(Utf8Decoder, WritersAndHelpersAgreeOnIllFormedText) {
  struct Case {
    std::string bytes;
    const char* json;                 // json::write_string
    std::string replaced;             // utf8_with_replacement
    const char* quoted;               // quoted
    // Holds the first fault alone, with the positions of its bytes: F5 80 80 has three faults but
    // only byte 0 is described. It is nullopt where nothing is refused, whole surrogates included.
    std::optional<std::string> fault;  // utf8_decode_error
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::string codec = "'utf-8' codec can't decode ";
  const Case cases[] = {
      {"\xE2\x82" "A", R"("\ufffdA")", r + "A", R"('\xe2\x82A')", codec + "bytes in position 0-1: invalid continuation byte"},
      {"a\xF0\x9F\x98", R"("a\ufffd")", "a" + r, R"('a\xf0\x9f\x98')", codec + "bytes in position 1-3: unexpected end of data"},
      {"\xF5\x80\x80", R"("\ufffd\ufffd\ufffd")", r + r + r, R"('\xf5\x80\x80')", codec + "byte 0xf5 in position 0: invalid start byte"},
      {"\xC0\xAF", R"("\ufffd\ufffd")", r + r, R"('\xc0\xaf')", codec + "byte 0xc0 in position 0: invalid start byte"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", r + r + r + r, R"('\xf4\x90\x80\x80')",
       codec + "byte 0xf4 in position 0: invalid continuation byte"},
      {"\xED\xA0\x80", R"("\ud800")", r + r + r, R"('\ud800')", std::nullopt},
      {"\xE2\x80\xA8", R"("\u2028")", "\xE2\x80\xA8", R"('\u2028')", std::nullopt},
      {"\x01\x7F\t", R"("\u0001\u007f\t")", "\x01\x7F\t", R"('\x01\x7f\t')", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string json;
    // The local string does not hide the namespace of the same name, since a name before :: is
    // looked up among namespaces and types only.
    json::write_string(json, c.bytes);
    EXPECT_EQ(json, c.json) << testing::PrintToString(c.bytes);
    EXPECT_EQ(utf8_with_replacement(c.bytes), c.replaced) << testing::PrintToString(c.bytes);
    // Qualified, because the std::string argument would otherwise bring std::quoted into the
    // lookup wherever <iomanip> is included.
    EXPECT_EQ(vorn::quoted(c.bytes), c.quoted) << testing::PrintToString(c.bytes);
    EXPECT_EQ(utf8_decode_error(c.bytes), c.fault) << testing::PrintToString(c.bytes);
  }
}

// The value arrives as it is to be shown: the quotes around sideways come from the caller, and 3
// stays bare.
TEST(EnumerationText, NamesTheShownValueAndTheEnumeration) {
  EXPECT_EQ(not_a_member("'sideways'", "PortDirection"), "'sideways' is not a valid PortDirection");
  EXPECT_EQ(not_a_member("3", "CongestionControl"), "3 is not a valid CongestionControl");
}

}  // namespace
}  // namespace vorn
