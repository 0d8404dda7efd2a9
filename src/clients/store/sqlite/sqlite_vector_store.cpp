#include "clients/store/sqlite/sqlite_vector_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <span>
#include <utility>

#include "clients/store/sqlite/sqlite_db.hpp"
#include "clients/store/sqlite/store_loader.hpp"
#include "clients/store/vector_index.hpp"

namespace npc {

// Embeddings are stored as the host's float32 bytes; the files are meant to be
// little-endian, which every machine the service runs on is.
static_assert(std::endian::native == std::endian::little, "store files hold little-endian float32");
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

namespace {

constexpr const char* kFileName = "memories.sqlite3";
constexpr int kBusyTimeoutMs = 5000;
// Marks a SQLite file as a memory store ("NPCR"), and the layout version it holds. Version 2
// added the pairs that use a store (the table `pairs` and collection.pairs_complete); a
// version-1 store is brought to version 2 when it opens, keeping every row.
constexpr std::int64_t kApplicationId = 0x4E504352;
constexpr std::int64_t kFormatVersion = 2;
constexpr std::int64_t kFormatWithoutPairs = 1;
// Pages of 16 KiB hold two rows of 1,536 floats each with no overflow chain, which keeps
// loading a large store one sequential read. Only takes effect when the file is created.
constexpr const char* kPageSize = "PRAGMA page_size = 16384";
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
// The pool closes connections without a checkpoint, so the log is copied into the file during a
// commit once it reaches 64 pages (1 MiB): that keeps the log a reopened connection reads small.
constexpr const char* kCheckpointEvery = "PRAGMA wal_autocheckpoint = 64";
// How many idle connections an open that lacked descriptors closes before it tries again.
constexpr std::size_t kClosedOnShortage = 16;
// How many times a connection is tried while descriptors run short, each after such a close.
constexpr int kOpenAttemptsOnShortage = 4;

constexpr const char* kSchema = R"sql(
CREATE TABLE collection (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  name TEXT NOT NULL,
  embedding_model TEXT NOT NULL,
  dimension INTEGER NOT NULL, -- 0 until the first memory fixes it
  pairs_complete INTEGER NOT NULL DEFAULT 0  -- 1: `pairs` names every pair that stored here
);
CREATE TABLE pairs (          -- the pairs that use this store (several when their keys agree)
  player_id TEXT NOT NULL,
  npc_id TEXT NOT NULL,
  PRIMARY KEY (player_id, npc_id)
) WITHOUT ROWID;
CREATE TABLE memories (
  id INTEGER PRIMARY KEY,     -- ascending in insertion order
  page_content TEXT NOT NULL,
  metadata TEXT NOT NULL,     -- one JSON object, members in insertion order
  embedding BLOB NOT NULL     -- dimension float32 values, little-endian
);
)sql";

// From layout version 1 to 2, in the opening write transaction: the store gains the table of
// pairs, empty, and is marked as holding memories of pairs it cannot name. No row changes.
constexpr const char* kAddPairs = R"sql(
ALTER TABLE collection ADD COLUMN pairs_complete INTEGER NOT NULL DEFAULT 0;
CREATE TABLE pairs (
  player_id TEXT NOT NULL,
  npc_id TEXT NOT NULL,
  PRIMARY KEY (player_id, npc_id)
) WITHOUT ROWID;
PRAGMA user_version = 2;
)sql";

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string dimension_mismatch(std::size_t got, std::size_t stored, const std::string& store) {
  return "the embedding has " + std::to_string(got) + " dimensions, but " + store + " holds vectors of " +
         std::to_string(stored) + " dimensions; vectors of different dimensions are never mixed";
}

enum class FileKind { blank, memory_store };

// What `db` holds: a blank database (no application id, no tables), which a store may be made
// in, or a memory store. Throws StoreError for any other database; the query itself throws for
// a file that is not a database at all.
FileKind file_kind(SqliteDb& db) {
  const std::int64_t application_id = db.query_int("PRAGMA application_id");
  if (application_id == kApplicationId) return FileKind::memory_store;
  if (application_id == 0 && db.query_int("SELECT count(*) FROM sqlite_schema") == 0) return FileKind::blank;
  throw StoreError(db.file() + ": the file is an SQLite database but not a memory store");
}

