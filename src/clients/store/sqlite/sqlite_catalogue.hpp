#pragma once
// SqliteCatalogue: the pairs as directories under one store root, each with its SQLite file.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "clients/store/sqlite/connection_pool.hpp"
#include "clients/store/store_catalogue.hpp"

namespace npc {

class CatalogueIndex;
class SqliteCheckpointBook;

// The store root, relative to the working directory.
inline const std::filesystem::path VECTOR_STORE_DIR = "./vector_stores";

// Every pair in a directory <root>/<memory_key> of its own, holding the pair's
// SqliteVectorStore file, an index of the stored pairs in the root (CatalogueIndex), which
// the stores it opens keep up to date, and the root's checkpoint book (SqliteCheckpointBook),
// whose views the stores it opens read. Thread-safe.
class SqliteCatalogue final : public StoreCatalogue {
 public:
  // Pairs under `root`; every store records and checks `embedding_model`, and keeps its
  // connection in `pool`, which must outlive the stores.
  SqliteCatalogue(std::filesystem::path root, std::string embedding_model,
                  ConnectionPool& pool = ConnectionPool::shared());
  ~SqliteCatalogue() override;
  SqliteCatalogue(const SqliteCatalogue&) = delete;
  SqliteCatalogue& operator=(const SqliteCatalogue&) = delete;

  // Creates the root with its parents, opens the checkpoint book (undoing an import a crash
  // interrupted), removes what an interrupted erase left and checks the index of pairs
  // against the store files, rebuilding what is missing or stale. Throws
  // std::runtime_error "cannot create the store root <root>: <cause>" when it cannot be made
  // or exists and is not a directory, and "cannot keep the index of pairs ..." when the index
  // file cannot be made.
  void prepare() override;

  // Creates, writes and removes a probe file in the root.
  void check_writable() const override;

  // Creates <root>/<memory_key> when missing and opens the collection `memory_key` in it; the
  // store reports its writes and its close to the index.
  std::unique_ptr<VectorStore> open(const std::string& memory_key) override;

  // unknown without the pair's directory; without_store when its store file is missing or
  // still empty (its first request failed before the store was made); stored otherwise.
  PairState find(const std::string& memory_key) const override;

  // The names of the directories under the root, but for the root's own (an erase's, an
  // import's).
  std::vector<std::string> keys() const override;

  Summary summarize(const std::string& memory_key) const override;
  PairRecord pairs_of(const std::string& memory_key) const override;

  // Read from the index; the first call checks the index when prepare() did not. A page costs
  // the same however many pairs there are, but for a filter that few pairs match.
  PairPage list_pairs(const std::string& filter, const std::optional<std::string>& cursor,
                      std::size_t limit) const override;

  // Renames <root>/<memory_key> to a name no key can have (it has no "_"), then removes that
  // with the store file and its -wal and -shm files: a crash part-way leaves no half-removed
  // pair, and prepare() removes what a crash left.
  bool erase(const std::string& memory_key) override;

  // The root's book; its operations throw StoreError until prepare().
  CheckpointBook& checkpoints() override;

  const std::filesystem::path& root() const { return root_; }

 private:
  // find(memory_key) == stored, in one system call.
  bool has_store(const std::string& memory_key) const;

  const std::filesystem::path root_;
  const std::string embedding_model_;
  ConnectionPool& pool_;
  const std::shared_ptr<CatalogueIndex> index_;
  const std::shared_ptr<SqliteCheckpointBook> book_;
};

}  // namespace npc
