#include "clients/store/sqlite/store_loader.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "clients/store/sqlite/sqlite_db.hpp"
#include "clients/store/vector_index.hpp"

namespace npc {
namespace {

// How many memories to make room for: the span of their ids, which are given out in ascending
// order and so are dense unless rows were removed by hand, but never more than the file could
// hold. Two lookups at the ends of the table, where count(*) would read every page of it.
std::size_t expected_rows(SqliteDb& db, std::size_t vector_bytes) {
  const std::int64_t span = db.query_int(
      "SELECT coalesce((SELECT max(id) FROM memories) - (SELECT min(id) FROM memories) + 1, 0)");
  if (span == 0) return 0;
  const auto pages = static_cast<std::uint64_t>(std::max<std::int64_t>(0, db.query_int("PRAGMA page_count")));
  const auto page_size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, db.query_int("PRAGMA page_size")));
  const std::uint64_t most = pages * page_size / std::max<std::size_t>(vector_bytes, 1);
  // A span past the int64 range comes back as a real number, read as its nearest integer.
  return static_cast<std::size_t>(span < 0 ? most : std::min(static_cast<std::uint64_t>(span), most));
}

}  // namespace

std::unique_ptr<VectorIndex> load_index(SqliteDb& db, std::size_t dimension) {
  const std::size_t vector_bytes = dimension * sizeof(float);
  const std::size_t rows = expected_rows(db, vector_bytes);
  if (rows > 0 && dimension == 0) {
    throw StoreError(db.file() + ": the store holds memories but records no vector dimension");
  }
  auto index = std::make_unique<VectorIndex>(dimension);
  if (rows == 0) return index;
  const std::size_t spare_rows = rows / 16;
  index->reserve(rows + spare_rows, dimension, 0);

  // A pruned memory keeps its position as empty text, "{}" and an empty embedding: a zero
  // vector here, which no view holds. An empty embedding beside anything else is damage.
  const std::vector<std::byte> tombstone(vector_bytes);
  SqliteStatement memories = db.prepare("SELECT id, page_content, metadata, embedding FROM memories ORDER BY id");
  while (memories.step()) {
    std::span<const std::byte> embedding = memories.column_blob(3);
    if (embedding.empty() && memories.column_text(1).empty() && memories.column_text(2) == "{}") embedding = tombstone;
    if (embedding.size() != vector_bytes) {
      throw StoreError(db.file() + ": memory " + std::to_string(memories.column_int(0)) + " has a " +
                       std::to_string(embedding.size()) + "-byte embedding; the store holds " +
                       std::to_string(dimension) + " float32 values per vector");
    }
    index->append_bytes(embedding, memories.column_text(1), memories.column_text(2));
  }
  // What the texts' growth left beyond the spare room would only add to every open pair's
  // resident memory.
  index->shrink_to_fit(spare_rows);
  return index;
}

}  // namespace npc
