/*
 * Fixes the JSON reader's and writer's behaviour down to exact error texts, digits and bytes. The
 * reader tests cover refusals with positions, number types, escapes, repeated keys and nesting;
 * the writer tests cover sorted ASCII output, doubles and the same nesting limit. The round trip
 * joins the two. The last tests check the rules for turning host values into keys, which differ
 * between the strict value rules and the more lenient writer rules.
 */
#include "vorn/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "support.hpp"

namespace vorn::json {

using Value = JsonValue;
using Object = JsonObject;
using Array = JsonArray;
using test::error_text;
namespace {

struct Malformed {
  std::string text;
  std::string message;
};

class ReadMalformed : public ::testing::TestWithParam<Malformed> {};

// Only DecodeError is caught, so a refusal of another type fails the case as well. The message is
// compared whole, position included.
TEST_P(ReadMalformed, RefusedWithTheReadersMessage) {
  try {
    read(GetParam().text);
    FAIL() << "read " << GetParam().text;
  } catch (const DecodeError& error) {
    EXPECT_EQ(error.message(), GetParam().message);
  }
}

// The position shows how far the reader got. "01" and "1." each yield a complete number first, so
// the rest is extra data at char 1. An unterminated string is reported at its opening quote, not
// at the end of the text. In the row with the two-byte letter, x is at byte 5 but char 4.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadMalformed,
    ::testing::Values(
        Malformed{"", "Expecting value: line 1 column 1 (char 0)"},
        Malformed{"   ", "Expecting value: line 1 column 4 (char 3)"},
        Malformed{"[1,]", "Expecting value: line 1 column 4 (char 3)"},
        Malformed{"{\"a\":1,}", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
        Malformed{"{", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        Malformed{"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
        Malformed{"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
        Malformed{"\"a\\", "Unterminated string starting at: line 1 column 1 (char 0)"},
        Malformed{"\"a\x01\"", "Invalid control character at: line 1 column 3 (char 2)"},
        Malformed{"\"\\x\"", "Invalid \\escape: line 1 column 2 (char 1)"},
        Malformed{"\"\\u12\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
        Malformed{"\"\\u12g4\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
        Malformed{"1 2", "Extra data: line 1 column 3 (char 2)"},
        Malformed{"01", "Extra data: line 1 column 2 (char 1)"},
        Malformed{"1.", "Extra data: line 1 column 2 (char 1)"},
        Malformed{"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
        Malformed{"[1", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
        Malformed{"tru", "Expecting value: line 1 column 1 (char 0)"},
        Malformed{"-", "Expecting value: line 1 column 1 (char 0)"},
        Malformed{"-Inf", "Expecting value: line 1 column 1 (char 0)"},
        Malformed{"\xEF\xBB\xBF{}", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
        // positions count code points, lines restart the column
        Malformed{"\"\xC3\xA9\" x", "Extra data: line 1 column 5 (char 4)"},
        Malformed{"[1,\n  x]", "Expecting value: line 2 column 3 (char 6)"}));

TEST(JsonRead, NonFiniteConstantsRefusedOrRead) {
  struct Case {
    std::string text;
    std::string literal;
  };
  // A number too large for a double is handled like the literal it would become, so 1e400 is
  // refused as Infinity. The second member is the constant named in the message, not the input.
  for (const Case& c : {Case{"NaN", "NaN"}, Case{"[1, -Infinity]", "-Infinity"}, Case{"{\"a\": Infinity}", "Infinity"},
                        Case{"1e400", "Infinity"}, Case{"-1e400", "-Infinity"}}) {
    try {
      read(c.text);
      ADD_FAILURE() << c.text;
    } catch (const ConstantError& error) {
      EXPECT_EQ(error.message(), "invalid JSON constant: " + c.literal) << c.text;
    }
    EXPECT_NO_THROW(read(c.text, {.allow_nonfinite = true})) << c.text;
  }
  // NaN is unequal to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(std::get<double>(read("NaN", {.allow_nonfinite = true}).value)));
  EXPECT_EQ(std::get<double>(read("1e400", {.allow_nonfinite = true}).value), HUGE_VAL);
  // Underflow is not an error: a number too small for a double reads as zero even without the
  // option.
  EXPECT_EQ(std::get<double>(read("1e-400").value), 0.0);
}

TEST(JsonRead, IntegersKeepTheirDigits) {
  EXPECT_EQ(std::get<JsonBigInt>(read("123456789012345678901234567890").value).digits,
            "123456789012345678901234567890");
  // This is one below the smallest 64-bit integer, so it is kept as digits; the next check reads
  // that smallest value as an ordinary int64_t.
  EXPECT_EQ(std::get<JsonBigInt>(read("-9223372036854775809").value).digits, "-9223372036854775809");
  EXPECT_EQ(std::get<std::int64_t>(read("-9223372036854775808").value), INT64_MIN);
  // An integer has no negative zero, so the sign is dropped; the double -0.0 keeps it when
  // written.
  EXPECT_EQ(std::get<std::int64_t>(read("-0").value), 0);
  // A fraction or an exponent makes the number a double even when its value is whole.
  EXPECT_TRUE(std::holds_alternative<double>(read("1.0").value));
  EXPECT_TRUE(std::holds_alternative<double>(read("1e2").value));
  // The digit limit is inclusive: exactly kMaxIntegerDigits digits are read, and one more is
  // refused rather than kept as a big integer.
  EXPECT_THROW(read(std::string(kMaxIntegerDigits + 1, '7')), DecodeError);
  EXPECT_NO_THROW(read(std::string(kMaxIntegerDigits, '7')));
}

TEST(JsonRead, StringsAndEscapes) {
  // The raw literals leave the escapes to the reader instead of the compiler.
  EXPECT_EQ(std::get<std::string>(read(R"("\u00e9\n\/")").value), "\xC3\xA9\n/");
  EXPECT_EQ(std::get<std::string>(read(R"("\ud83d\ude00")").value), "\xF0\x9F\x98\x80");
  // A lone surrogate stays a code point of its own.
  EXPECT_EQ(std::get<std::string>(read(R"("\ud800x")").value), "\xED\xA0\x80x");
  // A high surrogate followed by an escape that is no low one keeps both.
  EXPECT_EQ(std::get<std::string>(read(R"("\ud800\u0041")").value), "\xED\xA0\x80" "A");
  EXPECT_EQ(std::get<std::string>(read("\"\xC3\xA9\"").value), "\xC3\xA9");
}

TEST(JsonRead, RepeatedKeyKeepsTheLastValueAtTheFirstPlace) {
  // The second "a" replaces the value 1 with 3 but does not move the member behind "b", so two
  // members remain and "a" is still first.
  const Object object = std::get<Object>(read(R"({"a":1,"b":2,"a":3})").value);
  ASSERT_EQ(object.members.size(), 2u);
  EXPECT_EQ(object.members[0].first, "a");
  EXPECT_EQ(std::get<std::int64_t>(object.members[0].second.value), 3);
}

TEST(JsonRead, NestingBeyondTheLimitIsRefusedNotACrash) {
  // The limit is inclusive too: kMaxDepth nested arrays are read, one level more is refused.
  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  EXPECT_THROW(read(deep), DecodeError);
  const std::string fits = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_NO_THROW(read(fits));
  // Input this deep could exhaust the stack of a recursive reader, so the refusal has to arrive as
  // an ordinary DecodeError.
  EXPECT_THROW(read(std::string(100000, '[')), DecodeError);
}

TEST(JsonWrite, CanonicalForm) {
  // {"b": 1, "a": {"d": true, "c": null}}
  Object inner{{{"d", true}, {"c", nullptr}}};
  // Both levels are built out of key order, which shows that sorting applies inside nested objects
  // as well.
  Object outer{{{"b", std::int64_t{1}}, {"a", inner}}};
  EXPECT_EQ(write(outer), R"({"a":{"c":null,"d":true},"b":1})");
  EXPECT_EQ(write(Value(std::string("\xC3\xA9"))), R"("\u00e9")");
  EXPECT_EQ(write(Value(std::string("\xF0\x9F\x98\x80"))), R"("\ud83d\ude00")");
  EXPECT_EQ(write(Value(std::string("\"\\\n\x01\x7F"))), R"("\"\\\n\u0001\u007f")");
  EXPECT_EQ(write(Value(std::string("\xED\xA0\x80"))), R"("\ud800")");
  EXPECT_EQ(write(Value(Array{std::int64_t{1}, 2.5, std::string("x")})), R"([1,2.5,"x"])");
  // Keys sort by code point, not by their escaped form.
  Object keys{{{"\xC3\xA9", std::int64_t{1}}, {"z", std::int64_t{2}}, {"A", std::int64_t{3}}}};
  // In escaped form the last key would begin with a backslash, 0x5C, and sort before z, 0x7A. By
  // code point U+00E9 comes after z.
  EXPECT_EQ(write(keys), R"({"A":3,"z":2,"\u00e9":1})");
}

TEST(JsonWrite, NonFiniteRefusedOrWrittenAsTokens) {
  const Array values{std::nan(""), HUGE_VAL, -HUGE_VAL};
  EXPECT_THROW(write(Value(values)), ValueError);
  EXPECT_EQ(write(Value(values), {.allow_nonfinite = true}), "[NaN,Infinity,-Infinity]");
}

TEST(JsonWrite, NestingBeyondTheLimitIsRefused) {
  Value value = Array{};
  // The start value is already one array, so kMaxDepth wrappings give kMaxDepth + 1 levels, the
  // first depth that is refused.
  for (std::size_t i = 0; i < kMaxDepth; ++i) value = Array{Value(value)};
  EXPECT_THROW(write(value), ValueError);
}

TEST(JsonWrite, DoublesAsTheHostWritesThem) {
  struct Case {
    double value;
    const char* text;
  };
  // The shortest digits that read back to the same double are expected, and whole values keep
  // ".0". Exponent form begins at 1e16 and below 0.0001, with a sign and at least two exponent
  // digits: 1e15 is written out in full, while 0.00001 becomes 1e-05.
  for (const Case& c : {Case{1.0, "1.0"}, Case{-0.0, "-0.0"}, Case{0.0, "0.0"}, Case{2.5, "2.5"},
                        Case{0.1, "0.1"}, Case{1e16, "1e+16"}, Case{1e15, "1000000000000000.0"},
                        Case{123456789.125, "123456789.125"}, Case{0.0001, "0.0001"}, Case{1e-05, "1e-05"},
                        Case{1.5e300, "1.5e+300"}, Case{5e-324, "5e-324"}, Case{-2.5e-7, "-2.5e-07"},
                        Case{1.7976931348623157e308, "1.7976931348623157e+308"}}) {
    EXPECT_EQ(format_double(c.value), c.text);
    // Zero and negative zero compare equal here, so only the text check above tells them apart.
    EXPECT_EQ(std::get<double>(read(c.text).value), c.value) << c.text;
  }
}

TEST(JsonRoundTrip, ReadOfWriteIsEqual) {
  // The text is already canonical, with sorted keys, no spaces and ASCII only, so writing it back
  // must reproduce it exactly, including the integer beyond 64 bits.
  const char* text = R"({"a":[1,2.5,{"x":"\u00e9\ud83d\ude00"}],"b":-12345678901234567890123,"c":false})";
  const Value value = read(text);
  EXPECT_EQ(write(value), text);
  EXPECT_EQ(read(write(value)), value);
}

TEST(HostValues, KeysUnderEachRule) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    // Empty for a host value that cannot be a key, such as a tuple; the type name then appears in
    // the refusal.
    std::optional<Value> key;
    const char* type_name;
    const char* writer;  // the member name, or the refusal
    bool writer_refuses;
  };
  // Under the writer rules a key takes the text its value would have: 2.0 stays "2.0" and does not
  // become "2". Non-finite numbers are accepted as keys, while write() by default refuses them as
  // values.
  const Case cases[] = {
      {Value(std::string("k")), "str", "k", false},
      {Value(nullptr), "NoneType", "null", false},
      {Value(true), "bool", "true", false},
      {Value(false), "bool", "false", false},
      {Value(std::int64_t{-7}), "int", "-7", false},
      {Value(JsonBigInt{"123456789012345678901234567890"}), "int", "123456789012345678901234567890", false},
      {Value(1.5), "float", "1.5", false},
      {Value(2.0), "float", "2.0", false},
      {Value(inf), "float", "Infinity", false},
      {Value(-inf), "float", "-Infinity", false},
      {Value(std::nan("")), "float", "NaN", false},
      {std::nullopt, "tuple", "keys must be str, int, float, bool or None, not tuple", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    if (c.writer_refuses) {
      EXPECT_EQ(error_text<TypeError>([&] { host_key(c.key, HostRules::writer, c.type_name); }), c.writer);
    } else {
      EXPECT_EQ(host_key(c.key, HostRules::writer, c.type_name), c.writer);
    }
    // A JSON value proper takes text keys alone.
    if (c.key && std::holds_alternative<std::string>(c.key->value)) {
      EXPECT_EQ(host_key(c.key, HostRules::value, c.type_name), "k");
    } else {
      EXPECT_EQ(error_text<TypeError>([&] { host_key(c.key, HostRules::value, c.type_name); }),
                "JSON object keys must be strings");
    }
  }
}

TEST(HostValues, RefusalsAndDepthUnderEachRule) {
  // The two rules refuse the same type with different texts, so a caller must pass the rule it is
  // working under.
  EXPECT_EQ(error_text<TypeError>([] { refuse_host_value(HostRules::value, "set"); }),
            "value of type set is not a JSON value");
  EXPECT_EQ(error_text<TypeError>([] { refuse_host_value(HostRules::writer, "set"); }),
            "Object of type set is not JSON serializable");
  EXPECT_EQ(error_text<ValueError>([] { refuse_circular_reference(); }), "Circular reference detected");
  EXPECT_NO_THROW(check_host_depth(HostRules::value, kMaxDepth));
  EXPECT_EQ(error_text<ValueError>([] { check_host_depth(HostRules::value, kMaxDepth + 1); }),
            "JSON value is nested too deeply");
  // The writer's depth is the host's recursion limit, not this one.
  EXPECT_NO_THROW(check_host_depth(HostRules::writer, 100 * kMaxDepth));
}

}  // namespace
}  // namespace vorn::json
