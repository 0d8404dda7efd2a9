/*
 * Turns a model's raw answer into a checked JSON record, and builds the text that tells the model
 * what shape to answer in. Both directions read the same field definitions, so what is asked for
 * and what is accepted change together. Parsing strips whitespace and a code fence, reads the
 * JSON, then checks and moves out one field at a time; the first problem ends it with a
 * ParseFailure. The definitions sit in one lazily built static object, which the accessors at the
 * end hand out by reference.
 */
#include "text/schemas.hpp"

#include <string_view>
#include <utility>

#include "text/json_text.hpp"

namespace npc {
namespace {

constexpr std::string_view kWhitespace = " \t\n\r";

// Returns a view into the caller's characters, so those must outlive the result. For " ab " the
// first kept index is 1 and the last is 2, giving length 2.
std::string_view trim(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(kWhitespace);
  // Text that is empty or all whitespace ends here; substr with npos as its start would throw
  // std::out_of_range.
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(kWhitespace);
  return text.substr(begin, end - begin + 1);
}

bool starts_with_json_tag(std::string_view text) {
  if (text.size() < 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    // Setting bit 0x20 turns an ASCII capital into its small letter ('J' 0x4A becomes 'j' 0x6A),
    // so "JSON" and "Json" match too.
    const char c = static_cast<char>(text[i] | 0x20);  // ASCII case folding
    if (c != "json"[i]) return false;
  }
  return true;
}

// The answer without surrounding whitespace and, when it is wrapped in a Markdown code fence
// ("```" or "```json" ... "```"), without the fence.
std::string_view strip_fence(std::string_view answer) {
  std::string_view text = trim(answer);
  constexpr std::string_view kFence = "```";
  // The length test keeps the two fences from overlapping: "`````" both starts and ends with a
  // fence, but 5 - 6 would wrap around in the unsigned subtraction below.
  if (text.size() < 2 * kFence.size() || !text.starts_with(kFence) || !text.ends_with(kFence)) {
    return text;
  }
  text = text.substr(kFence.size(), text.size() - 2 * kFence.size());
  // The line break that usually follows the tag may stay, since JSON allows whitespace around a
  // value. Any other language tag also stays, and makes the text fail as JSON.
  if (starts_with_json_tag(text)) text.remove_prefix(4);
  return text;
}

const char* kind_expected(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text: return "a string";
    case FieldKind::Integer: return "an integer";
    case FieldKind::TextList: return "an array of strings";
  }
  return "?";
}

// Names a value for the "got ..." half of a failure message. Booleans and fractional numbers show
// their value, while strings, arrays and objects give only their kind, so long answers are not
// copied into the message.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a floating-point number (" + value.dump() + ")";
    case Json::value_t::null: return "null";
    case Json::value_t::binary: return "binary data";
    case Json::value_t::discarded: return "nothing";
  }
  return "?";
}

// Every field failure goes through here, which gives messages one form, such as: field "tags":
// missing. Being noreturn, it lets callers carry on as if their check had passed.
[[noreturn]] void fail_field(const FieldDef& field, const std::string& what) {
  throw ParseFailure("field \"" + field.name + "\": " + what);
}

void check_kind(const FieldDef& field, const Json& value) {
  const std::string expected = kind_expected(field.kind);
  switch (field.kind) {
    case FieldKind::Text:
      if (!value.is_string()) fail_field(field, "expected " + expected + ", got " + describe(value));
      return;
    case FieldKind::Integer:
      // True for both signed and unsigned integers. The test is on how the number was read, not on
      // its value: 3.0 is stored as floating-point and is refused although it is whole.
      if (!value.is_number_integer()) {
        fail_field(field, "expected " + expected + ", got " + describe(value));
      }
      return;
    case FieldKind::TextList: {
      if (!value.is_array()) fail_field(field, "expected " + expected + ", got " + describe(value));
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (!value[i].is_string()) {
          fail_field(field, "expected " + expected + ", but item " + std::to_string(i) + " is " +
                                describe(value[i]));
        }
      }
      // Checked after the items, so a list that is both too short and holds a non-string is
      // reported for the item. An empty list with a minimum of 1 gives "expected at least 1 item,
      // got 0".
      if (value.size() < field.min_items) {
        fail_field(field, "expected at least " + std::to_string(field.min_items) +
                              (field.min_items == 1 ? " item" : " items") + ", got " +
                              std::to_string(value.size()));
      }
      return;
    }
  }
}

