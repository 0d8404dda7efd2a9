/*
 * Pins down what follows from a record definition: the ordered field list, the parser that turns a
 * model's answer into a mapping or throws ParseFailure, and the format instructions with their
 * JSON Schema. Tables drive the first two groups, with one parse test body shared by the cases of
 * three records. The instruction tests cut the JSON Schema out of the text through schema_part and
 * hold it against the same record's fields. Field order is part of the contract in all three
 * groups, so reordering a definition means changing the expectations too.
 */
#include "text/schemas.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace npc {
namespace {

// ---- Record definitions -------------------------------------------------------------------

struct FieldRow {
  // Compared by address with the pointers taken at the start of the test to choose a counter, so a
  // row has to use one of those three pointers.
  const RecordSchema* schema;
  std::string name;
  FieldKind kind;
  // Stays 0 for text and integer fields; the two list fields below need 1.
  std::size_t min_items;
  // Compared byte for byte, because the same text goes into the format instructions.
  std::string description;
};

// Walks the rows in order and matches each with the next unread field of its own schema. A new
// field needs both a row here and a higher count in expected_fields.
TEST(RecordDefinitions, FieldsInOrderWithExactDescriptions) {
  const RecordSchema* vm = &VectorMetadataSchema();
  const RecordSchema* mi = &MemoryInsightsSchema();
  const RecordSchema* ss = &SpeechStyleSchema();
  // ’ is E2 80 99 (U+2019) and — is E2 80 94 (U+2014), spelled out as bytes on purpose.
  const std::vector<FieldRow> rows = {
      {vm, "emotion", FieldKind::Text, 0,
       "The emotion in the message (e.g. happy, sad, angry, curious)"},
      {vm, "importance", FieldKind::Integer, 0,
       "The importance of the message from 1 (low) to 5 (high)"},
      {vm, "type", FieldKind::Text, 0,
       "Type of message (e.g. question, request, statement, compliment)"},
      {vm, "tags", FieldKind::Text, 0,
       "Tags for the message (e.g. 'quest', 'combat', 'exploration', etc.)"},
      {mi, "summary", FieldKind::Text, 0,
       "A 2-3 sentence thematic summary of all of the provided memories, focusing on recurring "
       "themes and relevant prior information."},
      {mi, "facts", FieldKind::TextList, 1,
       "Concrete, objective facts\xe2\x80\x94**one or more per memory**\xe2\x80\x94"
       "extracted from the provided memories. If you\xe2\x80\x99re given N memories, return N or "
       "more facts."},
      {mi, "interpretations", FieldKind::TextList, 1,
       "Interpretations\xe2\x80\x94**oneor more per memory**\xe2\x80\x94"
       "describing how each memory affects the NPC\xe2\x80\x99s feelings or perspective in the "
       "current context. If you\xe2\x80\x99re given N memories, return N or more "
       "interpretations."},
      {ss, "tone", FieldKind::Text, 0,
       "The overall emotional tone of the NPC\xe2\x80\x99s response. Examples: 'neutral', "
       "'friendly', 'annoyed', 'curious', 'sad'. Default to 'neutral' unless strong emotional "
       "cues are present in the memories or message."},
      {ss, "delivery", FieldKind::Text, 0,
       "How the NPC should speak: pacing, energy, inflection, and rhythm. Avoid exaggerated or "
       "overly animated styles unless clearly justified. Examples: 'even and steady', 'measured "
       "with brief pauses', or 'guarded and quiet'. Default to a calm, neutral delivery if tone "
       "is unclear."},
      {ss, "personality_overlay", FieldKind::Text, 0,
       "Describe subtle influences of the NPC\xe2\x80\x99s personality on how they speak. Avoid "
       "cartoonish traits. Use realistic cues like: 'tends to be reserved', 'often sounds "
       "skeptical', 'slightly formal', or 'dry humor when relaxed'. Assume low expressiveness "
       "unless the memory suggests otherwise."},
      {ss, "situational_modifier", FieldKind::Text, 0,
       "How recent memories or the player\xe2\x80\x99s message shift the NPC\xe2\x80\x99s usual "
       "tone. For example: 'a bit colder than usual after a recent betrayal', or 'slightly more "
       "hopeful after receiving thanks'. Keep modifiers subtle unless there\xe2\x80\x99s a strong "
       "reason to escalate."},
  };
  EXPECT_EQ(vm->record.name, "VectorMetadata");
  EXPECT_EQ(mi->record.name, "MemoryInsights");
  EXPECT_EQ(ss->record.name, "NPCSpeechStyle");
  // In the same order as schemas below: 4 + 3 + 4 = 11, the number of rows above.
  std::size_t expected_fields[3] = {4, 3, 4};
  const RecordSchema* schemas[3] = {vm, mi, ss};
  // The rows alone can't notice a field appended to the end of a record; this count does.
  for (int s = 0; s < 3; ++s) EXPECT_EQ(schemas[s]->record.fields.size(), expected_fields[s]);

  // Position of the next unread field, one counter per schema. The fifth row is the first for mi,
  // so it reads field 0 there although four rows have already gone by.
  std::size_t index[3] = {0, 0, 0};
  for (const FieldRow& row : rows) {
    const int s = row.schema == vm ? 0 : row.schema == mi ? 1 : 2;
    // Stops the test before the subscript below could run past the end, when a record has fewer
    // fields than rows.
    ASSERT_LT(index[s], row.schema->record.fields.size()) << row.name;
    const FieldDef& field = row.schema->record.fields[index[s]++];
    EXPECT_EQ(field.name, row.name);
    EXPECT_EQ(field.kind, row.kind) << row.name;
    EXPECT_EQ(field.min_items, row.min_items) << row.name;
    EXPECT_EQ(field.description, row.description) << row.name;
  }
}

// ---- Parse ----------------------------------------------------------------------------------

struct ParseCase {
  // Becomes the suffix of the test name, so it must be unique within its instantiation and hold
  // only letters, digits or underscores.
  const char* name;
  // The accessor itself rather than its result: building a case doesn't call it, the test body
  // does.
  const RecordSchema& (*schema)();
  // An absent answer differs from an empty one: nullopt fails with "no answer", while "" fails
  // with "not valid JSON".
  std::optional<std::string> answer;
  // On success: the expected mapping as compact JSON (member order matters). On failure: "!"
  // followed by the failure text, or a part of it.
  std::string expected;
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

// The leading "!" can't clash with a success case, since a parsed record dumps as an object and so
// begins with "{".
TEST_P(ParseTest, ParsesOrFails) {
  const ParseCase& c = GetParam();
  const RecordParser& parser = c.schema().parser;
  if (c.expected.starts_with("!")) {
    // Only ParseFailure counts as the expected failure. Another exception type isn't caught here
    // and makes the test fail.
    try {
      const Json got = parser.parse(c.answer);
      FAIL() << "parsed as " << got.dump();
    } catch (const ParseFailure& e) {
      // Drops the "!" and searches for the rest anywhere in the message, so "!not valid JSON"
      // holds whatever detail the parser adds around it.
      EXPECT_NE(std::string(e.what()).find(c.expected.substr(1)), std::string::npos)
          << "failure text: " << e.what();
    }
  } else {
    // Comparing the dumped text rather than Json values makes member order count, and keeps 3
    // distinct from 3.0.
    EXPECT_EQ(parser.parse(c.answer).dump(), c.expected);
  }
}

// Serves as both input and expected output, so it must stay compact and in declaration order.
const std::string kMeta = R"({"emotion":"happy","importance":3,"type":"question","tags":"quest"})";

// Importance is checked for type, not range: 9, 0 and -4 pass, while "3", 3.0 and true fail.
// 99999999999999999999 is above the 64-bit limit of 18446744073709551615, so it is read as a
// floating-point number and fails on type; 1e400 is too large even for a double and fails as JSON.
// A closed fence is stripped when its tag is json in either case or absent; a js tag, a missing
// end or text around the object is not forgiven. An object nested one level down isn't searched
// for, so its fields count as missing.
INSTANTIATE_TEST_SUITE_P(
    VectorMetadata, ParseTest,
    ::testing::Values(
        ParseCase{"Valid", VectorMetadataSchema, kMeta, kMeta},
        ParseCase{"ExtraMemberDroppedAndDeclarationOrder", VectorMetadataSchema,
                  R"({"confidence":0.9,"tags":"t","type":"x","importance":2,"emotion":"e"})",
                  R"({"emotion":"e","importance":2,"type":"x","tags":"t"})"},
        ParseCase{"ImportanceOutOfRangeKept", VectorMetadataSchema,
                  R"({"emotion":"","importance":9,"type":"","tags":""})",
                  R"({"emotion":"","importance":9,"type":"","tags":""})"},
        ParseCase{"ImportanceZero", VectorMetadataSchema,
                  R"({"emotion":"a","importance":0,"type":"b","tags":"c"})",
                  R"({"emotion":"a","importance":0,"type":"b","tags":"c"})"},
        ParseCase{"ImportanceNegative", VectorMetadataSchema,
                  R"({"emotion":"a","importance":-4,"type":"b","tags":"c"})",
                  R"({"emotion":"a","importance":-4,"type":"b","tags":"c"})"},
        ParseCase{"ImportanceWord", VectorMetadataSchema,
                  R"({"emotion":"a","importance":"high","type":"b","tags":"c"})",
                  R"(!field "importance": expected an integer, got a string)"},
        ParseCase{"ImportanceNumericText", VectorMetadataSchema,
                  R"({"emotion":"a","importance":"3","type":"b","tags":"c"})",
                  R"(!field "importance": expected an integer, got a string)"},
        ParseCase{"ImportanceWholeFloat", VectorMetadataSchema,
                  R"({"emotion":"a","importance":3.0,"type":"b","tags":"c"})",
                  R"(!field "importance": expected an integer, got a floating-point number (3.0))"},
        ParseCase{"ImportanceBeyond64Bits", VectorMetadataSchema,
                  R"({"emotion":"a","importance":99999999999999999999,"type":"b","tags":"c"})",
                  R"(!field "importance": expected an integer, got a floating-point number)"},
        ParseCase{"ImportanceBoolean", VectorMetadataSchema,
                  R"({"emotion":"a","importance":true,"type":"b","tags":"c"})",
                  R"(!field "importance": expected an integer, got true)"},
        ParseCase{"NullTextField", VectorMetadataSchema,
                  R"({"emotion":null,"importance":1,"type":"b","tags":"c"})",
                  R"(!field "emotion": expected a string, got null)"},
        ParseCase{"NumberForText", VectorMetadataSchema,
                  R"({"emotion":"a","importance":1,"type":5,"tags":"c"})",
                  R"(!field "type": expected a string, got an integer)"},
        ParseCase{"TagsAsArray", VectorMetadataSchema,
                  R"({"emotion":"a","importance":1,"type":"b","tags":["quest"]})",
                  R"(!field "tags": expected a string, got an array)"},
        ParseCase{"EmptyObject", VectorMetadataSchema, "{}", R"(!field "emotion": missing)"},
        ParseCase{"OneFieldMissing", VectorMetadataSchema,
                  R"({"emotion":"a","type":"b","tags":"c"})", R"(!field "importance": missing)"},
        ParseCase{"ObjectOneLevelDown", VectorMetadataSchema, R"({"metadata":)" + kMeta + "}",
                  R"(!field "emotion": missing)"},
        ParseCase{"ArrayHoldingObject", VectorMetadataSchema, "[" + kMeta + "]",
                  "!expected a JSON object, got an array"},
        ParseCase{"TopLevelNull", VectorMetadataSchema, "null",
                  "!expected a JSON object, got null"},
        ParseCase{"TopLevelString", VectorMetadataSchema, "\"x\"",
                  "!expected a JSON object, got a string"},
        ParseCase{"Absent", VectorMetadataSchema, std::nullopt, "!no answer"},
        ParseCase{"EmptyText", VectorMetadataSchema, "", "!not valid JSON"},
        ParseCase{"NotJson", VectorMetadataSchema, "I am happy", "!not valid JSON"},
        ParseCase{"NumberOverflow", VectorMetadataSchema,
                  R"({"emotion":"a","importance":1e400,"type":"b","tags":"c"})",
                  "!not valid JSON"},
        ParseCase{"Unfinished", VectorMetadataSchema, R"({"emotion":"a","importance":)",
                  "!not valid JSON"},
        ParseCase{"SurroundingWhitespace", VectorMetadataSchema, " \n\t" + kMeta + "\r\n ", kMeta},
        ParseCase{"JsonFence", VectorMetadataSchema, "\n```json\n" + kMeta + "\n```\n", kMeta},
        ParseCase{"UpperCaseTagFence", VectorMetadataSchema, "```JSON " + kMeta + "```", kMeta},
        ParseCase{"BareFence", VectorMetadataSchema, "```\n" + kMeta + "\n```", kMeta},
        ParseCase{"UnclosedFence", VectorMetadataSchema, "```json\n" + kMeta, "!not valid JSON"},
        ParseCase{"OtherFenceTag", VectorMetadataSchema, "```js\n" + kMeta + "\n```",
                  "!not valid JSON"},
        ParseCase{"TextBeforeObject", VectorMetadataSchema, "Here it is: " + kMeta,
                  "!not valid JSON"},
        ParseCase{"TextAfterObject", VectorMetadataSchema, kMeta + " Hope this helps",
                  "!not valid JSON"}),
    [](const auto& info) { return std::string(info.param.name); });

// A list needs at least one item, but the items may be empty strings. Item numbers in messages
// count from 0, so ["f",2] is reported as item 1. The last case has three problems, yet the
// message names summary, because fields are checked in declaration order and not in the order of
// the answer.
INSTANTIATE_TEST_SUITE_P(
    MemoryInsights, ParseTest,
    ::testing::Values(
        ParseCase{"OneItemEach", MemoryInsightsSchema,
                  R"({"interpretations":["i"],"facts":["f"],"summary":"s"})",
                  R"({"summary":"s","facts":["f"],"interpretations":["i"]})"},
        ParseCase{"ManyItemsKeptInOrder", MemoryInsightsSchema,
                  R"({"summary":"","facts":["b","a","c"],"interpretations":["x","",""]})",
                  R"({"summary":"","facts":["b","a","c"],"interpretations":["x","",""]})"},
        ParseCase{"EmptyFacts", MemoryInsightsSchema,
                  R"({"summary":"s","facts":[],"interpretations":["i"]})",
                  R"(!field "facts": expected at least 1 item, got 0)"},
        ParseCase{"EmptyInterpretations", MemoryInsightsSchema,
                  R"({"summary":"s","facts":["f"],"interpretations":[]})",
                  R"(!field "interpretations": expected at least 1 item, got 0)"},
        ParseCase{"NonStringItem", MemoryInsightsSchema,
                  R"({"summary":"s","facts":["f",2],"interpretations":["i"]})",
                  R"(!field "facts": expected an array of strings, but item 1 is an integer)"},
        ParseCase{"NullItem", MemoryInsightsSchema,
                  R"({"summary":"s","facts":["f"],"interpretations":[null]})",
                  R"(!field "interpretations": expected an array of strings, but item 0 is null)"},
        ParseCase{"TextForList", MemoryInsightsSchema,
                  R"({"summary":"s","facts":"f","interpretations":["i"]})",
                  R"(!field "facts": expected an array of strings, got a string)"},
        ParseCase{"FirstProblemInDeclarationOrder", MemoryInsightsSchema,
                  R"({"facts":[],"interpretations":3})", R"(!field "summary": missing)"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    SpeechStyle, ParseTest,
    ::testing::Values(
        ParseCase{"EmptyTextsPass", SpeechStyleSchema,
                  R"({"tone":"","delivery":"","personality_overlay":"","situational_modifier":""})",
                  R"({"tone":"","delivery":"","personality_overlay":"","situational_modifier":""})"},
        ParseCase{"NonAsciiKept", SpeechStyleSchema,
                  "{\"tone\":\"\\u00e9\",\"delivery\":\"d\xe2\x80\x99\",\"personality_overlay\":"
                  "\"p\",\"situational_modifier\":\"s\"}",
                  "{\"tone\":\"\xc3\xa9\",\"delivery\":\"d\xe2\x80\x99\",\"personality_overlay\":"
                  "\"p\",\"situational_modifier\":\"s\"}"},
        ParseCase{"NullField", SpeechStyleSchema,
                  R"({"tone":"t","delivery":"d","personality_overlay":null,"situational_modifier":"s"})",
                  R"(!field "personality_overlay": expected a string, got null)"},
        ParseCase{"InvalidUtf8InAnswer", SpeechStyleSchema, "{\"tone\":\"\xff\"}",
                  "!not valid JSON"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Format instructions --------------------------------------------------------------------

// The text is an instruction sentence, a blank line, then the record's JSON Schema.
Json schema_part(const std::string& instructions) {
  // Takes the first blank line, so the instruction sentence itself must not contain one.
  const std::size_t blank = instructions.find("\n\n");
  // An EXPECT because the ASSERT macros return without a value and so work only in void functions.
  EXPECT_NE(blank, std::string::npos);
  // Skips both newlines. The parse accepts nothing after the JSON value, so the schema has to be
  // the last thing in the text.
  return Json::parse(instructions.substr(blank + 2));
}

// Holds each schema's properties against the definition's fields position by position, so the
// expectations come from the definition and needn't change when a description is reworded.
TEST(FormatInstructions, DescribeEveryFieldInOrder) {
  for (const RecordSchema* schema :
       {&VectorMetadataSchema(), &MemoryInsightsSchema(), &SpeechStyleSchema()}) {
    const std::string& text = schema->format_instructions;
    // Adds the record's name to failure messages, which would otherwise look the same for all
    // three passes.
    SCOPED_TRACE(schema->record.name);
    EXPECT_TRUE(text.starts_with("Answer with exactly one JSON object")) << text;
    const Json json_schema = schema_part(text);
    EXPECT_EQ(json_schema["type"], "object");
    // The model is told to send no extra members, although the parser merely drops them if they
    // come.
    EXPECT_EQ(json_schema["additionalProperties"], false);
    const Json& properties = json_schema["properties"];
    // Guards the fields[i++] below, which would run past the end if there were more properties
    // than fields.
    ASSERT_EQ(properties.size(), schema->record.fields.size());
    // Rebuilt from the definition during the walk. JSON arrays compare in order, so "required"
    // must name every field in declaration order.
    Json required = Json::array();
    std::size_t i = 0;
    // Works only while Json keeps members in the order written. Sorted by name, VectorMetadata
    // would give tags as its third property where the definition has type.
    for (const auto& [name, property] : properties.items()) {
      const FieldDef& field = schema->record.fields[i++];
      EXPECT_EQ(name, field.name);
      EXPECT_EQ(property["description"], field.description);
      // There is no default, so a kind added later needs its own case or its JSON type goes
      // unchecked.
      switch (field.kind) {
        case FieldKind::Text:
          EXPECT_EQ(property["type"], "string");
          EXPECT_FALSE(property.contains("minItems"));
          break;
        case FieldKind::Integer:
          EXPECT_EQ(property["type"], "integer");
          break;
        case FieldKind::TextList:
          EXPECT_EQ(property["type"], "array");
          EXPECT_EQ(property["items"]["type"], "string");
          // Both list fields of these records have a minimum of 1; a different minimum would need
          // field.min_items here.
          EXPECT_EQ(property["minItems"], 1);
          break;
      }
      required.push_back(field.name);
    }
    EXPECT_EQ(json_schema["required"], required);
    // Non-ASCII characters of the descriptions travel as UTF-8, not as \u escapes.
    EXPECT_EQ(text.find("\\u"), std::string::npos);
  }
  // Finds the dash as its raw UTF-8 bytes, which shows that such characters are really present and
  // not just unescaped.
  EXPECT_NE(MemoryInsightsSchema().format_instructions.find("\xe2\x80\x94**oneor more"),
            std::string::npos);
}

// Generating the text again from the record alone must give the stored text exactly, so nothing
// can be added by hand for a single schema.
TEST(FormatInstructions, DerivedFromTheDefinitionAlone) {
  for (const RecordSchema* schema :
       {&VectorMetadataSchema(), &MemoryInsightsSchema(), &SpeechStyleSchema()}) {
    EXPECT_EQ(make_format_instructions(schema->record), schema->format_instructions);
  }
  // A generator that ignored its argument would pass the loop above; two records with different
  // texts rule that out.
  EXPECT_NE(VectorMetadataSchema().format_instructions,
            SpeechStyleSchema().format_instructions);
}

// A minimum of 0 leaves the key out altogether rather than writing "minItems": 0.
TEST(FormatInstructions, ListWithoutMinimumHasNoMinItems) {
  // The description comes before the minimum here, the reverse of FieldRow.
  const RecordDef def{"R", {{"xs", FieldKind::TextList, "d", 0}}};
  const Json json_schema = schema_part(make_format_instructions(def));
  EXPECT_FALSE(json_schema["properties"]["xs"].contains("minItems"));
}

// The RecordDef passed in is a temporary that is gone once the constructor's statement ends, so a
// parser still referring to it would read a dead object.
TEST(RecordSchemaParser, UsesItsOwnRecord) {
  // A schema built from a local definition parses against the copy it holds.
  const RecordSchema schema(RecordDef{"R", {{"n", FieldKind::Integer, "a number"}}});
  // Only n is declared, so x is dropped and -2 is kept.
  EXPECT_EQ(schema.parser.parse(std::string(R"({"x":1,"n":-2})")).dump(), R"({"n":-2})");
  // The declared kind is enforced too: "2" is a string and isn't converted.
  EXPECT_THROW(schema.parser.parse(std::string(R"({"n":"2"})")), ParseFailure);
}

}  // namespace
}  // namespace npc
