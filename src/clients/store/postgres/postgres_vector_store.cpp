#include "clients/store/postgres/postgres_vector_store.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "clients/store/memory_checks.hpp"
#include "clients/store/postgres/pg_commit_group.hpp"
#include "clients/store/postgres/pg_pool.hpp"

namespace npc {

// Embeddings are stored as the host's float32 bytes, little-endian as on every machine the
// service runs on.
static_assert(std::endian::native == std::endian::little, "stored embeddings are little-endian float32");
// Blob sizes are divided by sizeof(float) and the bytes are copied straight into floats, so both
// the width and the format must be fixed.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

namespace {

// One statement: the pair's row lock is held from the UPDATE to the commit, so concurrent adds
// to one pair, from any instance, take positions in commit order. No row comes back when the
// pair is gone or holds vectors of another dimension.
constexpr const char* kAddOne = R"sql(
WITH slot AS (
  UPDATE npc_recall_pairs SET next_position = next_position + 1, dimension = $4
  WHERE memory_key = $1 AND dimension IN (0, $4)
  RETURNING next_position - 1 AS position, incarnation),
added AS (
  INSERT INTO npc_recall_memories (memory_key, position, page_content, metadata, embedding)
  SELECT $1, position, $2, $3, $5 FROM slot
  RETURNING position)
SELECT added.position, slot.incarnation FROM added, slot)sql";

// RETURNING sees the updated row, so subtracting $2 gives the first position taken. With
// next_position 7 and a batch of 3 the row moves to 10 and 7 comes back, for positions 7, 8 and 9.
// A dimension of 0 matches as well, which lets the first memories fix it.
constexpr const char* kTakePositions = R"sql(
UPDATE npc_recall_pairs SET next_position = next_position + $2, dimension = $3
WHERE memory_key = $1 AND dimension IN (0, $3)
RETURNING next_position - $2, incarnation)sql";

// Checks neither the pair nor the dimension: it relies on kTakePositions having done so earlier in
// the same transaction, which still holds the row lock.
constexpr const char* kInsertAt = R"sql(
INSERT INTO npc_recall_memories (memory_key, position, page_content, metadata, embedding)
VALUES ($1, $2, $3, $4, $5))sql";

// The pair's row, its view and the memories past $2, in one snapshot: no row at all when the
// pair is gone, one with null memory columns when it holds nothing new. The view and the
// count of its prunings come on the first row only (positions are dense, so the first is $2);
// null there when the pair has no view row, that is, recalls everything and was never pruned.
constexpr const char* kCatchUp = R"sql(
SELECT p.incarnation, m.position, m.page_content, m.metadata, m.embedding,
       CASE WHEN m.position IS NULL OR m.position = $2 THEN v.view END,
       CASE WHEN m.position IS NULL OR m.position = $2 THEN v.pruned END
FROM npc_recall_pairs p
LEFT JOIN npc_recall_views v ON v.memory_key = p.memory_key
LEFT JOIN npc_recall_memories m ON m.memory_key = p.memory_key AND m.position >= $2
WHERE p.memory_key = $1 ORDER BY m.position)sql";

// Nothing is written when the pair is gone.
constexpr const char* kRecordPair =
    "INSERT INTO npc_recall_pair_ids (memory_key, player_id, npc_id) "
    "SELECT memory_key, $2, $3 FROM npc_recall_pairs WHERE memory_key = $1 ON CONFLICT DO NOTHING";

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// How often the pair was pruned, from the catch-up's first row.
std::int64_t pruned_of(const PgResult& rows) { return rows.is_null(0, 6) ? 0 : rows.binary_bigint(0, 6); }

}  // namespace

PairRecord read_pair_record(PgConnection& db, const std::string& memory_key) {
  PgResult complete = db.exec("cannot read the pair", "SELECT pairs_complete FROM npc_recall_pairs WHERE memory_key = $1",
                              {PgParam::text(memory_key)});
  PairRecord record;
  // A missing pair gives a default record and no error.
  if (complete.rows() == 0) return record;
  PgResult ids = db.exec("cannot read the pair's ids",
                         "SELECT player_id, npc_id FROM npc_recall_pair_ids WHERE memory_key = $1 "
                         "ORDER BY player_id COLLATE \"C\", npc_id COLLATE \"C\"",
                         {PgParam::text(memory_key)});
  record.complete = complete.bytes(0, 0) == "t";
  for (int row = 0; row < ids.rows(); ++row)
    record.pairs.push_back(PairIds{std::string(ids.bytes(row, 0)), std::string(ids.bytes(row, 1))});
  return record;
}