// These are JSON Schema type names, sent to the model; the wording of kind_expected goes into
// failure messages instead.
const char* schema_type(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text: return "string";
    case FieldKind::Integer: return "integer";
    case FieldKind::TextList: return "array";
  }
  return "?";
}

// The sentence that explains the schema's type names, naming only the kinds the record uses.
std::string kinds_sentence(const RecordDef& def) {
  bool text = false, integer = false, list = false;
  for (const FieldDef& field : def.fields) {
    text |= field.kind == FieldKind::Text;
    integer |= field.kind == FieldKind::Integer;
    list |= field.kind == FieldKind::TextList;
  }
  std::vector<std::string> parts;
  if (text) parts.push_back("\"string\" is a text");
  if (integer) parts.push_back("\"integer\" is a whole number");
  if (list) {
    parts.push_back("\"array\" is a list of texts, with at least \"minItems\" items where given");
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The last part is joined by " and ", earlier ones by ", ": three parts give "a, b and c", two
    // give "a and b".
    if (i > 0) out += (i + 1 == parts.size()) ? " and " : ", ";
    out += parts[i];
  }
  // The leading space separates this from the sentence before it; a record without fields adds
  // nothing.
  return out.empty() ? out : " Here " + out + ".";
}

// Each description below is copied word for word into the schema the model reads, so editing one
// changes the prompt. A field that gives no minimum gets 0.
struct Bundles {
  RecordSchema vector_metadata{RecordDef{
      "VectorMetadata",
      {
          {"emotion", FieldKind::Text,
           "The emotion in the message (e.g. happy, sad, angry, curious)"},
          {"importance", FieldKind::Integer,
           "The importance of the message from 1 (low) to 5 (high)"},
          {"type", FieldKind::Text,
           "Type of message (e.g. question, request, statement, compliment)"},
          {"tags", FieldKind::Text,
           "Tags for the message (e.g. 'quest', 'combat', 'exploration', etc.)"},
      }}};
  RecordSchema memory_insights{RecordDef{
      "MemoryInsights",
      {
          {"summary", FieldKind::Text,
           "A 2-3 sentence thematic summary of all of the provided memories, focusing on "
           "recurring themes and relevant prior information."},
          {"facts", FieldKind::TextList,
           "Concrete, objective facts\u2014**one or more per memory**\u2014extracted from the "
           "provided memories. If you\u2019re given N memories, return N or more facts.",
           1},
          {"interpretations", FieldKind::TextList,
           "Interpretations\u2014**oneor more per memory**\u2014describing how each memory "
           "affects the NPC\u2019s feelings or perspective in the current context. If you\u2019re "
           "given N memories, return N or more interpretations.",
           1},
      }}};
  RecordSchema speech_style{RecordDef{
      "NPCSpeechStyle",
      {
          {"tone", FieldKind::Text,
           "The overall emotional tone of the NPC\u2019s response. Examples: 'neutral', "
           "'friendly', 'annoyed', 'curious', 'sad'. Default to 'neutral' unless strong "
           "emotional cues are present in the memories or message."},
          {"delivery", FieldKind::Text,
           "How the NPC should speak: pacing, energy, inflection, and rhythm. Avoid exaggerated "
           "or overly animated styles unless clearly justified. Examples: 'even and steady', "
           "'measured with brief pauses', or 'guarded and quiet'. Default to a calm, neutral "
           "delivery if tone is unclear."},
          {"personality_overlay", FieldKind::Text,
           "Describe subtle influences of the NPC\u2019s personality on how they speak. Avoid "
           "cartoonish traits. Use realistic cues like: 'tends to be reserved', 'often sounds "
           "skeptical', 'slightly formal', or 'dry humor when relaxed'. Assume low "
           "expressiveness unless the memory suggests otherwise."},
          {"situational_modifier", FieldKind::Text,
           "How recent memories or the player\u2019s message shift the NPC\u2019s usual tone. For "
           "example: 'a bit colder than usual after a recent betrayal', or 'slightly more "
           "hopeful after receiving thanks'. Keep modifiers subtle unless there\u2019s a strong "
           "reason to escalate."},
      }}};
};

