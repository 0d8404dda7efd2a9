#include "clients/store/memory_core.hpp"

#include <algorithm>

namespace npc {

MemoryCore::MemoryCore(std::string description, std::string origin)
    : description_(std::move(description)), origin_(std::move(origin)) {
  resident_bytes_ = index_.heap_bytes();
}

MemoryDoc MemoryCore::doc_at(std::size_t position) const {
  MemoryDoc doc;
  doc.page_content = index_.page_content(position);
  try {
    doc.metadata = Json::parse(index_.metadata_json(position));
  } catch (const Json::exception& e) {
    throw StoreError(origin_ + ": a memory has unreadable metadata: " + e.what());
  }
  return doc;
}

std::vector<VectorStore::ScoredDoc> MemoryCore::search(const std::vector<float>& query, std::size_t k) const {
  check_finite(query);
  std::shared_lock lock(mutex_);
  if (index_.size() == 0) return {};
  if (query.size() != index_.dimension()) {
    throw StoreError(dimension_mismatch(query.size(), index_.dimension(), description_));
  }
  std::vector<VectorStore::ScoredDoc> docs;
  for (const auto& [position, similarity] : index_.nearest_scored(query, k)) {
    docs.push_back(VectorStore::ScoredDoc{position, similarity, doc_at(position)});
  }
  return docs;
}

std::vector<VectorStore::PlacedDoc> MemoryCore::newest(std::size_t before, std::size_t limit) const {
  std::shared_lock lock(mutex_);
  std::vector<VectorStore::PlacedDoc> docs;
  for (std::size_t position = std::min(before, index_.size()); position > 0 && docs.size() < limit;) {
    --position;
    docs.push_back(VectorStore::PlacedDoc{position, doc_at(position)});
  }
  return docs;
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

void MemoryCore::append_to(VectorIndex& index, const CheckedBatch& batch) {
  for (const CheckedMemory& m : batch.memories) index.append(m.embedding, m.doc->page_content, m.metadata_json);
}

}  // namespace npc
