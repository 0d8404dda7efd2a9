/*
 * Holds read_json, read_json_or_discarded, append_json and write_json to the JSON library's own
 * behaviour: the library's tree, bytes or error message is the expected answer, so none is written
 * out by hand. Reading is tried on named edge cases and on random texts, whole and then damaged by
 * one byte, through reads_as_the_library, which compares trees with same_tree. Writing is tried on
 * random values and a few edge numbers. Each random test draws everything from one engine with a
 * fixed seed, so adding or reordering a draw changes the values that follow it.
 */
#include "text/json_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace npc {
namespace {

// Equal as trees: the same types (an unsigned 1 is not a signed 1), values and member order.
::testing::AssertionResult same_tree(const Json& a, const Json& b) {
  // Types come first because the library's == compares numbers across types and would call 1, 1u
  // and 1.0 equal.
  if (a.type() != b.type()) return ::testing::AssertionFailure() << a.type_name() << " against " << b.type_name();
  if (a.is_object()) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "objects of " << a.size() << " and " << b.size();
    auto x = a.begin();
    // The sizes are equal by now, so x needs no end check of its own.
    for (auto y = b.begin(); y != b.end(); ++x, ++y) {
      if (x.key() != y.key()) return ::testing::AssertionFailure() << "member " << x.key() << " against " << y.key();
      if (auto same = same_tree(x.value(), y.value()); !same) return same;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "arrays of " << a.size() << " and " << b.size();
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (auto same = same_tree(a[i], b[i]); !same) return same;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.is_number_float()) {  // bit for bit: -0.0 is not 0.0
    const double x = a.get<double>(), y = b.get<double>();
    // The sign is asked for separately because x != y is false for -0.0 against 0.0.
    if (std::signbit(x) != std::signbit(y) || x != y) return ::testing::AssertionFailure() << x << " against " << y;
    return ::testing::AssertionSuccess();
  }
  if (a != b) return ::testing::AssertionFailure() << a.dump() << " against " << b.dump();
  return ::testing::AssertionSuccess();
}

// read_json and read_json_or_discarded against the library on one text: the same tree, or the
// same refusal with the same message.
::testing::AssertionResult reads_as_the_library(const std::string& text) {
  const Json loose = read_json_or_discarded(text);
  // The third argument turns exceptions off: a bad text then gives a discarded value.
  const Json reference = Json::parse(text, nullptr, false);
  if (reference.is_discarded() != loose.is_discarded())
    return ::testing::AssertionFailure() << "discarded " << loose.is_discarded() << " against " << reference.is_discarded();
  // An empty message stands for "did not throw", so the one comparison below catches both a
  // refusal by one side only and a difference in wording.
  std::string message, reference_message;
  Json strict;
  try {
    strict = read_json(text);
  } catch (const Json::exception& e) {
    message = e.what();
  }
  try {
    // Parsed a second time only for the message, which the call with exceptions off does not hand
    // over.
    const Json parsed = Json::parse(text);
    (void)parsed;
  } catch (const Json::exception& e) {
    reference_message = e.what();
  }
  if (message != reference_message) return ::testing::AssertionFailure() << message << " against " << reference_message;
  // Both sides refused with the same message, so there are no trees to compare.
  if (reference.is_discarded()) return ::testing::AssertionSuccess();
  if (auto same = same_tree(loose, reference); !same) return same;
  return same_tree(strict, reference);
}

// The name becomes the test's suffix, so it must be unique and hold only letters, digits and
// underscores. The text is a std::string so that it can carry a NUL byte.
struct TextCase {
  const char* name;
  std::string text;
};

class ReadJson : public ::testing::TestWithParam<TextCase> {};

TEST_P(ReadJson, GivesWhatTheLibraryGives) { EXPECT_TRUE(reads_as_the_library(GetParam().text)); }

// nested(2) gives "[[1]]".
std::string nested(int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

INSTANTIATE_TEST_SUITE_P(
    Texts, ReadJson,
    ::testing::Values(
        TextCase{"chat_answer",
                 R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"{\"a\": [\"x\"]}"}}],)"
                 R"("usage":{"prompt_tokens":12,"completion_tokens":3}})"},
        TextCase{"spaces_everywhere", " \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" : { } , \"c\" : [ ] } \n"},
        TextCase{"escapes", R"(["\"\\\/\b\f\n\r\t", "\u0041\u00e9\u20ac", "\ud83d\ude00", "\u0000"])"},
        TextCase{"raw_utf8", "[\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\"]"},
        TextCase{"overlong_utf8", "[\"\xC0\x80\"]"},
        TextCase{"encoded_surrogate", "[\"\xED\xA0\x80\"]"},
        TextCase{"beyond_unicode", "[\"\xF4\x90\x80\x80\"]"},
        TextCase{"cut_utf8", "[\"\xE2\x82\"]"},
        TextCase{"lone_high_surrogate", R"(["\ud83d"])"},
        TextCase{"lone_low_surrogate", R"(["\ude00"])"},
        TextCase{"bad_escape", R"(["\x"])"},
        TextCase{"control_character", "[\"a\nb\"]"},
        TextCase{"numbers", "[0, -0, 1, -1, 1.5, -0.0, 1e2, 1E+2, -1e-2, 123456789012345678]"},
        TextCase{"integer_edges",
                 "[18446744073709551615, 18446744073709551616, 9223372036854775807, -9223372036854775808, "
                 "-9223372036854775809]"},
        TextCase{"double_beyond_range", "[1e400]"},
        TextCase{"double_below_range", "[1e-400, 4.9e-324]"},
        TextCase{"leading_zero", "[01]"},
        TextCase{"bare_point", "[1.]"},
        TextCase{"point_first", "[.5]"},
        TextCase{"lone_minus", "[-]"},
        TextCase{"repeated_name", R"({"a":1,"b":2,"a":{"c":3}})"},
        TextCase{"literals", "[true,false,null]"},
        TextCase{"wrong_literal", "[nul]"},
        TextCase{"byte_order_mark", "\xEF\xBB\xBF{\"a\":1}"},
        TextCase{"nul_after_value", std::string("{\"a\":1}\0junk", 12)},
        TextCase{"junk_after_value", "{\"a\":1} x"},
        TextCase{"two_values", "1 2"},
        TextCase{"empty", ""},
        TextCase{"only_space", "  "},
        TextCase{"unclosed_object", R"({"a":1)"},
        TextCase{"trailing_comma", "[1,]"},
        TextCase{"name_not_string", "{a:1}"},
        TextCase{"deeper_than_the_reader_goes", nested(600)},
        TextCase{"deep_within_reach", nested(500)}),
    [](const auto& info) { return std::string(info.param.name); });

