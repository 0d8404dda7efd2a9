#include "clients/store/sqlite/store_file.hpp"

#include <sqlite3.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "clients/store/sqlite/sqlite_db.hpp"

namespace npc {

// Embeddings are stored as the host's float32 bytes; the files are meant to be
// little-endian, which every machine the service runs on is.
static_assert(std::endian::native == std::endian::little, "store files hold little-endian float32");
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

namespace {

constexpr const char* kFileName = "memories.sqlite3";
// Marks a SQLite file as a memory store ("NPCR"), and the layout version it holds. Version 2
// added the pairs that use a store (the table `pairs` and collection.pairs_complete); a
// version-1 store is brought to version 2 when it opens, keeping every row.
constexpr std::int64_t kApplicationId = 0x4E504352;
constexpr std::int64_t kFormatVersion = 2;
constexpr std::int64_t kFormatWithoutPairs = 1;
// Pages of 2 KiB keep a store's file near the size of its memories. A row (1,536 floats, 6 KiB,
// with its text and metadata) outgrows a page: SQLite keeps its tail in overflow pages that it
// fills whole, and its head (up to 2 KiB) in a leaf page shared with other rows' heads. The file
// takes about 1.02 times the memories' own bytes (at most 1.16 whatever the texts' length), and
// a one-memory store 14 KiB; pages of 16 KiB held two rows each and left a quarter of every page
// empty (1.32 times; 64 KiB for one memory). Only takes effect when the file is created: a
// store made with other pages keeps them.
constexpr const char* kPageSize = "PRAGMA page_size = 2048";
// The pool closes connections without a checkpoint, so the log is copied into the file during a
// commit once it holds about 32 saves: that keeps the log a reopened connection reads small, and
// the checkpoints' syncs as rare with either page size. A save logs five pages of 2 KiB (the
// row's leaf, its three overflow pages, the header page), or two of 16 KiB.
constexpr const char* kCheckpointEvery = "PRAGMA wal_autocheckpoint = 160";
constexpr const char* kCheckpointEvery16KiB = "PRAGMA wal_autocheckpoint = 64";

// The columns of the table `pairs`, the pairs that use a store (several when their keys agree).
// Written once for both texts below, each of which SQLite keeps as it is in the file.
constexpr std::string_view kPairsColumns = R"sql(
  player_id TEXT NOT NULL,
  npc_id TEXT NOT NULL,
  PRIMARY KEY (player_id, npc_id)
) WITHOUT ROWID;
)sql";

// The current layout.
std::string schema() {
  return std::string(R"sql(
CREATE TABLE collection (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  name TEXT NOT NULL,
  embedding_model TEXT NOT NULL,
  dimension INTEGER NOT NULL, -- 0 until the first memory fixes it
  pairs_complete INTEGER NOT NULL DEFAULT 0  -- 1: `pairs` names every pair that stored here
);
CREATE TABLE pairs (          -- the pairs that use this store (several when their keys agree))sql") +
         std::string(kPairsColumns) + R"sql(CREATE TABLE memories (
  id INTEGER PRIMARY KEY,     -- ascending in insertion order
  page_content TEXT NOT NULL,
  metadata TEXT NOT NULL,     -- one JSON object, members in insertion order
  embedding BLOB NOT NULL     -- dimension float32 values, little-endian
);
)sql";
}

// From layout version 1 to 2, in the opening write transaction: the store gains the table of
// pairs, empty, and is marked as holding memories of pairs it cannot name. No row changes.
std::string add_pairs() {
  return std::string(R"sql(
ALTER TABLE collection ADD COLUMN pairs_complete INTEGER NOT NULL DEFAULT 0;
CREATE TABLE pairs ()sql") +
         std::string(kPairsColumns) + R"sql(PRAGMA user_version = 2;
)sql";
}

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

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

std::string version_refusal(const std::string& file, std::int64_t version) {
  return file + ": the store has layout version " + std::to_string(version) + "; this service reads versions " +
         std::to_string(kFormatWithoutPairs) + " and " + std::to_string(kFormatVersion);
}

// Lays the current layout out in a blank file, in the open write transaction.
void create(SqliteDb& db, const std::string& collection, const std::string& embedding_model) {
  db.exec(schema().c_str());
  SqliteStatement insert = db.prepare(
      "INSERT INTO collection (id, name, embedding_model, dimension, pairs_complete) VALUES (1, ?1, ?2, 0, 1)");
  insert.bind_text(1, collection);
  insert.bind_text(2, embedding_model);
  insert.step();
  const std::string header = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                             "; PRAGMA user_version = " + std::to_string(kFormatVersion);
  db.exec(header.c_str());
}

}  // namespace

std::filesystem::path StoreFile::in(const std::filesystem::path& directory) { return directory / kFileName; }

