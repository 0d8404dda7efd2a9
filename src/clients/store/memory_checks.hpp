#pragma once
// The checks every backend makes of a memory before it stores anything.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "clients/store/memory_doc.hpp"
#include "clients/store/vector_store.hpp"

namespace npc {

// Throws StoreError "the embedding holds a NaN or infinite value" when `embedding` does.
void check_finite(std::span<const float> embedding);

// Checks `embedding` (not empty, finite) and `doc` (flat metadata object, storable text) and
// returns the metadata as the stored JSON text: members in insertion order, integers as
// integers. Throws StoreError naming what is wrong.
std::string checked_metadata_json(const MemoryDoc& doc, std::span<const float> embedding);

// The message of a vector refused for its dimension: both dimensions and `store`'s describe().
std::string dimension_mismatch(std::size_t got, std::size_t stored, const std::string& store);

// One memory that passed the checks, on its way into a store. Points into the caller's doc and
// embedding, which must outlive it.
struct CheckedMemory {
  const MemoryDoc* doc;
  std::span<const float> embedding;
  std::string metadata_json;
};

// Memories that passed the checks, all of `dimension` floats, with `text_bytes` of page content
// and metadata JSON between them.
struct CheckedBatch {
  std::vector<CheckedMemory> memories;
  std::size_t dimension = 0;
  std::size_t text_bytes = 0;
};

// Checks one memory as checked_metadata_json does. Throws StoreError.
CheckedBatch checked_memory(const MemoryDoc& doc, std::span<const float> embedding);

// Checks each memory of `docs` in order as checked_metadata_json does, and that all their
// embeddings have the first one's dimension. Throws StoreError naming the first fault; an
// empty `docs` gives an empty batch.
CheckedBatch checked_batch(const std::vector<VectorStore::EmbeddedDoc>& docs);

}  // namespace npc