// Random values: strings of any bytes (so some are not UTF-8), numbers of every kind, nesting.
class RandomValues {
 public:
  explicit RandomValues(unsigned seed) : engine_(seed) {}

  Json value(int depth) {
    // Cases 6 and 7 are the containers. From depth 4 on only 0 to 5 can be drawn, which ends the
    // recursion: value(0) nests at most four containers, at depths 0 to 3.
    switch (pick(depth > 3 ? 6 : 8)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: return static_cast<std::int64_t>(engine_());  // either sign
      case 3: return static_cast<std::uint64_t>(engine_()) << pick(40);
      // The exponent runs from -100 to 99, so magnitudes stay below 2^163 and no infinity, which
      // JSON cannot write, can arise.
      case 4: return std::ldexp(static_cast<double>(engine_()) - 2e9, static_cast<int>(pick(200)) - 100);
      case 5: return text();
      case 6: {
        Json items = Json::array();
        for (std::size_t n = pick(5); n > 0; --n) items.push_back(value(depth + 1));
        return items;
      }
      default: {
        Json members = Json::object();
        // Up to four draws, but perhaps fewer members: text() can repeat a name, the empty one for
        // instance, and the later value then replaces the earlier.
        for (std::size_t n = pick(5); n > 0; --n) members[text()] = value(depth + 1);
        return members;
      }
    }
  }