// Members are constructed in declaration order, so the three bundles are built in the order
// VectorMetadata, MemoryInsights, NPCSpeechStyle, all on the first call.
const Bundles& bundles() {
  // The language runs this initialiser once even when several threads arrive together; the others
  // wait until it is done.
  static const Bundles all;
  return all;
}

}  // namespace

RecordParser::RecordParser(const RecordDef* def) : def_(def) {}

Json RecordParser::parse(const std::optional<std::string>& answer) const {
  if (!answer.has_value()) throw ParseFailure("no answer: the model returned no content");
  const std::string_view text = strip_fence(*answer);
  Json value;
  try {
    value = read_json(text);
  } catch (const Json::exception& e) {  // syntax errors, and numbers too large for a double
    std::string_view detail = e.what();
    // The library's messages open with a bracketed identifier, as in
    // "[json.exception.parse_error.101] parse error ..."; only what follows the first "] " is
    // kept.
    if (const std::size_t close = detail.find("] "); close != std::string_view::npos) {
      detail.remove_prefix(close + 2);
    }
    throw ParseFailure("the answer is not valid JSON: " + std::string(detail));
  }
  if (!value.is_object()) {
    throw ParseFailure("expected a JSON object, got " + describe(value));
  }
  Json record = Json::object();
  for (const FieldDef& field : def_->fields) {
    const auto found = value.find(field.name);
    if (found == value.end()) fail_field(field, "missing");
    check_kind(field, *found);
    // Moving avoids a copy, as the parsed tree is dropped on return. It also empties the member in
    // that tree, so field names within a record must be distinct.
    record[field.name] = std::move(*found);
  }
  return record;
}

std::string make_format_instructions(const RecordDef& def) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const FieldDef& field : def.fields) {
    Json property = Json::object();
    property["type"] = schema_type(field.kind);
    if (field.kind == FieldKind::TextList) {
      Json items = Json::object();
      items["type"] = "string";
      property["items"] = std::move(items);
      // A minimum of 0 demands nothing, so it is left out of the schema.
      if (field.min_items > 0) property["minItems"] = field.min_items;
    }
    property["description"] = field.description;
    properties[field.name] = std::move(property);
    required.push_back(field.name);
  }
  Json schema = Json::object();
  schema["title"] = def.name;
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  schema["additionalProperties"] = false;
  return "Answer with exactly one JSON object, and nothing else, that conforms to the JSON "
         "Schema below: one member per property, named as the property, holding a value of the "
         "property's type." +
         kinds_sentence(def) + " Every property is required.\n\n" + schema.dump(2);
}

RecordSchema::RecordSchema(RecordDef def)
    : record(std::move(def)), parser(&record), format_instructions(make_format_instructions(record)) {}

// The three accessors return parts of one static object, so a reference stays valid between calls
// and repeated calls give the same address.
const RecordSchema& VectorMetadataSchema() { return bundles().vector_metadata; }
const RecordSchema& MemoryInsightsSchema() { return bundles().memory_insights; }
const RecordSchema& SpeechStyleSchema() { return bundles().speech_style; }

}  // namespace npc
