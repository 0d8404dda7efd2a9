#pragma once
// MemoryDoc: one remembered line and its flat, ordered metadata.
#include <string>

#include "text/json.hpp"

namespace npc {

// One memory: the line that was said and its metadata. `metadata` is a flat JSON object
// whose values are strings or integers, kept in the order its members were inserted.
// A plain value type: copy it freely; not synchronised.
struct MemoryDoc {
  std::string page_content;
  Json metadata = Json::object();

  bool operator==(const MemoryDoc&) const = default;
};

// The JSON form used in responses: {"page_content": ..., "metadata": {...}}.
inline Json to_json(const MemoryDoc& doc) {
  Json out = Json::object();
  out["page_content"] = doc.page_content;
  out["metadata"] = doc.metadata;
  return out;
}

}  // namespace npc
