/*
 * Strips positions and similarities from a scored search, moving each memory out in rank order.
 */
#include "clients/store/vector_store.hpp"

namespace npc {

std::vector<MemoryDoc> VectorStore::search_embedded(const std::vector<float>& query, std::size_t k) const {
  std::vector<MemoryDoc> docs;
  for (ScoredDoc& scored : search_embedded_scored(query, k)) docs.push_back(std::move(scored.doc));
  return docs;
}

}  // namespace npc