// The recorded pairs of a store of the current layout, in `db`'s open transaction.
PairRecord read_pair_record(SqliteDb& db) {
  PairRecord record;
  record.complete = db.query_int("SELECT pairs_complete FROM collection WHERE id = 1") != 0;
  SqliteStatement rows = db.prepare("SELECT player_id, npc_id FROM pairs ORDER BY player_id, npc_id");
  while (rows.step()) record.pairs.push_back(PairIds{std::string(rows.column_text(0)), std::string(rows.column_text(1))});
  return record;
}

std::string version_refusal(const std::string& file, std::int64_t version) {
  return file + ": the store has layout version " + std::to_string(version) + "; this service reads versions " +
         std::to_string(kFormatWithoutPairs) + " and " + std::to_string(kFormatVersion);
}

void check_finite(std::span<const float> embedding) {
  for (float x : embedding) {
    if (!std::isfinite(x)) throw StoreError("the embedding holds a NaN or infinite value");
  }
}

}  // namespace

struct SqliteVectorStore::Pending {
  const MemoryDoc* doc;
  std::span<const float> embedding;
  std::string metadata_json;
};

SqliteVectorStore::SqliteVectorStore(std::filesystem::path file, std::string embedding_model, ConnectionPool& pool)
    : file_(std::move(file)),
      embedding_model_(std::move(embedding_model)),
      pool_(pool),
      index_(std::make_unique<VectorIndex>()) {}

SqliteVectorStore::~SqliteVectorStore() {
  pool_.forget(connection_);
  if (!loaded_) return;
  // A store closing for good leaves its file whole, as a copy of the file alone expects: its
  // last connection copies the log in and removes it. Only the pool's closes skip that.
  try {
    std::error_code ec;
    if (!db_ && std::filesystem::file_size(file_.string() + "-wal", ec) > 0 && !ec)
      db_ = std::make_unique<SqliteDb>(file_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, kBusyTimeoutMs);
    if (db_) {
      db_->keep_log_on_close(false);
      // Reads the log, so that the close below, as the file's last connection, copies it in.
      db_->exec("PRAGMA wal_checkpoint(PASSIVE)");
    }
  } catch (const StoreError&) {
    // Left as it is: whoever opens the file next reads the log.
  }
}

std::unique_ptr<SqliteVectorStore> SqliteVectorStore::open(const std::filesystem::path& directory,
                                                           const std::string& collection,
                                                           const std::string& embedding_model,
                                                           ConnectionPool& pool) {
  if (collection.empty()) throw StoreError("a memory store needs a non-empty collection name");
  std::error_code ec;
  if (!std::filesystem::is_directory(directory, ec)) {
    throw StoreError("cannot open a memory store in " + directory.string() + ": no such directory");
  }
  // Held until the pool counts the loaded store's connection.
  const ConnectionPool::LoadSlot slot = pool.load_slot();
  std::unique_ptr<SqliteVectorStore> store(new SqliteVectorStore(directory / kFileName, embedding_model, pool));
  try {
    store->load(collection);
  } catch (const StoreError& e) {
    throw StoreError(std::string("cannot open the memory store ") + e.what(),
                     e.lacks_resources() ? StoreError::Cause::resources : StoreError::Cause::store);
  }
  store->loaded_ = true;
  std::lock_guard write_lock(store->write_mutex_);
  store->used_connection();
  return store;
}

std::unique_ptr<SqliteDb> SqliteVectorStore::connect(int flags) {
  const std::string file = file_.string();
  auto attempt = [&] {
    auto db = std::make_unique<SqliteDb>(file_, flags | SQLITE_OPEN_NOMUTEX, kBusyTimeoutMs);
    if (db->read_only()) {
      // SQLite opens read-only when it cannot open for writing, also for want of a descriptor.
      throw StoreError(file + ": the file is read-only",
                       descriptor_left() ? StoreError::Cause::store : StoreError::Cause::resources);
    }
    // Only reads until the file is known to be a memory store (or empty): another program's
    // database, or a file that is not a database at all, is refused without being changed.
    file_kind(*db);
    db->exec(kPageSize);
    const std::string journal = db->query_text("PRAGMA journal_mode = WAL");
    if (journal != "wal") {
      throw StoreError(file + ": cannot use the WAL journal (the journal mode stays " + in_quotes(journal) + ")");
    }
    db->exec("PRAGMA synchronous = FULL");
    // Searches are served from memory and writes only append, so SQLite's page cache would
    // only hold pages of the load scan: keep it small (256 KiB instead of 2 MiB).
    db->exec("PRAGMA cache_size = -256");
    db->exec(kCheckpointEvery);
    db->keep_log_on_close(true);
    return db;
  };
  // Out of descriptors, idle connections of other stores are closed and the open tried again, a
  // few times, since other threads may take the freed descriptors first.
  for (int tries = 1;; ++tries) {
    try {
      return attempt();
    } catch (const StoreError& e) {
      if (!e.lacks_resources() || tries == kOpenAttemptsOnShortage) throw;
      std::vector<std::unique_ptr<SqliteDb>> idle = pool_.take_idle(kClosedOnShortage, &connection_);
      if (idle.empty()) throw;
      idle.clear();  // closes them, freeing their descriptors
    }
  }
}