  // Joins 0 to 11 pieces. Only the pieces \xC3 and \xFF spoil the UTF-8: \xC3 lacks its second
  // byte, and no piece starts with one that could complete it.
  std::string text() {
    // Long plain runs too, so that a special byte falls at every place of an eight-byte word.
    static const std::vector<std::string> pieces = {"a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1F", "\x7F",
                                                    "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3", "\xFF",
                                                    "the quick brown fox", "0123456789abc"};
    std::string out;
    for (std::size_t n = pick(12); n > 0; --n) out += pieces[pick(pieces.size())];
    return out;
  }

  // Gives 0 to below - 1, as the distribution includes both bounds. below must be at least 1: 0
  // would wrap round to the largest size_t.
  std::size_t pick(std::size_t below) { return std::uniform_int_distribution<std::size_t>(0, below - 1)(engine_); }

 private:
  std::mt19937_64 engine_;
};

TEST(WriteJson, WritesTheLibrarysBytesOrRefusesAsItDoes) {
  RandomValues random(7);
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    const Json value = random.value(0);
    std::string expected, reference_message;
    try {
      expected = value.dump();
    } catch (const Json::exception& e) {
      reference_message = e.what();
    }
    // The text already there shows that append_json adds to out instead of replacing it, and that
    // a refusal leaves it as it was.
    std::string out = "kept";
    try {
      append_json(out, value);
      ASSERT_TRUE(reference_message.empty()) << "written where the library refuses: " << reference_message;
      ASSERT_EQ(out, "kept" + expected);
      // Were write_json alone to throw, the handler below would fail the test, since
      // reference_message is empty here.
      ASSERT_EQ(write_json(value), expected);
    } catch (const Json::exception& e) {
      ASSERT_EQ(e.what(), reference_message);
      ASSERT_EQ(out, "kept") << "a refused value left a part behind";
      ++refused;
    }
  }
  EXPECT_GT(refused, 0) << "the random values never held a string that is not UTF-8";
}

TEST(WriteJson, WritesNumbersAsTheLibraryDoes) {
  // 1.0 must keep its point to stay a double when read back, 5e-324 is the smallest double above
  // zero, and INT64_MIN cannot be negated within 64 signed bits to get at its digits.
  for (const Json& value : {Json(1.0), Json(-0.0), Json(0.1), Json(1e300), Json(5e-324), Json(std::int64_t{-1}),
                            Json(std::uint64_t{18446744073709551615u}), Json(std::int64_t{INT64_MIN})}) {
    EXPECT_EQ(write_json(value), value.dump());
  }
}

// The library's text of random values, and that text with one byte changed, dropped or added:
// read the same as the library reads them, whether they parse or not.
TEST(ReadJson, ReadsRandomAndDamagedTextsAsTheLibraryDoes) {
  RandomValues random(11);
  // JSON's punctuation, parts of numbers and literals, a control character, and two bytes that are
  // not UTF-8 alone.
  const std::string bytes = "{}[],:\"\\ 0-1.eE+tfn\x01\x80\xC3";
  int damaged_but_valid = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    try {
      text = random.value(0).dump();
    } catch (const Json::exception&) {
      continue;  // a string that is not UTF-8 has no text
    }
    ASSERT_TRUE(reads_as_the_library(text)) << text;
    // A dumped text has at least one byte, so pick never gets 0.
    const std::size_t at = random.pick(text.size());
    // A replacement may draw the byte already there and leave the text whole. An insertion goes
    // before the byte at `at`, never after the last one.
    switch (random.pick(3)) {
      case 0: text[at] = bytes[random.pick(bytes.size())]; break;
      case 1: text.erase(at, 1); break;
      default: text.insert(at, 1, bytes[random.pick(bytes.size())]);
    }
    ASSERT_TRUE(reads_as_the_library(text)) << text;
    (Json::parse(text, nullptr, false).is_discarded() ? refused : damaged_but_valid)++;
  }
  // Both outcomes must have come up, or damaged texts would have tested only the messages or only
  // the trees.
  EXPECT_GT(refused, 0);
  EXPECT_GT(damaged_but_valid, 0);
}

}  // namespace
}  // namespace npc
