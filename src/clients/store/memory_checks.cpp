/*
 * Validates memories and gathers them into a CheckedBatch, with the metadata already written as
 * JSON text. Both ways to make a batch go through add_checked(), which compares dimensions, runs
 * checked_metadata_json() and adds to the running totals. The first fault throws, so a caller gets
 * a whole batch or none.
 */
#include "clients/store/memory_checks.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "clients/store/store_error.hpp"
#include "text/json_text.hpp"

namespace npc {

void check_finite(std::span<const float> embedding) {
  for (float x : embedding) {
    if (!std::isfinite(x)) throw StoreError("the embedding holds a NaN or infinite value");
  }
}

std::string checked_metadata_json(const MemoryDoc& doc, std::span<const float> embedding) {
  if (embedding.empty()) throw StoreError("the embedding is empty");
  check_finite(embedding);
  if (!doc.metadata.is_object()) throw StoreError("the metadata is not a JSON object");
  // Looking at the top level is enough: a member that is itself an object or array is refused, so
  // nothing deeper can remain.
  for (const auto& [key, value] : doc.metadata.items()) {
    if (value.is_structured()) throw StoreError("the metadata member \"" + key + "\" holds a nested value");
  }
  std::string json;
  try {
    json = write_json(doc.metadata);
  } catch (const Json::exception& e) {
    throw StoreError(std::string("the metadata cannot be stored: ") + e.what());
  }
  // Each text's byte length must fit in 32 bits: 4294967295 bytes pass, one more does not.
  if (doc.page_content.size() > std::numeric_limits<std::uint32_t>::max() ||
      json.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw StoreError("the memory's text is too long to store");
  }
  return json;
}

std::string dimension_mismatch(std::size_t got, std::size_t stored, const std::string& store) {
  return "the embedding has " + std::to_string(got) + " dimensions, but " + store + " holds vectors of " +
         std::to_string(stored) + " dimensions; vectors of different dimensions are never mixed";
}

namespace {

void add_checked(CheckedBatch& batch, const MemoryDoc& doc, std::span<const float> embedding) {
  if (embedding.empty()) throw StoreError("the embedding is empty");
  if (batch.memories.empty()) {
    // An empty embedding was refused above, so a batch that holds memories has a dimension of at
    // least 1.
    batch.dimension = embedding.size();
  } else if (embedding.size() != batch.dimension) {
    throw StoreError("the embeddings of one batch have " + std::to_string(batch.dimension) + " and " +
                     std::to_string(embedding.size()) + " dimensions");
  }
  std::string json = checked_metadata_json(doc, embedding);
  batch.text_bytes += doc.page_content.size() + json.size();
  batch.memories.push_back(CheckedMemory{&doc, embedding, std::move(json)});
}

}  // namespace

CheckedBatch checked_memory(const MemoryDoc& doc, std::span<const float> embedding) {
  CheckedBatch batch;
  add_checked(batch, doc, embedding);
  return batch;
}

CheckedBatch checked_batch(const std::vector<VectorStore::EmbeddedDoc>& docs) {
  CheckedBatch batch;
  batch.memories.reserve(docs.size());
  // Taken by reference, since add_checked() keeps the address of d.doc: a copy made per step would
  // be gone when the batch is used.
  for (const VectorStore::EmbeddedDoc& d : docs) add_checked(batch, d.doc, d.embedding);
  return batch;
}

}  // namespace npc
