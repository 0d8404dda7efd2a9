/*
 * Copies one pair's memories into the database so that a repeated run adds only what is not there
 * yet. The whole copy is checked first, before a connection is borrowed. One transaction then
 * creates or finds the pair's row, locks it, compares the positions both sides hold, appends the
 * rest and records the pair ids. An exception on the way destroys the transaction uncommitted,
 * which rolls back even a newly created pair row.
 */
#include "clients/store/postgres/pg_import.hpp"

#include <span>

#include "clients/store/memory_checks.hpp"
#include "clients/store/postgres/pg_pool.hpp"

namespace npc {
namespace {

// Never a null pointer, which libpq would send as SQL NULL.
std::string_view bytes_of(std::span<const float> values) {
  // A pruned memory's embedding thus reaches the database as a value of zero bytes.
  if (values.empty()) return std::string_view("", 0);
  return std::string_view(reinterpret_cast<const char*>(values.data()), values.size_bytes());
}

// A memory removed by pruning: no embedding, no text, no metadata; its position stays taken.
bool is_pruned(const VectorStore::EmbeddedDoc& memory) {
  // Metadata that is null or an empty array does not count as pruned, so such a memory goes
  // through the checks below.
  return memory.embedding.empty() && memory.doc.page_content.empty() && memory.doc.metadata.is_object() &&
         memory.doc.metadata.empty();
}

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

PairImport import_pair(PgPool& pool, const std::string& embedding_model, const PairCopy& copy) {
  // Checked before anything is written, as every add checks a memory.
  std::vector<std::string> metadata;
  metadata.reserve(copy.memories.size());
  std::size_t dimension = 0;  // of the first memory not pruned, or the copy's own
  for (const VectorStore::EmbeddedDoc& memory : copy.memories) {
    if (is_pruned(memory)) {
      // The placeholder keeps metadata[i] in step with copy.memories[i], which the comparison and
      // the inserts rely on.
      metadata.emplace_back("{}");
      continue;
    }
    metadata.push_back(checked_metadata_json(memory.doc, memory.embedding));
    if (dimension == 0) dimension = memory.embedding.size();
    // With embeddings of 768, 768 and 384 values, the third throws here.
    if (memory.embedding.size() != dimension)
      throw StoreError("the store's memories have embeddings of " + std::to_string(dimension) + " and " +
                       std::to_string(memory.embedding.size()) + " dimensions");
  }
  // An empty copy keeps 0, which skips the dimension check below and never reaches the UPDATE.
  if (dimension == 0 && !copy.memories.empty()) dimension = copy.dimension;
  const PgParam key = PgParam::text(copy.memory_key);

  return pool.with_connection([&](PgConnection& db) {
    PgTransaction transaction(db);
    // An existing row keeps its own embedding model, so the model is compared after the SELECT.
    db.exec("cannot create the pair",
            "INSERT INTO npc_recall_pairs (memory_key, embedding_model, pairs_complete) VALUES ($1, $2, true) "
            "ON CONFLICT (memory_key) DO NOTHING",
            {key, PgParam::text(embedding_model)});
    // The row stays locked until the transaction ends, so another import of this pair waits here
    // and then sees the new next_position.
    PgResult pair = db.exec("cannot lock the pair",
                            "SELECT embedding_model, dimension, next_position FROM npc_recall_pairs "
                            "WHERE memory_key = $1 FOR UPDATE",
                            {key});
    if (pair.rows() != 1) throw StoreError("the pair was erased while it was imported");
    if (pair.bytes(0, 0) != embedding_model) {
      throw StoreError("the pair in the database was made with the embedding model " + in_quotes(pair.bytes(0, 0)) +
                       ", not " + in_quotes(embedding_model));
    }
    const auto held_dimension = static_cast<std::size_t>(pair.integer(0, 1));
    // A 0 on either side means no dimension is known there, and nothing is compared.
    if (dimension != 0 && held_dimension != 0 && held_dimension != dimension)
      throw StoreError(dimension_mismatch(dimension, held_dimension, "the pair in the database"));

    PairImport result;
    result.held_before = static_cast<std::size_t>(pair.integer(0, 2));
    // Holding 5 with a copy of 8 compares positions 0 to 4 and adds 5 to 7; holding 8 with a copy
    // of 5 compares five and adds none.
    const std::size_t shared = std::min(result.held_before, copy.memories.size());
    PgResult held = db.exec("cannot read the pair's memories",
                            "SELECT page_content, metadata, embedding FROM npc_recall_memories "
                            "WHERE memory_key = $1 AND position < $2 ORDER BY position",
                            {key, PgParam::text(std::to_string(shared))}, true);
    for (std::size_t i = 0; i < shared; ++i) {
      const auto row = static_cast<int>(i);
      const VectorStore::EmbeddedDoc& memory = copy.memories[i];
      // The row count is tested first, because reading a row past the result's end is not allowed.
      if (i >= static_cast<std::size_t>(held.rows()) || held.bytes(row, 0) != memory.doc.page_content ||
          held.bytes(row, 1) != metadata[i] || held.bytes(row, 2) != bytes_of(memory.embedding)) {
        throw StoreError("the pair in the database holds another memory than the store at position " +
                         std::to_string(i) + "; nothing was copied");
      }
    }

    // A copy no longer than what is held must not lower next_position.
    if (copy.memories.size() > result.held_before) {
      db.exec("cannot take the positions",
              "UPDATE npc_recall_pairs SET next_position = $2, dimension = $3 WHERE memory_key = $1",
              {key, PgParam::text(std::to_string(copy.memories.size())), PgParam::text(std::to_string(dimension))});
      for (std::size_t i = result.held_before; i < copy.memories.size(); ++i) {
        const VectorStore::EmbeddedDoc& memory = copy.memories[i];
        db.exec("cannot store the memories",
                "INSERT INTO npc_recall_memories (memory_key, position, page_content, metadata, embedding) "
                "VALUES ($1, $2, $3, $4, $5)",
                {key, PgParam::text(std::to_string(i)),
                 PgParam::blob(std::as_bytes(std::span(memory.doc.page_content.data(), memory.doc.page_content.size()))),
                 PgParam::text(metadata[i]), PgParam{bytes_of(memory.embedding), true}});
      }
      result.copied = copy.memories.size() - result.held_before;
    }
    // Runs even when no memory was copied, so a repeated import can still add new pair ids.
    for (const PairIds& ids : copy.pairs.pairs) {
      db.exec("cannot record the pair",
              "INSERT INTO npc_recall_pair_ids (memory_key, player_id, npc_id) VALUES ($1, $2, $3) "
              "ON CONFLICT DO NOTHING",
              {key, PgParam::text(ids.player_id), PgParam::text(ids.npc_id)});
    }
    // A store that cannot name every pair that used it keeps erasure judging it by its key.
    if (!copy.pairs.complete)
      db.exec("cannot record the pair", "UPDATE npc_recall_pairs SET pairs_complete = false WHERE memory_key = $1",
              {key});
    transaction.commit();
    return result;
  });
}

}  // namespace npc