PostgresVectorStore::PostgresVectorStore(std::shared_ptr<PgPool> pool, std::shared_ptr<PgCommitGroup> commits,
                                         std::string memory_key, std::string embedding_model)
    : pool_(std::move(pool)),
      commits_(std::move(commits)),
      memory_key_(std::move(memory_key)),
      embedding_model_(std::move(embedding_model)),
      core_(describe(), describe()) {}

PostgresVectorStore::~PostgresVectorStore() = default;

std::unique_ptr<PostgresVectorStore> PostgresVectorStore::open(std::shared_ptr<PgPool> pool,
                                                               std::shared_ptr<PgCommitGroup> commits,
                                                               const std::string& memory_key,
                                                               const std::string& embedding_model) {
  if (memory_key.empty()) throw StoreError("a memory store needs a non-empty memory key");
  std::unique_ptr<PostgresVectorStore> store(
      new PostgresVectorStore(std::move(pool), std::move(commits), memory_key, embedding_model));
  try {
    store->catch_up();  // finds no row cached yet, so opens the pair
  } catch (const StoreError& e) {
    throw StoreError("cannot open " + store->describe() + ": " + e.what());
  }
  return store;
}

void PostgresVectorStore::open_pair(PgConnection& db, const std::set<PairIds>& recorded_since) const {
  db.exec("cannot create the pair",
          "INSERT INTO npc_recall_pairs (memory_key, embedding_model, pairs_complete) VALUES ($1, $2, true) "
          "ON CONFLICT (memory_key) DO NOTHING",
          {PgParam::text(memory_key_), PgParam::text(embedding_model_)});
  PgResult pair = db.exec("cannot read the pair",
                          "SELECT embedding_model, dimension, incarnation FROM npc_recall_pairs WHERE memory_key = $1",
                          {PgParam::text(memory_key_)});
  if (pair.rows() != 1) throw StoreError("the pair was erased while it opened");
  if (pair.bytes(0, 0) != embedding_model_) {
    throw StoreError("the pair was made with the embedding model " + in_quotes(pair.bytes(0, 0)) + ", not " +
                     in_quotes(embedding_model_) + "; vectors of different models are never mixed");
  }
  for (const PairIds& ids : recorded_since)
    db.exec("cannot record the pair", kRecordPair,
            {PgParam::text(memory_key_), PgParam::text(ids.player_id), PgParam::text(ids.npc_id)});
  const PairRecord recorded = read_pair_record(db, memory_key_);
  {
    std::lock_guard lock(pairs_mutex_);
    pairs_ = std::set<PairIds>(recorded.pairs.begin(), recorded.pairs.end());
  }
  core_.with_exclusive([&](VectorIndex& index) {
    index = VectorIndex(static_cast<std::size_t>(pair.integer(0, 1)));
    incarnation_ = pair.integer(0, 2);
  });
}

