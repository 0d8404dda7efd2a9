#pragma once
// VectorStore: one player–NPC pair's persistent store of memories with exact similarity search.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "clients/models/embedding.hpp"
#include "clients/store/memory_doc.hpp"
#include "clients/store/store_error.hpp"

namespace npc {

class SqliteDb;
class SqliteStatement;
class VectorIndex;

// One pair's persistent store of memories: the SQLite file <directory>/memories.sqlite3
// (WAL journal, synchronous=FULL), which records the collection name, the embedding model
// and the vector dimension, plus every memory with its float32 embedding. The open store
// keeps all vectors in memory and searches them exactly by cosine similarity.
// Thread-safe: add, search and the accessors may be called from several threads at once;
// searches run in parallel with each other and with the disk write of an add.
class VectorStore {
 public:
  // A memory with its embedding already computed, for add_embedded_batch.
  struct EmbeddedDoc {
    MemoryDoc doc;
    std::vector<float> embedding;
  };

  // Opens the collection `collection` in `directory` (which must exist), creating the
  // store file when it is missing or empty. `embedder` is not owned and must outlive the
  // store. Reads every stored memory into memory; calls no embedding.
  // Throws StoreError, naming the file, when the directory is missing, the file cannot be
  // opened or read, is not a memory store, holds another collection, or was made with
  // another embedding model than embedder.model().
  static std::unique_ptr<VectorStore> open(const std::filesystem::path& directory,
                                           const std::string& collection,
                                           EmbeddingFunction& embedder);

  ~VectorStore();
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  // Embeds doc.page_content (one embedding call, made outside any lock) and stores the
  // memory; it is on disk when add returns. Throws what the embedder throws, or
  // StoreError (see add_embedded); on a throw nothing is stored.
  void add(const MemoryDoc& doc);

  // Embeds `query` (one call, outside any lock) and returns the `k` stored memories
  // nearest to it by cosine similarity, nearest first, equally near ones oldest first;
  // every memory when size() <= k; none when the store is empty. Each comes back with its
  // page_content and metadata exactly as added. Throws what the embedder throws, or
  // StoreError when the query's dimension differs from the stored vectors'.
  std::vector<MemoryDoc> search(std::string_view query, std::size_t k);

  // add without the embedding call. The first memory of a store fixes its dimension.
  // Throws StoreError, storing nothing, when `embedding` is empty, holds a non-finite
  // value or has another dimension than the stored vectors (the message names both), when
  // doc.metadata is not a flat JSON object, or when SQLite fails.
  void add_embedded(const MemoryDoc& doc, std::vector<float> embedding);

  // Stores all of `docs` in one transaction: all of them or, on a throw, none. The same
  // checks and failures as add_embedded; every embedding must have the same dimension.
  // Meant for bulk loads (imports, benchmarks), not for the request path.
  void add_embedded_batch(const std::vector<EmbeddedDoc>& docs);

  // search without the embedding call. Returns {} on an empty store; otherwise throws
  // StoreError when `query` has another dimension than the stored vectors (the message
  // names both) or holds a non-finite value.
  std::vector<MemoryDoc> search_embedded(const std::vector<float>& query, std::size_t k) const;

  // The number of stored memories.
  std::size_t size() const;

  // The dimension of the stored vectors; 0 while the store is empty and has none recorded.
  std::size_t dimension() const;

  // The store file, for messages.
  const std::filesystem::path& file() const { return file_; }

  // The embedding function this store was opened with.
  EmbeddingFunction& embedder() const { return embedder_; }

  // A stored memory and its row: its place in insertion order, from 0. Rows never change,
  // since memories are only ever appended.
  struct RowDoc {
    std::size_t row = 0;
    MemoryDoc doc;
  };
  // A search result with its cosine similarity to the query (from -1 to 1).
  struct ScoredDoc {
    std::size_t row = 0;
    float similarity = 0;
    MemoryDoc doc;
  };

  // The memories with rows below `before` (clamped to size()), newest first, at most `limit`
  // of them: paging backwards through the store, where the last row returned is the next
  // page's `before`. Calls no embedding. Throws StoreError when a memory's stored metadata
  // cannot be read.
  std::vector<RowDoc> newest(std::size_t before, std::size_t limit) const;

  // search_embedded with each result's row and similarity: the same memories in the same
  // order, with the same failures.
  std::vector<ScoredDoc> search_embedded_scored(const std::vector<float>& query,
                                                std::size_t k) const;

  // The store file that open() uses in `directory`.
  static std::filesystem::path file_in(const std::filesystem::path& directory);

  // What a store file holds, read without opening it as a VectorStore.
  struct Summary {
    std::size_t count = 0;
    std::optional<MemoryDoc> newest;  // the memory stored last; none in an empty store
  };

  // Reads the memory count and the newest memory of the store in `directory` through a
  // read-only connection: no store file is created, none is loaded, nothing is registered.
  // A missing or empty store file gives an empty Summary. Throws StoreError when the file
  // cannot be read or is not a memory store.
  static Summary read_summary(const std::filesystem::path& directory);

 private:
  struct Pending;  // one memory on its way in, checked and serialised

  VectorStore(std::filesystem::path file, EmbeddingFunction& embedder);
  void load(const std::string& collection);
  void create(const std::string& collection);
  void store_all(std::vector<Pending>& pending);
  MemoryDoc doc_at(std::size_t row) const;  // index_mutex_ held

  const std::filesystem::path file_;
  EmbeddingFunction& embedder_;

  // Lock order: write_mutex_, then index_mutex_.
  std::mutex write_mutex_;                 // serialises every use of db_ and the statements
  mutable std::shared_mutex index_mutex_;  // guards index_ (shared for searches)

  std::unique_ptr<SqliteDb> db_;
  std::unique_ptr<SqliteStatement> insert_memory_;
  std::unique_ptr<SqliteStatement> record_dimension_;
  std::unique_ptr<VectorIndex> index_;
};

}  // namespace npc
