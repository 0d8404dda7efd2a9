#pragma once
// The three structured records that the service asks a model for, the parser that turns a
// model answer into a record's mapping, and the format instructions that describe a record.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "text/json.hpp"

namespace npc {

// What a field holds: a JSON string, a JSON integer, or a JSON array of strings.
enum class FieldKind { Text, Integer, TextList };

// One field of a record. Every field is required; `min_items` applies to TextList only.
struct FieldDef {
  std::string name;
  FieldKind kind;
  std::string description;
  std::size_t min_items = 0;
};

// A record: its name and its fields in declaration order.
struct RecordDef {
  std::string name;
  std::vector<FieldDef> fields;
};

// Thrown by RecordParser::parse; what() says which field was wrong, what was expected and
// what came, e.g. `field "importance": expected an integer, got a string`.
class ParseFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Turns a model answer into a record's mapping. Keeps no state between calls, so one parser
// may be used from any number of threads at once.
class RecordParser {
 public:
  // `def` is not owned and must outlive the parser.
  explicit RecordParser(const RecordDef* def);

  // Returns a JSON object holding exactly the record's fields, in declaration order, with the
  // answer's values; members of the answer that are not fields are dropped.
  // The answer must be one JSON object, optionally with whitespace around it, optionally
  // wrapped in a Markdown code fence (``` or ```json ... ```); nothing else is accepted.
  // Kinds are strict: Text takes only a JSON string, Integer only a JSON number written
  // without fraction or exponent that fits 64 bits (3.0, "3" and 1e20 are refused), TextList
  // only an array whose items are all strings, with at least min_items of them; null is of
  // no kind. No range or length is checked beyond that.
  // Throws ParseFailure for an absent answer, text that is not a JSON value, a value that is
  // not an object, a missing field, a field of the wrong kind, or a list that is too short;
  // the first problem in declaration order is reported.
  Json parse(const std::optional<std::string>& answer) const;

 private:
  const RecordDef* def_;
};

// Returns the format instructions of `def`: one instruction sentence telling the model to
// answer with exactly one JSON object of the record's shape, then a JSON Schema of the record
// (properties in field order with "type" and "description", "minItems" for lists with a
// minimum, "required" listing every field, "additionalProperties": false), indented by two
// spaces, non-ASCII characters written as UTF-8. Derived from `def` alone: the same definition
// always gives the same text.
std::string make_format_instructions(const RecordDef& def);

// A record's definition with its parser and its format instructions, all fixed at
// construction. Immutable afterwards and safe to share between threads. Neither copyable nor
// movable, since `parser` points at `record`.
struct RecordSchema {
  explicit RecordSchema(RecordDef def);
  RecordSchema(const RecordSchema&) = delete;
  RecordSchema& operator=(const RecordSchema&) = delete;

  RecordDef record;
  RecordParser parser;
  std::string format_instructions;
};

// The process-wide bundles of the records VectorMetadata, MemoryInsights and NPCSpeechStyle.
// The first call of any of them builds all three, in this order; they live until the process
// ends. Thread-safe.
const RecordSchema& VectorMetadataSchema();
const RecordSchema& MemoryInsightsSchema();
const RecordSchema& SpeechStyleSchema();

}  // namespace npc