std::shared_ptr<const MemoryView> PostgresVectorStore::catch_up() const {
  std::lock_guard fetch_lock(fetch_mutex_);
  std::size_t held = 0;
  std::int64_t incarnation = -1;
  core_.with_shared([&](const VectorIndex& index) {
    held = index.size();
    incarnation = incarnation_;
  });
  std::set<PairIds> recorded_since;  // those recorded from now on are the next catch-up's
  {
    std::lock_guard lock(pairs_mutex_);
    recorded_since.swap(recent_pairs_);
  }
  try {
    pool_->with_connection([&](PgConnection& db) {
      auto read = [&] {
        return db.exec("cannot read the pair's memories", kCatchUp,
                       {PgParam::text(memory_key_), PgParam::text(std::to_string(held))}, true);
      };
      std::optional<PgResult> read_rows(read());
      if (erased_ || read_rows->rows() == 0 || read_rows->binary_bigint(0, 0) != incarnation) {
        // Not yet opened, or erased (and perhaps made again) by another instance: what the
        // cache holds is gone; open the pair as a first use would.
        open_pair(db, recorded_since);
        erased_ = false;
        held = 0;
        read_rows.reset();
        read_rows.emplace(read());
        if (read_rows->rows() == 0) throw StoreError("the pair was erased while it opened");
      } else if (held != 0 && pruned_of(*read_rows) != pruned_) {
        // Pruned since the last read: rows the cache holds were emptied; read them all again.
        core_.with_exclusive([](VectorIndex& index) { index = VectorIndex(index.dimension()); });
        held = 0;
        read_rows.reset();
        read_rows.emplace(read());
        if (read_rows->rows() == 0) throw StoreError("the pair was erased while it was read");
      }
      const PgResult& rows = *read_rows;
      pruned_ = pruned_of(rows);
      take_view(rows.is_null(0, 5) ? std::nullopt : std::optional<std::string_view>(rows.bytes(0, 5)));
      core_.with_exclusive([&](VectorIndex& index) {
        if (rows.binary_bigint(0, 0) != incarnation_) return;  // made anew once more; the next call reopens
        std::vector<float> embedding;
        for (int row = 0; row < rows.rows(); ++row) {
          if (rows.is_null(row, 1)) break;  // nothing past `held`
          const auto position = static_cast<std::size_t>(rows.binary_bigint(row, 1));
          if (position < index.size()) continue;  // an add of this instance appended it meanwhile
          if (position != index.size())
            throw StoreError("the pair's memories skip from position " + std::to_string(index.size()) + " to " +
                             std::to_string(position));
          const std::string_view blob = rows.bytes(row, 4);
          const std::size_t dimension = index.dimension() != 0 ? index.dimension() : blob.size() / sizeof(float);
          if (blob.empty() && dimension != 0) {
            // Pruned: its position stays taken by a zero vector, outside every view.
            embedding.assign(dimension, 0.0f);
            index.reserve(1, dimension, 2);
            index.append(embedding, "", "{}");
            continue;
          }
          if (blob.empty() || blob.size() != dimension * sizeof(float)) {
            throw StoreError("memory " + std::to_string(position) + " has a " + std::to_string(blob.size()) +
                             "-byte embedding; the pair holds " + std::to_string(dimension) +
                             " float32 values per vector");
          }
          embedding.resize(dimension);
          std::memcpy(embedding.data(), blob.data(), blob.size());
          const std::string_view content = rows.bytes(row, 2);
          const std::string_view metadata = rows.bytes(row, 3);
          index.reserve(1, dimension, content.size() + metadata.size());
          index.append(embedding, content, metadata);
        }
      });
    });
  } catch (...) {
    std::lock_guard lock(pairs_mutex_);
    recent_pairs_.merge(recorded_since);  // not yet checked
    throw;
  }
  return view_;
}

void PostgresVectorStore::take_view(std::optional<std::string_view> text) const {
  if (text == view_text_) return;  // the view read last: no parse at a read that changes nothing
  try {
    view_ = std::make_shared<const MemoryView>(text ? MemoryView::parse(*text) : MemoryView());
  } catch (const std::invalid_argument& e) {
    throw StoreError("the pair has an unreadable view: " + std::string(e.what()));
  }
  view_text_ = text ? std::optional<std::string>(*text) : std::nullopt;
}

// Makes sure the database names `pair` as a user of this store, skipping the query when it is
// already known to be recorded.
void PostgresVectorStore::record_pair(const PairIds& pair) {
  {
    std::lock_guard lock(pairs_mutex_);
    // Noted even when pairs_ already has it: pairs_ can describe a row that another instance has
    // since erased, and the next catch-up needs the id to record it again.
    recent_pairs_.insert(pair);
    if (pairs_.contains(pair)) return;
  }
  const bool gone = pool_->with_connection([&](PgConnection& db) {
    if (db.exec("cannot record the pair", kRecordPair,
                {PgParam::text(memory_key_), PgParam::text(pair.player_id), PgParam::text(pair.npc_id)})
            .affected() == 1)
      return false;
    // No inserted row means either that the id was already there or that the pair is gone, so a
    // second query tells the two apart.
    return db.exec("cannot read the pair", "SELECT 1 FROM npc_recall_pairs WHERE memory_key = $1",
                   {PgParam::text(memory_key_)}).rows() == 0;
  });
  if (gone) {
    // Another instance erased the pair: it is opened afresh, recording `pair` there.
    erased_ = true;
    catch_up();
  }
  std::lock_guard lock(pairs_mutex_);
  pairs_.insert(pair);
}

PairRecord PostgresVectorStore::recorded_pairs() const {
  return pool_->with_connection([&](PgConnection& db) { return read_pair_record(db, memory_key_); });
}

void PostgresVectorStore::add_embedded(const MemoryDoc& doc, std::vector<float> embedding) {
  store_all(checked_memory(doc, embedding));
}

void PostgresVectorStore::add_embedded_batch(const std::vector<EmbeddedDoc>& docs) { store_all(checked_batch(docs)); }

