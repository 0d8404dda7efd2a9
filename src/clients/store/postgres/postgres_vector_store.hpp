#pragma once
// PostgresVectorStore: one pair's memories in the shared database, searched in memory.
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "clients/store/memory_core.hpp"
#include "clients/store/vector_store.hpp"

namespace npc {

class PgCommitGroup;
class PgConnection;
class PgPool;

// The pairs recorded for the pair `memory_key` as the database holds them now (none, not
// complete, when it holds no such pair), sorted. Throws StoreError.
PairRecord read_pair_record(PgConnection& db, const std::string& memory_key);

// One pair's store in the shared database: its row in npc_recall_pairs (embedding model,
// dimension, the next position) and its rows in npc_recall_memories, written by any number of
// instances. The open store caches the memories it has read in memory and searches them
// exactly by cosine similarity; before each search, page or count it fetches only the rows
// past the last position it holds, so another instance's adds show on the next call. The same
// query reads the pair's row: when another instance erased the pair (or erased it and made it
// again), the cached rows are dropped and the pair is opened afresh, as the next use after an
// erasure opens it in one instance. It reads the pair's view (npc_recall_views) too, and
// answers within it: a return to a checkpoint by any instance shows on the next call, at no
// extra round trip. A pruned memory (empty embedding) holds a zero vector at its position; a
// store whose pair was pruned since its last read reads its rows again.
// Thread-safe: searches run in parallel with each other and with adds.
class PostgresVectorStore final : public VectorStore {
 public:
  // Opens the pair `memory_key`, creating its row when missing with `embedding_model`, and
  // reads every memory it holds. Throws StoreError when the database cannot be reached or the
  // pair was made with another embedding model (the message names both). Single adds go
  // through `commits`, which shares the pool.
  static std::unique_ptr<PostgresVectorStore> open(std::shared_ptr<PgPool> pool, std::shared_ptr<PgCommitGroup> commits,
                                                   const std::string& memory_key, const std::string& embedding_model);

  ~PostgresVectorStore() override;
  PostgresVectorStore(const PostgresVectorStore&) = delete;
  PostgresVectorStore& operator=(const PostgresVectorStore&) = delete;

  // Each add is one statement that takes the pair's next position and inserts the memory,
  // committed with the adds of other pairs that wait at the same time (see PgCommitGroup); a
  // batch is one transaction. Durable when it returns (the server's synchronous_commit decides
  // what that means; on by default). Throws StoreError "<describe()> was erased" when another
  // instance erased the pair since this store last read it; the next call opens it afresh.
  void add_embedded(const MemoryDoc& doc, std::vector<float> embedding) override;
  void add_embedded_batch(const std::vector<EmbeddedDoc>& docs) override;
  std::vector<ScoredDoc> search_embedded_scored(const std::vector<float>& query, std::size_t k) const override;
  std::vector<PlacedDoc> newest(std::size_t before, std::size_t limit,
                                Branches branches = Branches::current) const override;
  std::size_t size() const override;
  std::size_t stored_size() const override;
  MemoryView view() const override;
  // The rows cached now, without catching up.
  std::size_t held_size() const override;
  std::size_t dimension() const override;
  // "the pair <key> in the database <host, port, database, user>".
  std::string describe() const override;
  // What the cached rows hold in memory.
  std::size_t resident_bytes() const override;
  void record_pair(const PairIds& pair) override;
  // The pairs recorded as the database holds them now, by any instance (one query).
  PairRecord recorded_pairs() const override;

 private:
  PostgresVectorStore(std::shared_ptr<PgPool> pool, std::shared_ptr<PgCommitGroup> commits, std::string memory_key,
                      std::string embedding_model);
  // Reads the pair's row, made when missing, records `recorded_since` in it and resets the cache.
  void open_pair(PgConnection& db, const std::set<PairIds>& recorded_since) const;
  void store_all(const CheckedBatch& batch);
  // Fetches the rows past those the index holds and the pair's view, and returns that view.
  std::shared_ptr<const MemoryView> catch_up() const;
  // Keeps the view of `text` (none: everything) as the one read last. fetch_mutex_ held.
  void take_view(std::optional<std::string_view> text) const;

  const std::shared_ptr<PgPool> pool_;
  const std::shared_ptr<PgCommitGroup> commits_;
  const std::string memory_key_;
  const std::string embedding_model_;

  // The cache is refreshed by reads, hence mutable.
  mutable std::mutex fetch_mutex_;          // one catch-up or opening at a time
  // The pair's view as the last catch-up read it, and its text (none: no view, everything);
  // under fetch_mutex_. A read uses the view its own catch-up returned.
  mutable std::shared_ptr<const MemoryView> view_ = std::make_shared<const MemoryView>();
  mutable std::optional<std::string> view_text_;
  mutable std::int64_t pruned_ = 0;  // the pair's prunings the cache has read; under fetch_mutex_
  mutable MemoryCore core_;                 // the cached rows
  mutable std::int64_t incarnation_ = -1;   // of the pair's row core_ was read from; under core_'s lock
  mutable std::atomic<bool> erased_{false}; // an add found the row gone: the next call reopens
  mutable std::mutex pairs_mutex_;          // guards pairs_ and recent_pairs_
  mutable std::set<PairIds> pairs_;         // recorded in the incarnation cached
  // Recorded since the last catch-up began: recorded again when that catch-up finds the pair
  // made anew, since the requests that recorded them will store in the new one.
  mutable std::set<PairIds> recent_pairs_;
};

}  // namespace npc
