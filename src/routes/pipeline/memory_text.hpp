#pragma once
// The memory text: retrieved memories written as one text that a language model reads.
#include <string>
#include <vector>

#include "clients/store/memory_doc.hpp"

namespace npc {

// Returns the memory text of `docs`, in the given order: for each doc the item
// "Memory: " + page_content (unchanged) + "\nMetadata: " + to_json_line(metadata),
// items joined by "\n\n", nothing before the first or after the last. An empty list gives "".
// Never fails for any metadata (see to_json_line); changes nothing; thread-safe.
std::string get_str_from_docs(const std::vector<MemoryDoc>& docs);

}  // namespace npc