std::unique_ptr<SqliteDb> StoreFile::connect(const std::filesystem::path& path, int flags) {
  const std::string file = path.string();
  auto db = std::make_unique<SqliteDb>(path, flags | SQLITE_OPEN_NOMUTEX, kBusyTimeoutMs);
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
  db->exec(db->query_int("PRAGMA page_size") >= 16384 ? kCheckpointEvery16KiB : kCheckpointEvery);
  db->keep_log_on_close(true);
  return db;
}

std::size_t StoreFile::prepare(SqliteDb& db, const std::string& collection, const std::string& embedding_model) {
  const std::string& file = db.file();
  if (file_kind(db) == FileKind::blank) create(db, collection, embedding_model);
  const std::int64_t version = db.query_int("PRAGMA user_version");
  if (version == kFormatWithoutPairs) {
    db.exec(add_pairs().c_str());
  } else if (version != kFormatVersion) {
    // A newer layout may hold what this service would lose or corrupt by writing.
    throw StoreError(version_refusal(file, version));
  }

  std::int64_t stored_dimension = 0;
  {
    SqliteStatement info = db.prepare("SELECT name, embedding_model, dimension FROM collection WHERE id = 1");
    if (!info.step()) throw StoreError(file + ": the store has no collection record");
    if (info.column_text(0) != collection) {
      throw StoreError(file + ": the store holds the collection " + in_quotes(info.column_text(0)) + ", not " +
                       in_quotes(collection));
    }
    if (info.column_text(1) != embedding_model) {
      throw StoreError(file + ": the store was made with the embedding model " + in_quotes(info.column_text(1)) +
                       ", not " + in_quotes(embedding_model) + "; vectors of different models are never mixed");
    }
    stored_dimension = info.column_int(2);
  }
  if (stored_dimension < 0 || stored_dimension > std::numeric_limits<int>::max() / 4) {
    throw StoreError(file + ": the store records an impossible vector dimension " + std::to_string(stored_dimension));
  }
  return static_cast<std::size_t>(stored_dimension);
}

PairRecord StoreFile::pairs(SqliteDb& db) {
  PairRecord record;
  record.complete = db.query_int("SELECT pairs_complete FROM collection WHERE id = 1") != 0;
  SqliteStatement rows = db.prepare("SELECT player_id, npc_id FROM pairs ORDER BY player_id, npc_id");
  while (rows.step()) record.pairs.push_back(PairIds{std::string(rows.column_text(0)), std::string(rows.column_text(1))});
  return record;
}

void StoreFile::record_pair(SqliteDb& db, const PairIds& pair) {
  SqliteStatement insert = db.prepare("INSERT OR IGNORE INTO pairs (player_id, npc_id) VALUES (?1, ?2)");
  insert.bind_text(1, pair.player_id);
  insert.bind_text(2, pair.npc_id);
  insert.step();
}

void StoreFile::append(SqliteDb& db, const CheckedBatch& batch, bool record_dimension) {
  if (record_dimension) {
    SqliteStatement dimension = db.prepare("UPDATE collection SET dimension = ?1 WHERE id = 1");
    dimension.bind_int(1, static_cast<std::int64_t>(batch.dimension));
    dimension.step();
  }
  // Prepared for each add rather than kept: a kept statement would stay in every open pair's
  // memory, and preparing one costs microseconds beside the commit's milliseconds.
  SqliteStatement insert_memory =
      db.prepare("INSERT INTO memories (page_content, metadata, embedding) VALUES (?1, ?2, ?3)");
  for (const CheckedMemory& m : batch.memories) {
    insert_memory.reset();
    insert_memory.bind_text(1, m.doc->page_content);
    insert_memory.bind_text(2, m.metadata_json);
    insert_memory.bind_blob(3, std::as_bytes(m.embedding));
    insert_memory.step();
  }
}

StoreCatalogue::Summary StoreFile::read_summary(const std::filesystem::path& directory) {
  const std::filesystem::path path = in(directory);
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
    SqliteStatement last = db.prepare("SELECT page_content, metadata FROM memories ORDER BY id DESC LIMIT 1");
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

PairRecord StoreFile::read_pairs(const std::filesystem::path& directory) {
  const std::filesystem::path path = in(directory);
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path, ec);
  if (ec || bytes == 0) return {};  // no store: nothing says whose the place is
  SqliteDb db(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, kBusyTimeoutMs);
  db.exec("BEGIN");
  PairRecord record;
  if (file_kind(db) == FileKind::memory_store) {
    const std::int64_t version = db.query_int("PRAGMA user_version");
    if (version == kFormatVersion) {
      record = pairs(db);
    } else if (version != kFormatWithoutPairs) {
      db.rollback();
      throw StoreError(version_refusal(path.string(), version));
    }
  }
  db.rollback();
  return record;
}

}  // namespace npc
