/*
 * Serves searches, pages and counts from one VectorIndex under a shared lock, and changes it
 * through with_exclusive(), which recounts the heap bytes on its way out. Reads build their
 * documents with doc_at() while the lock is still held, so that positions and texts come from the
 * same state of the index. A view may reach past the memories held, so its spans are clipped to
 * the index's size before use.
 */
#include "clients/store/memory_core.hpp"

#include <algorithm>

#include "text/json_text.hpp"

namespace npc {

MemoryCore::MemoryCore(std::string description, std::string origin)
    : description_(std::move(description)), origin_(std::move(origin)) {
  // No change has run yet, so the new index is counted here; later counts come from
  // with_exclusive().
  resident_bytes_ = index_.heap_bytes();
}

MemoryDoc MemoryCore::doc_at(std::size_t position) const {
  MemoryDoc doc;
  doc.page_content = index_.page_content(position);
  try {
    doc.metadata = read_json(index_.metadata_json(position));
  } catch (const Json::exception& e) {
    throw StoreError(origin_ + ": a memory has unreadable metadata: " + e.what());
  }
  return doc;
}

std::vector<VectorStore::ScoredDoc> MemoryCore::search(const std::vector<float>& query, std::size_t k,
                                                       const MemoryView& view) const {
  check_finite(query);
  std::shared_lock lock(mutex_);
  // Comes before the dimension check: an empty index refuses no query for its length.
  if (index_.size() == 0) return {};
  if (query.size() != index_.dimension()) {
    throw StoreError(dimension_mismatch(query.size(), index_.dimension(), description_));
  }
  const auto found = view.is_everything() ? index_.nearest_scored(query, k)
                                          : index_.nearest_scored(query, k, view.spans_below(index_.size()));
  std::vector<VectorStore::ScoredDoc> docs;
  for (const auto& [position, similarity] : found) {
    docs.push_back(VectorStore::ScoredDoc{position, similarity, doc_at(position)});
  }
  return docs;
}

std::vector<VectorStore::PlacedDoc> MemoryCore::newest(std::size_t before, std::size_t limit, const MemoryView& view,
                                                       VectorStore::Branches branches) const {
  std::shared_lock lock(mutex_);
  std::vector<VectorStore::PlacedDoc> docs;
  const std::size_t below = std::min(before, index_.size());
  if (branches == VectorStore::Branches::all) {
    // Tests before it steps down, as an unsigned position cannot pass below 0. With before 10, 4
    // memories and a limit of 3, it gives positions 3, 2 and 1.
    for (std::size_t position = below; position > 0 && docs.size() < limit;) {
      --position;
      docs.push_back(VectorStore::PlacedDoc{position, doc_at(position), view.contains(position)});
    }
    return docs;
  }
  // Backwards through the spans in view, so that a long abandoned branch costs no steps.
  const std::vector<PositionRange> spans = view.spans_below(below);
  // With spans [0, 3) and [5, 8) and a limit of 4, this gives 7, 6, 5 and 2.
  for (auto span = spans.rbegin(); span != spans.rend() && docs.size() < limit; ++span) {
    for (std::size_t position = span->end; position > span->begin && docs.size() < limit;) {
      --position;
      docs.push_back(VectorStore::PlacedDoc{position, doc_at(position)});
    }
  }
  return docs;
}

std::size_t MemoryCore::size(const MemoryView& view) const {
  std::shared_lock lock(mutex_);
  return view.count_below(index_.size());
}

std::size_t MemoryCore::size() const {
  std::shared_lock lock(mutex_);
  return index_.size();
}

std::size_t MemoryCore::dimension() const {
  std::shared_lock lock(mutex_);
  return index_.dimension();
}

void MemoryCore::replace(VectorIndex&& index) {
  with_exclusive([&](VectorIndex& held) { held = std::move(index); });
}

void MemoryCore::reserve(const CheckedBatch& batch) {
  with_exclusive([&](VectorIndex& index) { index.reserve(batch.memories.size(), batch.dimension, batch.text_bytes); });
}

void MemoryCore::append(const CheckedBatch& batch) {
  with_exclusive([&](VectorIndex& index) { append_to(index, batch); });
}

// Takes no lock: append() calls it inside with_exclusive(), and a thread must not lock a
// std::shared_mutex it already holds.
void MemoryCore::append_to(VectorIndex& index, const CheckedBatch& batch) {
  for (const CheckedMemory& m : batch.memories) index.append(m.embedding, m.doc->page_content, m.metadata_json);
}

}  // namespace npc
