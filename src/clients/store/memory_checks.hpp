#pragma once
// The checks every backend makes of a memory before it stores anything.
#include <span>
#include <string>

#include "clients/store/memory_doc.hpp"

namespace npc {

// Throws StoreError "the embedding holds a NaN or infinite value" when `embedding` does.
void check_finite(std::span<const float> embedding);

// Checks `embedding` (not empty, finite) and `doc` (flat metadata object, storable text) and
// returns the metadata as the stored JSON text: members in insertion order, integers as
// integers. Throws StoreError naming what is wrong.
std::string checked_metadata_json(const MemoryDoc& doc, std::span<const float> embedding);

// The message of a vector refused for its dimension: both dimensions and `store`'s describe().
std::string dimension_mismatch(std::size_t got, std::size_t stored, const std::string& store);

}  // namespace npc
