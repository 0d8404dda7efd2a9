// Fuzz target: the input is a model's answer to a structured extraction. The first byte picks
// the record (its value modulo 3: VectorMetadata, MemoryInsights, NPCSpeechStyle; 255 stands
// for an absent answer); the rest is the answer text, parsed by the record's parser.
//
// Checks, per input: the parser fails only with ParseFailure; a parsed record holds exactly
// the record's fields in declaration order, each of its kind (lists of texts with at least
// their minimum of items); and when the answer is itself a JSON object, every field holds the
// answer's value unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_service.hpp"
#include "text/schemas.hpp"

namespace {

using npc::FieldDef;
using npc::FieldKind;
using npc::Json;

bool of_kind(const FieldDef& field, const Json& value) {
  switch (field.kind) {
    case FieldKind::Text: return value.is_string();
    case FieldKind::Integer: return value.is_number_integer();
    case FieldKind::TextList:
      if (!value.is_array() || value.size() < field.min_items) return false;
      for (const Json& item : value)
        if (!item.is_string()) return false;
      return true;
  }
  return false;
}

void check_record(const npc::RecordDef& def, const Json& record, const std::optional<std::string>& answer) {
  if (!record.is_object() || record.size() != def.fields.size())
    npc::fuzz::fail("a parsed " + def.name + " does not hold exactly its fields: " + record.dump());
  const Json as_given = Json::parse(*answer, nullptr, /*allow_exceptions=*/false);
  auto member = record.begin();
  for (const FieldDef& field : def.fields) {
    if (member.key() != field.name) npc::fuzz::fail("a parsed " + def.name + " has its fields out of order");
    if (!of_kind(field, member.value())) npc::fuzz::fail("field " + field.name + " of a parsed record is of another kind");
    if (as_given.is_object() && as_given.at(field.name) != member.value())
      npc::fuzz::fail("field " + field.name + " of a parsed record differs from the answer's value");
    ++member;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const npc::RecordSchema* schemas[] = {&npc::VectorMetadataSchema(), &npc::MemoryInsightsSchema(),
                                        &npc::SpeechStyleSchema()};
  const npc::RecordSchema& schema = *schemas[data[0] % 3];
  std::optional<std::string> answer;
  if (data[0] != 255) answer.emplace(reinterpret_cast<const char*>(data) + 1, size - 1);
  Json record;
  try {
    record = schema.parser.parse(answer);
  } catch (const npc::ParseFailure&) {
    return 0;
  }
  if (!answer) npc::fuzz::fail("an absent answer parsed");
  check_record(schema.record, record, answer);
  return 0;
}
