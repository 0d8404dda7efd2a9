/*
 * Checks a memory's vector and metadata and returns the metadata as JSON text; the first failed
 * check throws StoreError, so no text comes back for a refused memory.
 */
#include "clients/store/memory_checks.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "clients/store/store_error.hpp"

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
  for (const auto& [key, value] : doc.metadata.items()) {
    // Refuses even an empty nested value: {"a": 1} passes, {"a": []} does not.
    if (value.is_structured()) throw StoreError("the metadata member \"" + key + "\" holds a nested value");
  }
  std::string json;
  try {
    // dump throws on strings that are not valid UTF-8; the catch turns that into StoreError, the
    // type the other checks throw.
    json = doc.metadata.dump();
  } catch (const Json::exception& e) {
    throw StoreError(std::string("the metadata cannot be stored: ") + e.what());
  }
  // Counts bytes, not characters: each text may hold up to 4294967295.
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

}  // namespace npc
