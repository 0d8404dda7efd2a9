/*
 * Writes retrieved memories into one text by appending to a single string; no docs leave it empty,
 * which prepare_message_context tests for.
 */
#include "routes/pipeline/memory_text.hpp"

#include "text/json_line.hpp"

namespace npc {

std::string get_str_from_docs(const std::vector<MemoryDoc>& docs) {
  std::string out;
  bool first = true;
  for (const MemoryDoc& doc : docs) {
    if (!first) out += "\n\n";
    first = false;
    out += "Memory: ";
    out += doc.page_content;
    out += "\nMetadata: ";
    append_json_line(out, doc.metadata);
  }
  return out;
}

}  // namespace npc
