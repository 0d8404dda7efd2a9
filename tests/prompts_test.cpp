/*
 * Pins the text that prompts are made of, byte for byte. literal_style writes a JSON value the way
 * Python's repr writes the matching object, written_form leaves texts and integers bare and gives
 * other values that same style, and render puts written values where a template has placeholders.
 * The cases follow this path from single values through containers to the two real templates, so a
 * change in quoting or number layout can show up in several groups at once. The tests share
 * constants and a helper, but no mutable state.
 */
#include "text/prompts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace npc {
namespace {

// Inserts the members in list order, which matters because the expected texts rely on Json keeping
// that order: place stays before hour, although sorting would swap them. A repeated key would keep
// its last value.
Json object_of(std::initializer_list<std::pair<std::string, Json>> members) {
  Json out = Json::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

// ---- Literal style -------------------------------------------------------------------------

struct LiteralCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique within its suite.
  const char* name;
  Json value;
  std::string expected;
};

class LiteralStyleTest : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(LiteralStyleTest, WritesPythonLiteral) {
  EXPECT_EQ(literal_style(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Strings, LiteralStyleTest,
    ::testing::Values(
        LiteralCase{"Plain", "neutral", "'neutral'"},
        LiteralCase{"Empty", "", "''"},
        LiteralCase{"ApostropheOnlyUsesDoubleQuotes", "The player's debt is unpaid.",
                    "\"The player's debt is unpaid.\""},
        LiteralCase{"DoubleQuoteOnlyStaysUnescaped", "say \"hi\"", "'say \"hi\"'"},
        LiteralCase{"BothQuotesEscapeApostrophe", "it's \"odd\"", "'it\\'s \"odd\"'"},
        LiteralCase{"TypographicApostropheKeepsDelimiter", "NPC\xe2\x80\x99s",
                    "'NPC\xe2\x80\x99s'"},
        LiteralCase{"Backslash", "a\\b", "'a\\\\b'"},
        LiteralCase{"NamedEscapes", "a\tb\nc\rd", "'a\\tb\\nc\\rd'"},
        LiteralCase{"OtherControlsAsX", std::string("\x00\x01\x1b\x0b\x0c\x08", 6),
                    "'\\x00\\x01\\x1b\\x0b\\x0c\\x08'"},
        LiteralCase{"Delete", "\x7f", "'\\x7f'"},
        LiteralCase{"NoBreakSpace", "a\xc2\xa0" "b", "'a\\xa0b'"},
        LiteralCase{"LatinLetterKept", "caf\xc3\xa9", "'caf\xc3\xa9'"},
        LiteralCase{"EmDashKept", "\xe2\x80\x94", "'\xe2\x80\x94'"},
        LiteralCase{"EmojiKept", "\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},
        LiteralCase{"C1ControlAsX", "\xc2\x85", "'\\x85'"},
        LiteralCase{"LineSeparatorAsU", "\xe2\x80\xa8", "'\\u2028'"},
        LiteralCase{"FormatCharAsU", "\xe2\x80\x8b", "'\\u200b'"},      // zero width space, Cf
        LiteralCase{"PrivateUseAsU", "\xee\x80\x80", "'\\ue000'"},      // Co
        LiteralCase{"UnassignedPlaneAsBigU", "\xf3\xb0\x80\x80", "'\\U000f0000'"},  // Co, plane 15
        LiteralCase{"IdeographicSpaceAsU", "\xe3\x80\x80", "'\\u3000'"},  // Zs
        LiteralCase{"InvalidUtf8BytesAsX", "a\xff\xc3", "'a\\xff\\xc3'"},
        LiteralCase{"EncodedSurrogateAsX", "\xed\xa0\x80", "'\\xed\\xa0\\x80'"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each nested text picks its own delimiter, so 'a' and "b's" stand side by side in one list. Keys
// follow the same quoting rule as values.
INSTANTIATE_TEST_SUITE_P(
    Containers, LiteralStyleTest,
    ::testing::Values(
        LiteralCase{"EmptyMapping", Json::object(), "{}"},
        LiteralCase{"EmptyList", Json::array(), "[]"},
        LiteralCase{"SpeechStyleMapping",
                    object_of({{"tone", "neutral"},
                               {"delivery", "even and steady"},
                               {"personality_overlay", "slightly formal"},
                               {"situational_modifier",
                                "a bit colder than usual after a recent betrayal"}}),
                    "{'tone': 'neutral', 'delivery': 'even and steady', 'personality_overlay': "
                    "'slightly formal', 'situational_modifier': 'a bit colder than usual after a "
                    "recent betrayal'}"},
        LiteralCase{"MemberOrderKept", object_of({{"place", "tavern"}, {"hour", 22}}),
                    "{'place': 'tavern', 'hour': 22}"},
        LiteralCase{"NestedMappingsAndLists",
                    object_of({{"facts", Json::array({"a", "b's"})},
                               {"inner", object_of({{"k", Json::array({Json::object(), -3})}})}}),
                    "{'facts': ['a', \"b's\"], 'inner': {'k': [{}, -3]}}"},
        LiteralCase{"KeysQuotedLikeValues", object_of({{"it's", 1}}), "{\"it's\": 1}"},
        LiteralCase{"TextInMappingEscapesLineFeed", object_of({{"s", "a\nb"}}), "{'s': 'a\\nb'}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Floats use the shortest digits that read back to the same double, and whole ones keep ".0" to
// stay distinct from integers. Fixed notation covers 0.0001 up to below 1e16; outside that the
// exponent has a sign and at least two digits, as in 1e-05. The binary case holds an apostrophe
// and no double quote, so its delimiter becomes the double quote.
INSTANTIATE_TEST_SUITE_P(
    Scalars, LiteralStyleTest,
    ::testing::Values(
        LiteralCase{"Integer", 22, "22"},
        LiteralCase{"NegativeInteger", -7, "-7"},
        LiteralCase{"Int64Min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        LiteralCase{"Uint64Max", std::numeric_limits<std::uint64_t>::max(),
                    "18446744073709551615"},
        LiteralCase{"Booleans", Json::array({true, false}), "[True, False]"},
        LiteralCase{"Null", nullptr, "None"},
        LiteralCase{"WholeFloat", 1.0, "1.0"},
        LiteralCase{"ShortestDigits", 0.1, "0.1"},
        LiteralCase{"Third", 1.0 / 3, "0.3333333333333333"},
        LiteralCase{"NegativeZero", -0.0, "-0.0"},
        LiteralCase{"FixedUpToSixteenDigits", 1e15, "1000000000000000.0"},
        LiteralCase{"ExponentFromSeventeenDigits", 1e16, "1e+16"},
        LiteralCase{"LongMantissaExponent", 12345678901234567.0, "1.2345678901234568e+16"},
        LiteralCase{"SmallFixed", 0.0001, "0.0001"},
        LiteralCase{"SmallExponent", 0.00001, "1e-05"},
        LiteralCase{"SmallMantissaExponent", -2.5e-7, "-2.5e-07"},
        LiteralCase{"ThreeDigitExponent", 1.5e300, "1.5e+300"},
        LiteralCase{"Denormal", 5e-324, "5e-324"},
        LiteralCase{"Fraction", 123.456, "123.456"},
        LiteralCase{"Infinity", -std::numeric_limits<double>::infinity(), "-inf"},
        LiteralCase{"Nan", std::numeric_limits<double>::quiet_NaN(), "nan"},
        LiteralCase{"Binary", Json::binary({'a', 0, 0xff, '\''}), "b\"a\\x00\\xff'\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Deep enough to overflow the stack of a recursive writer.
TEST(LiteralStyleDepth, DeepNestingIsWritten) {
  // Each level adds a mapping and a list, so the value ends up 400000 containers deep.
  constexpr int kDepth = 200000;
  Json value = "x";
  for (int i = 0; i < kDepth; ++i) {
    Json outer = Json::object();
    outer["k"] = Json::array();
    // Moving keeps the build linear; a copy here would duplicate the whole inner tree at each
    // level.
    outer["k"].push_back(std::move(value));
    value = std::move(outer);
  }
  // Built with flat loops, from the outside in. Two levels would give {'k': [{'k': ['x']}]}.
  std::string expected;
  for (int i = 0; i < kDepth; ++i) expected += "{'k': [";
  expected += "'x'";
  for (int i = 0; i < kDepth; ++i) expected += "]}";
  EXPECT_EQ(literal_style(value), expected);
}

// ---- Written form ---------------------------------------------------------------------------

TEST(WrittenForm, TextsAndIntegersBareEverythingElseLiteral) {
  struct Row {
    Json value;
    std::string expected;
  };
  // The no-break space shows the difference between the two styles: a text of its own keeps the
  // raw bytes, while the same character inside a mapping is written as \xa0.
  const std::vector<Row> rows = {
      {"it's {raw}\n\xc2\xa0", "it's {raw}\n\xc2\xa0"},  // a text is inserted as it is
      {-12, "-12"},
      {Json::object(), "{}"},
      {Json::array({"x"}), "['x']"},
      {object_of({{"s", "\xc2\xa0"}}), "{'s': '\\xa0'}"},
      {true, "True"},
      {nullptr, "None"},
      {2.5, "2.5"},
  };
  for (const Row& row : rows) EXPECT_EQ(written_form(row.value), row.expected) << row.value.dump();
}

// ---- Render ---------------------------------------------------------------------------------

TEST(Render, ReplacesPlaceholdersPerEntryInOrder) {
  // The second entry names y before x, so its result "21" follows the template and not the order
  // of the values. The integer 2 goes in as bare digits, and the value no placeholder asks for is
  // ignored.
  const MessageTemplate tmpl{{{"system", "A {x} and {y}."}, {"user", "{y}{x}"}}};
  const auto messages = render(tmpl, object_of({{"x", "1"}, {"y", 2}, {"unused", "z"}}));
  const std::vector<PromptMessage> expected = {{"system", "A 1 and 2."}, {"user", "21"}};
  EXPECT_EQ(messages, expected);
}

// The first entry has no placeholder and would render alone; the gap in the second still fails the
// whole call, so a caller gets no partial list.
TEST(Render, MissingValueFailsNamingThePlaceholder) {
  const MessageTemplate tmpl{{{"system", "ok"}, {"user", "Hello {player_name}"}}};
  try {
    render(tmpl, object_of({{"npc_name", "Bob"}}));
    // Reached only if render returns normally. FAIL records the failure and leaves the test at
    // once.
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("player_name"), std::string::npos) << e.what();
  }
  // An array supplies no named values, and the caller sees the same exception type as for a
  // missing name.
  EXPECT_THROW(render(tmpl, Json::array()), std::invalid_argument);
}

// A second pass over the result would replace the inserted {b}, throw on {missing} and halve the
// doubled brace. Player text and model answers may hold braces, so values must go in verbatim.
TEST(Render, InsertedTextIsNeverRescanned) {
  const MessageTemplate tmpl{{{"system", "{a}|{b}"}}};
  const auto messages = render(tmpl, object_of({{"a", "{b} {missing} {{"}, {"b", "{a}"}}));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].content, "{b} {missing} {{|{a}");
}

// In the last row the outer pairs each shrink to one brace and the inner {x} is filled, giving
// {v}. A single brace that does not enclose a plain name is ordinary text and raises no error.
TEST(Render, BracesOutsidePlaceholders) {
  struct Row {
    std::string text;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"{{x}}", "{x}"},        // doubled braces stand for one brace
      {"{ x }", "{ x }"},      // not a placeholder: copied
      {"{}", "{}"},
      {"a{x", "a{x"},
      {"x}", "x}"},
      {"{x-y}", "{x-y}"},
      {"{{{x}}}", "{v}"},
  };
  for (const Row& row : rows) {
    const auto messages = render(MessageTemplate{{{"user", row.text}}}, object_of({{"x", "v"}}));
    EXPECT_EQ(messages[0].content, row.expected) << row.text;
  }
}

// The dump is compared as text, so member order counts: sorted members would put content before
// role.
TEST(PromptMessageJson, RoleThenContent) {
  const std::vector<PromptMessage> messages = {{"system", "s"}, {"user", "u\n"}};
  EXPECT_EQ(to_json(messages).dump(),
            R"([{"role":"system","content":"s"},{"role":"user","content":"u\n"}])");
}

// ---- The two templates ----------------------------------------------------------------------

const std::string kMetadataSystem =
    "You are a JSON generator. You only respond with valid JSON structures. Do not include any "
    "text outside the JSON block. Extract metadata from the player message in JSON format "
    "ONLY.\n\n         {format_instructions}";

// The names in braces are the keys a caller has to supply. Lines after the first carry eight
// spaces of indent, which are part of the prompt.
const std::string kReactionUser =
    "Player Name: {player_name}\n\n"
    "        NPC Name: {npc_name}\n\n"
    "        Scene Context: {scene_context}\n\n"
    "        Memory Data: {memory_metadata}\n\n"
    "        Intonation Data: {intonation_metadata}\n\n"
    "        Current Player Message: {message}";

TEST(Templates, MetadataPromptExact) {
  const MessageTemplate& tmpl = metadata_prompt();
  ASSERT_EQ(tmpl.entries.size(), 2u);
  EXPECT_EQ(tmpl.entries[0].role, "system");
  EXPECT_EQ(tmpl.entries[0].text, kMetadataSystem);
  // 180 characters of instruction, two line feeds, nine spaces and the 21 of the placeholder make
  // 212. The numbers still catch a slip when the template and the constant above are edited alike.
  EXPECT_EQ(tmpl.entries[0].text.size(), 212u);
  EXPECT_EQ(tmpl.entries[0].text.find("\n\n"), 180u);
  EXPECT_EQ(tmpl.entries[1].role, "user");
  EXPECT_EQ(tmpl.entries[1].text, "Message: {message}");
}

TEST(Templates, ReactionPromptExact) {
  const MessageTemplate& tmpl = reaction_prompt();
  ASSERT_EQ(tmpl.entries.size(), 2u);
  EXPECT_EQ(tmpl.entries[0].role, "system");
  // The system text comes entirely from the caller; the template adds nothing around it.
  EXPECT_EQ(tmpl.entries[0].text, "{system_prompt}");
  EXPECT_EQ(tmpl.entries[1].role, "user");
  EXPECT_EQ(tmpl.entries[1].text, kReactionUser);
  // The five separators take ten characters each, two line feeds and eight spaces; the labels and
  // placeholders make up the other 177.
  EXPECT_EQ(tmpl.entries[1].text.size(), 227u);
}

TEST(Templates, MetadataPromptRendered) {
  // The value carries JSON braces and even its own placeholder, both of which must survive
  // unchanged.
  const std::string instructions = "Answer {\"a\": 1}\n{format_instructions}";
  const auto messages =
      render(metadata_prompt(), object_of({{"message", ""}, {"format_instructions", instructions}}));
  ASSERT_EQ(messages.size(), 2u);
  // 21 is the length of {format_instructions}, which ends the template, so the cut leaves the
  // fixed text before it.
  EXPECT_EQ(messages[0].content,
            kMetadataSystem.substr(0, kMetadataSystem.size() - 21) + instructions);
  EXPECT_EQ(messages[1].content, "Message: ");
}

TEST(Templates, ReactionPromptRendered) {
  Json values = Json::object();
  // No value named npc is supplied, so treating this text as a template would throw.
  values["system_prompt"] = "You are {npc}.";
  values["player_name"] = "p1";
  values["npc_name"] = "Bob";
  values["scene_context"] = object_of({{"place", "tavern"}, {"hour", 22}});
  values["memory_metadata"] = Json::object();
  // The same no-break space appears here and in the message: inside the mapping it is escaped, in
  // the message it stays raw. The apostrophe also switches this text to double quotes.
  values["intonation_metadata"] = object_of({{"tone", "it's \xc2\xa0"}});
  values["message"] = "Hi\nthere \xc2\xa0";
  const auto messages = render(reaction_prompt(), values);
  const std::vector<PromptMessage> expected = {
      {"system", "You are {npc}."},
      {"user",
       "Player Name: p1\n\n"
       "        NPC Name: Bob\n\n"
       "        Scene Context: {'place': 'tavern', 'hour': 22}\n\n"
       "        Memory Data: {}\n\n"
       "        Intonation Data: {'tone': \"it's \\xa0\"}\n\n"
       "        Current Player Message: Hi\nthere \xc2\xa0"}};
  EXPECT_EQ(messages, expected);
}

}  // namespace
}  // namespace npc
