/*
 * Compares the text to_json_line writes for a Json value with exact expected strings: ASCII on one
 * line, a space after each comma and colon, members in the order given. A table of LineCase values
 * drives one parameterized test for ordinary values, escapes, number limits and broken UTF-8. Two
 * plain tests cover what a table can't: random strings, read back through Json::parse, and nesting
 * 200000 levels deep.
 */
#include "text/json_line.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace npc {
namespace {

// The name becomes part of the generated test name, so it must be unique in the table and hold
// only letters, digits or underscores.
struct LineCase {
  const char* name;
  Json value;
  std::string expected;
};

class JsonLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(JsonLineTest, WritesExpectedLine) {
  EXPECT_EQ(to_json_line(GetParam().value), GetParam().expected);
}

// Members are assigned one at a time, so a repeated key would keep only its last value.
Json object_of(std::initializer_list<std::pair<std::string, Json>> members) {
  Json out = Json::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Values, JsonLineTest,
    ::testing::Values(
        LineCase{"EmptyObject", Json::object(), "{}"},
        LineCase{"EmptyArray", Json::array(), "[]"},
        LineCase{"EmptyString", "", "\"\""},
        LineCase{"SeparatorsAndOrder",
                 object_of({{"speaker", "player"}, {"importance", 3}, {"a", "b"}}),
                 "{\"speaker\": \"player\", \"importance\": 3, \"a\": \"b\"}"},
        LineCase{"NestedValues",
                 object_of({{"list", Json::array({1, "x", Json::array()})},
                            {"inner", object_of({{"k", Json::object()}})}}),
                 "{\"list\": [1, \"x\", []], \"inner\": {\"k\": {}}}"},
        LineCase{"QuoteAndBackslash", "say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
        LineCase{"NamedControlEscapes", "a\nb\rc\td\be\ff", "\"a\\nb\\rc\\td\\be\\ff\""},
        LineCase{"OtherControlsAsU", std::string("\x01\x1f\x00", 3),
                 "\"\\u0001\\u001f\\u0000\""},
        LineCase{"Delete", "\x7f", "\"\\u007f\""},
        LineCase{"SlashUnescaped", "a/b", "\"a/b\""},
        LineCase{"PrintableAsciiKept", " ~'<>&", "\" ~'<>&\""},
        LineCase{"LatinLetter", "caf\xc3\xa9", "\"caf\\u00e9\""},
        LineCase{"TypographicQuoteAndDash", "\xe2\x80\x99\xe2\x80\x94", "\"\\u2019\\u2014\""},
        LineCase{"EmojiAsSurrogatePair", "\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},
        LineCase{"LastCodePoint", "\xf4\x8f\xbf\xbf", "\"\\udbff\\udfff\""},
        LineCase{"NonAsciiKey", object_of({{"\xc3\xa9t\xc3\xa9", 1}}), "{\"\\u00e9t\\u00e9\": 1}"},
        LineCase{"NegativeInteger", -42, "-42"},
        LineCase{"Int64Min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        LineCase{"Uint64Max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        LineCase{"Literals", Json::array({true, false, nullptr}), "[true, false, null]"},
        LineCase{"Floats", Json::array({1.0, 0.1, -2.5, 1e15, 1e16, 1e-05}),
                 "[1.0, 0.1, -2.5, 1000000000000000.0, 1e+16, 1e-05]"},
        LineCase{"ClosestShortestDigits", -1.1244442555847188e+182, "-1.1244442555847188e+182"},
        LineCase{"NonFiniteFloatsAsNull",
                 Json::array({std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()}),
                 "[null, null]"},
        LineCase{"InvalidUtf8BytesAsReplacement", "a\xff" "b\xc3", "\"a\\ufffdb\\ufffd\""},
        LineCase{"EncodedSurrogateIsInvalid", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        LineCase{"OverlongIsInvalid", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
        LineCase{"Binary", Json::binary({0, 255}), "[0, 255]"}),
    [](const auto& info) { return std::string(info.param.name); });

// The line must stay valid, ASCII-only JSON on one line whatever bytes the strings hold, and
// must read back to the same value whenever the input was valid UTF-8.
TEST(JsonLineRobustness, RandomStringsGiveOneAsciiLineThatReadsBack) {
  // The fixed seed gives the same strings on every run, so a failing round can be repeated.
  std::mt19937 rng(12345);
  // No piece starts with a continuation byte, so a truncated one such as \xc3 is never completed
  // by the piece after it.
  const std::vector<std::string> pieces = {
      "a", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x7f", "\xc3\xa9", "\xe2\x80\x99",
      "\xf0\x9f\x98\x80", "\xff", "\xc3", "\xed\xa0\x80", "\xe2\x82"};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int count = static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) text += pieces[rng() % pieces.size()];
    Json value = Json::object();
    // The text serves both as a value and as a key, so both must be escaped.
    value["k"] = Json::array({text, Json::object({{text, round}})});
    const std::string line = to_json_line(value);
    for (char c : line) {
      // Bytes from 0x80 up fail whether char is signed (negative) or unsigned (above 0x7e); a raw
      // line feed fails too.
      ASSERT_TRUE(c >= 0x20 && c <= 0x7e) << "byte " << static_cast<int>(c) << " in " << line;
    }
    Json back;
    ASSERT_NO_THROW(back = Json::parse(line)) << line;
    bool valid_utf8 = true;
    // A strict dump() throws type_error on invalid UTF-8, which decides validity independently of
    // to_json_line.
    try {
      (void)Json(text).dump();
    } catch (const Json::type_error&) {
      valid_utf8 = false;
    }
    // Replacement characters change the text, so only valid input can compare equal.
    if (valid_utf8) {
      EXPECT_EQ(back, value) << line;
    }
  }
}

// Deep enough to overflow the stack of a recursive writer.
TEST(JsonLineRobustness, DeepNestingIsWritten) {
  constexpr int kDepth = 200000;
  Json value = 7;
  // Wraps from the inside out, arrays on even i and objects on odd: two rounds would give {"k":
  // [7]}.
  for (int i = 0; i < kDepth; ++i) {
    Json outer = (i % 2 == 0) ? Json::array() : Json::object();
    if (outer.is_array()) {
      // Moving avoids copying the whole nested value at every level.
      outer.push_back(std::move(value));
    } else {
      outer["k"] = std::move(value);
    }
    value = std::move(outer);
  }
  std::string expected;
  // Openers run from the outermost level inwards, hence the countdown; closers run the other way.
  for (int i = kDepth - 1; i >= 0; --i) expected += (i % 2 == 0) ? "[" : "{\"k\": ";
  expected += "7";
  for (int i = 0; i < kDepth; ++i) expected += (i % 2 == 0) ? "]" : "}";
  EXPECT_EQ(to_json_line(value), expected);
}

}  // namespace
}  // namespace npc