SqliteDb& SqliteVectorStore::connection() {
  if (!db_) {
    // The file is a memory store: it was loaded from, and only the pool closed it since.
    db_ = connect(SQLITE_OPEN_READWRITE);
    reopened_ = true;
  }
  return *db_;
}

void SqliteVectorStore::used_connection() {
  if (!db_) return;
  // Closed here, outside the pool's lock; without a checkpoint, so no disk write.
  std::vector<std::unique_ptr<SqliteDb>> beyond = pool_.use(connection_, std::exchange(reopened_, false));
}

void SqliteVectorStore::load(const std::string& collection) {
  const std::string file = file_.string();
  db_ = connect(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  reopened_ = true;

  // The load reads the file straight from the kernel's page cache through a mapping, rather
  // than copying every page into SQLite's cache first; the mapping is gone once loaded.
  db_->exec(kMapForLoad);
  // One write transaction for checking, creating and loading, so that a second process
  // opening the same new file cannot create it twice or see it half made.
  SqliteTransaction transaction(*db_);
  if (file_kind(*db_) == FileKind::blank) create(collection);
  const std::int64_t version = db_->query_int("PRAGMA user_version");
  if (version == kFormatWithoutPairs) {
    db_->exec(kAddPairs);
  } else if (version != kFormatVersion) {
    // A newer layout may hold what this service would lose or corrupt by writing.
    throw StoreError(version_refusal(file, version));
  }

  std::int64_t stored_dimension = 0;
  {
    SqliteStatement info =
        db_->prepare("SELECT name, embedding_model, dimension FROM collection WHERE id = 1");
    if (!info.step()) throw StoreError(file + ": the store has no collection record");
    if (info.column_text(0) != collection) {
      throw StoreError(file + ": the store holds the collection " + in_quotes(info.column_text(0)) +
                       ", not " + in_quotes(collection));
    }
    if (info.column_text(1) != embedding_model_) {
      throw StoreError(file + ": the store was made with the embedding model " +
                       in_quotes(info.column_text(1)) + ", not " + in_quotes(embedding_model_) +
                       "; vectors of different models are never mixed");
    }
    stored_dimension = info.column_int(2);
  }
  if (stored_dimension < 0 || stored_dimension > std::numeric_limits<int>::max() / 4) {
    throw StoreError(file + ": the store records an impossible vector dimension " +
                     std::to_string(stored_dimension));
  }
  index_ = load_index(*db_, static_cast<std::size_t>(stored_dimension));
  PairRecord record = read_pair_record(*db_);
  transaction.commit();
  db_->exec(kUnmap);
  pairs_ = std::set<PairIds>(record.pairs.begin(), record.pairs.end());
  pairs_complete_ = record.complete;
  // An open store is served from the index: what loading it left in SQLite's cache and in the
  // text buffer's spare room would only add to every open pair's resident memory.
  index_->shrink_to_fit();
  resident_bytes_ = index_->heap_bytes();
  db_->release_cache();
}

void SqliteVectorStore::create(const std::string& collection) {
  db_->exec(kSchema);
  SqliteStatement insert = db_->prepare(
      "INSERT INTO collection (id, name, embedding_model, dimension, pairs_complete) VALUES (1, ?1, ?2, 0, 1)");
  insert.bind_text(1, collection);
  insert.bind_text(2, embedding_model_);
  insert.step();
  const std::string header = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                             "; PRAGMA user_version = " + std::to_string(kFormatVersion);
  db_->exec(header.c_str());
}

void SqliteVectorStore::record_pair(const PairIds& pair) {
  {
    std::lock_guard lock(pairs_mutex_);
    if (pairs_.contains(pair)) return;
  }
  std::lock_guard write_lock(write_mutex_);
  SqliteDb& db = connection();
  const ConnectionInUse in_use{*this};
  SqliteTransaction transaction(db);
  SqliteStatement insert = db.prepare("INSERT OR IGNORE INTO pairs (player_id, npc_id) VALUES (?1, ?2)");
  insert.bind_text(1, pair.player_id);
  insert.bind_text(2, pair.npc_id);
  insert.step();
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
  std::vector<Pending> pending;
  pending.push_back(Pending{&doc, embedding, {}});
  store_all(pending);
}

void SqliteVectorStore::add_embedded_batch(const std::vector<EmbeddedDoc>& docs) {
  std::vector<Pending> pending;
  pending.reserve(docs.size());
  for (const EmbeddedDoc& d : docs) pending.push_back(Pending{&d.doc, d.embedding, {}});
  store_all(pending);
}

void SqliteVectorStore::store_all(std::vector<Pending>& pending) {
  if (pending.empty()) return;

  // Everything that can be checked without the store happens before any lock.
  const std::size_t dimension = pending.front().embedding.size();
  std::size_t text_bytes = 0;
  for (Pending& p : pending) {
    if (p.embedding.empty()) throw StoreError("the embedding is empty");
    if (p.embedding.size() != dimension) {
      throw StoreError("the embeddings of one batch have " + std::to_string(dimension) + " and " +
                       std::to_string(p.embedding.size()) + " dimensions");
    }
    check_finite(p.embedding);
    const Json& metadata = p.doc->metadata;
    if (!metadata.is_object()) throw StoreError("the metadata is not a JSON object");
    for (const auto& [key, value] : metadata.items()) {
      if (value.is_structured()) {
        throw StoreError("the metadata member " + in_quotes(key) + " holds a nested value");
      }
    }
    try {
      p.metadata_json = metadata.dump();
    } catch (const Json::exception& e) {
      throw StoreError(std::string("the metadata cannot be stored: ") + e.what());
    }
    if (p.doc->page_content.size() > std::numeric_limits<std::uint32_t>::max() ||
        p.metadata_json.size() > std::numeric_limits<std::uint32_t>::max()) {
      throw StoreError("the memory's text is too long to store");
    }
    text_bytes += p.doc->page_content.size() + p.metadata_json.size();
  }

  std::lock_guard write_lock(write_mutex_);
  // index_ only changes under write_mutex_ too, so reading it here needs no other lock.
  const std::size_t stored_dimension = index_->dimension();
  if (stored_dimension != 0 && dimension != stored_dimension) {
    throw StoreError(dimension_mismatch(dimension, stored_dimension, describe()));
  }
  {
    // Make room first, so that nothing can fail once the rows are committed.
    std::unique_lock index_lock(index_mutex_);
    index_->reserve(pending.size(), dimension, text_bytes);
  }

  SqliteDb& db = connection();
  const ConnectionInUse in_use{*this};
  SqliteTransaction transaction(db);
  if (stored_dimension == 0) {
    SqliteStatement record_dimension = db.prepare("UPDATE collection SET dimension = ?1 WHERE id = 1");
    record_dimension.bind_int(1, static_cast<std::int64_t>(dimension));
    record_dimension.step();
  }
  // Prepared for each add rather than kept: a kept statement would stay in every open pair's
  // memory, and preparing one costs microseconds beside the commit's milliseconds.
  SqliteStatement insert_memory =
      db.prepare("INSERT INTO memories (page_content, metadata, embedding) VALUES (?1, ?2, ?3)");
  for (const Pending& p : pending) {
    insert_memory.reset();
    insert_memory.bind_text(1, p.doc->page_content);
    insert_memory.bind_text(2, p.metadata_json);
    insert_memory.bind_blob(3, std::as_bytes(p.embedding));
    insert_memory.step();
  }
  transaction.commit();
  // The pages the insert read and wrote are on disk now; an open pair keeps none of them.
  db.release_cache();

  std::unique_lock index_lock(index_mutex_);
  for (const Pending& p : pending) {
    index_->append(p.embedding, p.doc->page_content, p.metadata_json);
  }
  resident_bytes_ = index_->heap_bytes();
}

MemoryDoc SqliteVectorStore::doc_at(std::size_t position) const {
  MemoryDoc doc;
  doc.page_content = index_->page_content(position);
  try {
    doc.metadata = Json::parse(index_->metadata_json(position));
  } catch (const Json::exception& e) {
    throw StoreError(file_.string() + ": a memory has unreadable metadata: " + e.what());
  }
  return doc;
}

std::vector<VectorStore::PlacedDoc> SqliteVectorStore::newest(std::size_t before, std::size_t limit) const {
  std::shared_lock lock(index_mutex_);
  std::vector<PlacedDoc> docs;
  for (std::size_t position = std::min(before, index_->size()); position > 0 && docs.size() < limit;) {
    --position;
    docs.push_back(PlacedDoc{position, doc_at(position)});
  }
  return docs;
}

std::vector<VectorStore::ScoredDoc> SqliteVectorStore::search_embedded_scored(
    const std::vector<float>& query, std::size_t k) const {
  check_finite(query);
  std::shared_lock lock(index_mutex_);
  if (index_->size() == 0) return {};
  if (query.size() != index_->dimension()) {
    throw StoreError(dimension_mismatch(query.size(), index_->dimension(), describe()));
  }
  std::vector<ScoredDoc> docs;
  for (const auto& [position, similarity] : index_->nearest_scored(query, k)) {
    docs.push_back(ScoredDoc{position, similarity, doc_at(position)});
  }
  return docs;
}

std::filesystem::path SqliteVectorStore::file_in(const std::filesystem::path& directory) {
  return directory / kFileName;
}

StoreCatalogue::Summary SqliteVectorStore::read_summary(const std::filesystem::path& directory) {
  const std::filesystem::path path = file_in(directory);
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path, ec);
  if (ec || bytes == 0) return {};  // never made, or made and not yet written
  SqliteDb db(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, kBusyTimeoutMs);
  const std::string file = path.string();
  // Read the header and the rows in one snapshot, so that an add in between cannot make the
  // count and the newest memory disagree.
  db.exec("BEGIN");
  if (file_kind(db) == FileKind::blank) {
    // Another connection is creating it right now, or its creation never committed.
    db.rollback();
    return {};
  }
  StoreCatalogue::Summary summary;
  summary.count = static_cast<std::size_t>(db.query_int("SELECT count(*) FROM memories"));
  {
    SqliteStatement last =
        db.prepare("SELECT page_content, metadata FROM memories ORDER BY id DESC LIMIT 1");
    if (last.step()) {
      MemoryDoc doc;
      doc.page_content = last.column_text(0);
      try {
        doc.metadata = Json::parse(last.column_text(1));
      } catch (const Json::exception& e) {
        throw StoreError(file + ": a memory has unreadable metadata: " + e.what());
      }
      summary.newest = std::move(doc);
    }
  }
  db.rollback();
  return summary;
}

PairRecord SqliteVectorStore::read_pairs(const std::filesystem::path& directory) {
  const std::filesystem::path path = file_in(directory);
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path, ec);
  if (ec || bytes == 0) return {};  // no store: nothing says whose the place is
  SqliteDb db(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, kBusyTimeoutMs);
  db.exec("BEGIN");
  PairRecord record;
  if (file_kind(db) == FileKind::memory_store) {
    const std::int64_t version = db.query_int("PRAGMA user_version");
    if (version == kFormatVersion) {
      record = read_pair_record(db);
    } else if (version != kFormatWithoutPairs) {
      db.rollback();
      throw StoreError(version_refusal(path.string(), version));
    }
  }
  db.rollback();
  return record;
}

std::size_t SqliteVectorStore::size() const {
  std::shared_lock lock(index_mutex_);
  return index_->size();
}

std::size_t SqliteVectorStore::dimension() const {
  std::shared_lock lock(index_mutex_);
  return index_->dimension();
}

std::size_t SqliteVectorStore::resident_bytes() const { return resident_bytes_.load(std::memory_order_relaxed); }

std::string SqliteVectorStore::describe() const { return "the memory store " + file_.string(); }

}  // namespace npc