void PostgresVectorStore::store_all(const CheckedBatch& batch) {
  const std::vector<CheckedMemory>& pending = batch.memories;
  if (pending.empty()) return;
  if (erased_) catch_up();  // an add found the pair erased: it is opened afresh first
  const std::size_t dimension = batch.dimension;
  const std::string dimension_text = std::to_string(dimension);
  auto content_of = [](const CheckedMemory& p) {
    return PgParam::blob(std::as_bytes(std::span(p.doc->page_content.data(), p.doc->page_content.size())));
  };

  // The position of the first memory and the pair's incarnation, once committed.
  std::optional<std::pair<std::size_t, std::int64_t>> stored;
  auto take = [&](const PgResult& result) {
    if (result.rows() == 1)
      stored.emplace(static_cast<std::size_t>(result.integer(0, 0)), result.integer(0, 1));
  };
  if (pending.size() == 1) {
    const CheckedMemory& p = pending.front();
    take(commits_->write("cannot store the memory", memory_key_,
                         PgStatement{kAddOne,
                                     {PgParam::text(memory_key_), content_of(p), PgParam::text(p.metadata_json),
                                      PgParam::text(dimension_text), PgParam::blob(std::as_bytes(p.embedding))}}));
  }
  pool_->with_connection([&](PgConnection& db) {
    if (pending.size() > 1) {
      PgTransaction transaction(db);
      take(db.exec("cannot store the memories", kTakePositions,
                   {PgParam::text(memory_key_), PgParam::text(std::to_string(pending.size())),
                    PgParam::text(dimension_text)}));
      if (!stored) return;
      for (std::size_t i = 0; i < pending.size(); ++i) {
        const CheckedMemory& p = pending[i];
        db.exec("cannot store the memories", kInsertAt,
                {PgParam::text(memory_key_), PgParam::text(std::to_string(stored->first + i)), content_of(p),
                 PgParam::text(p.metadata_json), PgParam::blob(std::as_bytes(p.embedding))});
      }
      transaction.commit();
    }
  });
  if (!stored) {
    // Nothing was stored: say why.
    const std::optional<std::size_t> held = pool_->with_connection([&](PgConnection& db) -> std::optional<std::size_t> {
      PgResult pair = db.exec("cannot read the pair", "SELECT dimension FROM npc_recall_pairs WHERE memory_key = $1",
                              {PgParam::text(memory_key_)});
      if (pair.rows() == 0) return std::nullopt;
      return static_cast<std::size_t>(pair.integer(0, 0));
    });
    if (!held) {
      erased_ = true;
      throw StoreError(describe() + " was erased");
    }
    throw StoreError(dimension_mismatch(dimension, *held, describe()));
  }

  // Committed. The cache takes the rows now when they come next in it; otherwise another
  // add, here or elsewhere, committed before them and the next catch-up reads them all.
  core_.with_exclusive([&](VectorIndex& index) {
    if (stored->second != incarnation_ || stored->first != index.size() ||
        (index.dimension() != 0 && index.dimension() != dimension))
      return;
    try {
      index.reserve(pending.size(), dimension, batch.text_bytes);
    } catch (const std::bad_alloc&) {
      return;  // the rows are stored; the next catch-up reads them
    }
    MemoryCore::append_to(index, batch);
  });
}

std::size_t PostgresVectorStore::resident_bytes() const { return core_.resident_bytes(); }

std::vector<VectorStore::PlacedDoc> PostgresVectorStore::newest(std::size_t before, std::size_t limit,
                                                                Branches branches) const {
  const std::shared_ptr<const MemoryView> view = catch_up();
  return core_.newest(before, limit, *view, branches);
}

std::vector<VectorStore::ScoredDoc> PostgresVectorStore::search_embedded_scored(const std::vector<float>& query,
                                                                                 std::size_t k) const {
  check_finite(query);
  const std::shared_ptr<const MemoryView> view = catch_up();
  return core_.search(query, k, *view);
}

std::size_t PostgresVectorStore::size() const {
  const std::shared_ptr<const MemoryView> view = catch_up();
  return core_.size(*view);
}

std::size_t PostgresVectorStore::stored_size() const {
  catch_up();
  return core_.size();
}

MemoryView PostgresVectorStore::view() const { return *catch_up(); }

std::size_t PostgresVectorStore::held_size() const { return core_.size(); }

std::size_t PostgresVectorStore::dimension() const { return core_.dimension(); }

std::string PostgresVectorStore::describe() const {
  return "the pair " + in_quotes(memory_key_) + " in the database " + pool_->shown();
}

}  // namespace npc
