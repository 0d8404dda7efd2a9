#pragma once
// PostgresVectorStore: one pair's memories in the shared database, searched in memory.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "clients/store/vector_store.hpp"

namespace npc {

class PgPool;
class VectorIndex;

// One pair's store in the shared database: its row in npc_recall_pairs (embedding model,
// dimension, the next position) and its rows in npc_recall_memories, written by any number of
// instances. The open store caches the memories it has read in memory and searches them
// exactly by cosine similarity; before each search, page or count it fetches only the rows
// past the last position it holds, so another instance's adds show on the next call.
// Thread-safe: searches run in parallel with each other and with adds.
class PostgresVectorStore final : public VectorStore {
 public:
  // Opens the pair `memory_key`, creating its row when missing with `embedding_model`, and
  // reads every memory it holds. Throws StoreError when the database cannot be reached or the
  // pair was made with another embedding model (the message names both).
  static std::unique_ptr<PostgresVectorStore> open(std::shared_ptr<PgPool> pool, const std::string& memory_key,
                                                   const std::string& embedding_model);

  ~PostgresVectorStore() override;
  PostgresVectorStore(const PostgresVectorStore&) = delete;
  PostgresVectorStore& operator=(const PostgresVectorStore&) = delete;

  // Each add commits with one statement that takes the pair's next position; durable when it
  // returns (the server's synchronous_commit decides what that means; on by default).
  void add_embedded(const MemoryDoc& doc, std::vector<float> embedding) override;
  void add_embedded_batch(const std::vector<EmbeddedDoc>& docs) override;
  std::vector<ScoredDoc> search_embedded_scored(const std::vector<float>& query, std::size_t k) const override;
  std::vector<PlacedDoc> newest(std::size_t before, std::size_t limit) const override;
  std::size_t size() const override;
  std::size_t dimension() const override;
  // "the pair <key> in the database <host, port, database, user>".
  std::string describe() const override;
  // What the cached rows hold in memory.
  std::size_t resident_bytes() const override;
  void record_pair(const PairIds& pair) override;
  // The pairs recorded when the store opened and those this store recorded since.
  PairRecord recorded_pairs() const override;

 private:
  struct Pending;

  PostgresVectorStore(std::shared_ptr<PgPool> pool, std::string memory_key, std::string embedding_model);
  void load();
  void store_all(const std::vector<Pending>& pending);
  void catch_up() const;  // fetches the rows past those the index holds
  MemoryDoc doc_at(std::size_t position) const;  // index_mutex_ held

  const std::shared_ptr<PgPool> pool_;
  const std::string memory_key_;
  const std::string embedding_model_;

  mutable std::mutex fetch_mutex_;          // one catch-up at a time
  mutable std::shared_mutex index_mutex_;   // guards index_ (shared for searches)
  mutable std::mutex pairs_mutex_;          // guards pairs_ and pairs_complete_
  std::set<PairIds> pairs_;
  bool pairs_complete_ = true;
  std::unique_ptr<VectorIndex> index_;
  mutable std::atomic<std::size_t> resident_bytes_{0};  // index_->heap_bytes(), read without a lock
};

}  // namespace npc
