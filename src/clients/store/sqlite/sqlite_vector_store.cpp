#include "clients/store/sqlite/sqlite_vector_store.hpp"

#include <utility>

#include "clients/store/sqlite/sqlite_db.hpp"
#include "clients/store/sqlite/store_file.hpp"
#include "clients/store/sqlite/store_loader.hpp"
#include "clients/store/vector_index.hpp"

namespace npc {

namespace {

// Memory-mapped reads while a store loads, and none once it is open: an open store's mapping
// would keep its file's pages counted in the process's resident memory.
// On Windows the load reads plainly: a mapped view there holds the file open against a rename or
// a removal (an erasure) until it is unmapped.
#ifdef _WIN32
constexpr const char* kMapForLoad = "PRAGMA mmap_size = 0";
#else
constexpr const char* kMapForLoad = "PRAGMA mmap_size = 1099511627776";
#endif
constexpr const char* kUnmap = "PRAGMA mmap_size = 0";

}  // namespace

SqliteVectorStore::SqliteVectorStore(std::filesystem::path file, std::string collection, std::string embedding_model,
                                     ConnectionPool& pool, std::shared_ptr<const ViewSource> views)
    : file_(std::move(file)),
      collection_(std::move(collection)),
      embedding_model_(std::move(embedding_model)),
      views_(std::move(views)),
      connection_(pool, file_),
      core_("the memory store " + file_.string(), file_.string()) {}

SqliteVectorStore::~SqliteVectorStore() = default;

std::unique_ptr<SqliteVectorStore> SqliteVectorStore::open(const std::filesystem::path& directory,
                                                           const std::string& collection,
                                                           const std::string& embedding_model,
                                                           ConnectionPool& pool,
                                                           std::shared_ptr<const ViewSource> views) {
  if (collection.empty()) throw StoreError("a memory store needs a non-empty collection name");
  std::error_code ec;
  if (!std::filesystem::is_directory(directory, ec)) {
    throw StoreError("cannot open a memory store in " + directory.string() + ": no such directory");
  }
  // Held until the pool counts the loaded store's connection.
  const ConnectionPool::LoadSlot slot = pool.load_slot();
  std::unique_ptr<SqliteVectorStore> store(new SqliteVectorStore(StoreFile::in(directory), collection, embedding_model, pool, std::move(views)));
  try {
    store->load(collection);
  } catch (const StoreError& e) {
    throw StoreError(std::string("cannot open the memory store ") + e.what(),
                     e.lacks_resources() ? StoreError::Cause::resources : StoreError::Cause::store);
  }
  store->connection_.settle();
  return store;
}

void SqliteVectorStore::load(const std::string& collection) {
  SqliteDb& db = connection_.open_for_load();
  // The load reads the file straight from the kernel's page cache through a mapping, rather
  // than copying every page into SQLite's cache first; the mapping is gone once loaded.
  db.exec(kMapForLoad);
  // One write transaction for checking, creating and loading, so that a second process
  // opening the same new file cannot create it twice or see it half made.
  SqliteTransaction transaction(db);
  const std::size_t stored_dimension = StoreFile::prepare(db, collection, embedding_model_);
  std::unique_ptr<VectorIndex> index = load_index(db, stored_dimension);
  PairRecord record = StoreFile::pairs(db);
  transaction.commit();
  db.exec(kUnmap);
  pairs_ = std::set<PairIds>(record.pairs.begin(), record.pairs.end());
  pairs_complete_ = record.complete;
  // An open store is served from the index: what loading it left in SQLite's cache would only
  // add to every open pair's resident memory.
  core_.replace(std::move(*index));
  db.release_cache();
}

void SqliteVectorStore::record_pair(const PairIds& pair) {
  {
    std::lock_guard lock(pairs_mutex_);
    if (pairs_.contains(pair)) return;
  }
  LentConnection::Use use(connection_);
  SqliteDb& db = use.db();
  SqliteTransaction transaction(db);
  StoreFile::record_pair(db, pair);
  transaction.commit();
  db.release_cache();
  std::lock_guard lock(pairs_mutex_);
  pairs_.insert(pair);
}

PairRecord SqliteVectorStore::recorded_pairs() const {
  std::lock_guard lock(pairs_mutex_);
  return PairRecord{std::vector<PairIds>(pairs_.begin(), pairs_.end()), pairs_complete_};
}

void SqliteVectorStore::add_embedded(const MemoryDoc& doc, std::vector<float> embedding) {
  store_all(checked_memory(doc, embedding));
}

void SqliteVectorStore::add_embedded_batch(const std::vector<EmbeddedDoc>& docs) { store_all(checked_batch(docs)); }

void SqliteVectorStore::store_all(const CheckedBatch& batch) {
  if (batch.memories.empty()) return;
  LentConnection::Use use(connection_);
  // The index only changes within a use, so its dimension stays as read here.
  const std::size_t stored_dimension = core_.dimension();
  if (stored_dimension != 0 && batch.dimension != stored_dimension) {
    throw StoreError(dimension_mismatch(batch.dimension, stored_dimension, describe()));
  }
  // Make room first, so that nothing can fail once the rows are committed.
  core_.reserve(batch);

  SqliteDb& db = use.db();
  SqliteTransaction transaction(db);
  StoreFile::append(db, batch, stored_dimension == 0);
  transaction.commit();
  // The pages the insert read and wrote are on disk now; an open pair keeps none of them.
  db.release_cache();
  core_.append(batch);
}

std::vector<VectorStore::PlacedDoc> SqliteVectorStore::newest(std::size_t before, std::size_t limit,
                                                              Branches branches) const {
  return core_.newest(before, limit, *read_view(), branches);
}

std::vector<VectorStore::ScoredDoc> SqliteVectorStore::search_embedded_scored(const std::vector<float>& query,
                                                                               std::size_t k) const {
  return core_.search(query, k, *read_view());
}

std::size_t SqliteVectorStore::size() const { return core_.size(*read_view()); }

std::shared_ptr<const MemoryView> SqliteVectorStore::read_view() const {
  if (!views_) return view_from(nullptr, collection_);
  if (std::shared_ptr<const MemoryView> pruned = views_->pruned_of(collection_)) {
    std::lock_guard lock(blanked_mutex_);
    if (pruned != blanked_) {
      core_.with_exclusive([&](VectorIndex& index) {
        for (const PositionRange& span : pruned->spans_below(index.size()))
          for (std::size_t position = span.begin; position < span.end; ++position) index.blank(position);
      });
      blanked_ = std::move(pruned);
    }
  }
  return views_->view_of(collection_);
}

std::size_t SqliteVectorStore::stored_size() const { return core_.size(); }

MemoryView SqliteVectorStore::view() const { return *read_view(); }

std::size_t SqliteVectorStore::dimension() const { return core_.dimension(); }

std::size_t SqliteVectorStore::resident_bytes() const { return core_.resident_bytes(); }

std::string SqliteVectorStore::describe() const { return "the memory store " + file_.string(); }

}  // namespace npc
