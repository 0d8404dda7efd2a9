#pragma once
// SqliteVectorStore: one pair's memories in an SQLite file of its own, searched in memory.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "clients/store/checkpoint_book.hpp"
#include "clients/store/memory_core.hpp"
#include "clients/store/sqlite/connection_pool.hpp"
#include "clients/store/sqlite/lent_connection.hpp"
#include "clients/store/vector_store.hpp"

namespace npc {

// One pair's persistent store of memories: the store file in its directory (see StoreFile),
// which records the collection name, the embedding model, the vector dimension and the pairs
// that use it, plus every memory with its float32 embedding; a memory's position is its row's
// place in insertion order. The open store keeps all vectors in memory (a MemoryCore) and
// searches them exactly by cosine similarity. Its SQLite connection is needed only to write:
// one lent by a ConnectionPool (see LentConnection). Once the store itself closes, the file is
// whole without its log.
// Thread-safe: searches run in parallel with each other and with the disk write of an add.
class SqliteVectorStore final : public VectorStore {
 public:
  // Opens the collection `collection` in `directory` (which must exist), creating the
  // store file when it is missing or empty and recording `embedding_model` in it. Reads every
  // stored memory into memory. Throws StoreError, naming the file, when the directory is
  // missing, the file cannot be opened or read, is not a memory store, holds another
  // collection, was made with another embedding model than `embedding_model`, or has a layout
  // version other than 1 or 2. A version-1 store gains the (empty, incomplete) record of pairs
  // and becomes version 2 in the same write transaction, keeping every row. An open that lacks
  // descriptors or memory is retried through the descriptor budget, and throws
  // OutOfDescriptors when that did not help; the store's connection belongs to `pool`, which
  // must outlive the store. Its reads take the view of `collection` from `views` (every
  // memory without one).
  static std::unique_ptr<SqliteVectorStore> open(const std::filesystem::path& directory,
                                                 const std::string& collection,
                                                 const std::string& embedding_model,
                                                 ConnectionPool& pool = ConnectionPool::shared(),
                                                 std::shared_ptr<const ViewSource> views = nullptr);

  ~SqliteVectorStore() override;
  SqliteVectorStore(const SqliteVectorStore&) = delete;
  SqliteVectorStore& operator=(const SqliteVectorStore&) = delete;

  void add_embedded(const MemoryDoc& doc, std::vector<float> embedding) override;
  void add_embedded_batch(const std::vector<EmbeddedDoc>& docs) override;
  std::vector<ScoredDoc> search_embedded_scored(const std::vector<float>& query, std::size_t k) const override;
  std::vector<PlacedDoc> newest(std::size_t before, std::size_t limit,
                                Branches branches = Branches::current) const override;
  std::size_t size() const override;
  std::size_t stored_size() const override;
  MemoryView view() const override;
  std::size_t dimension() const override;
  // "the memory store <file>".
  std::string describe() const override;
  void record_pair(const PairIds& pair) override;
  PairRecord recorded_pairs() const override;
  // The index's heap bytes, as of the last load or add.
  std::size_t resident_bytes() const override;

  // The store file, for messages.
  const std::filesystem::path& file() const { return file_; }

 private:
  SqliteVectorStore(std::filesystem::path file, std::string collection, std::string embedding_model,
                    ConnectionPool& pool, std::shared_ptr<const ViewSource> views);
  void load(const std::string& collection);
  void store_all(const CheckedBatch& batch);
  // The pair's view, after emptying in memory the rows pruned on disk since the last read.
  std::shared_ptr<const MemoryView> read_view() const;

  const std::filesystem::path file_;
  const std::string collection_;
  const std::string embedding_model_;
  const std::shared_ptr<const ViewSource> views_;

  // Lock order: a use of connection_, then core_'s, pairs_mutex_ or the pool's; blanked_mutex_,
  // then core_'s. Every write, and every change of core_ but a read's emptying of pruned rows
  // (which the file holds already), happens within a use of connection_.
  LentConnection connection_;
  mutable MemoryCore core_;  // mutable for that emptying only
  mutable std::mutex pairs_mutex_;  // guards pairs_ and pairs_complete_
  std::set<PairIds> pairs_;
  bool pairs_complete_ = true;
  mutable std::mutex blanked_mutex_;  // guards blanked_
  mutable std::shared_ptr<const MemoryView> blanked_;  // the pruned positions emptied in core_
};

}  // namespace npc
