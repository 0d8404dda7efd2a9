/*
 * Reads and writes the rows of a pair's store file over short-lived connections, one opened per
 * call. The two readers share a read-only snapshot helper and treat an absent file, an empty one
 * or one without a memories table as an empty store. The two writers go through StoreFile::connect
 * and do their work in one transaction, so a throw before the commit leaves no row changed.
 * Positions count from 0 and row ids from 1, and the code converts between them at each boundary.
 */
#include "clients/store/sqlite/store_rows.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <system_error>

#include "clients/store/sqlite/sqlite_db.hpp"
#include "clients/store/sqlite/store_file.hpp"

namespace npc {

namespace {

// A read-only connection to the store file in `directory`, in an open read transaction; none
// when there is no file with content yet.
std::unique_ptr<SqliteDb> read_snapshot(const std::filesystem::path& directory) {
  const std::filesystem::path path = StoreFile::in(directory);
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path, ec);
  if (ec || bytes == 0) return nullptr;
  auto db = std::make_unique<SqliteDb>(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, StoreFile::kBusyTimeoutMs);
  // A plain BEGIN is deferred: SQLite fixes the snapshot at the first read after it, and later
  // queries on this connection see that same state even if another connection commits in between.
  db->exec("BEGIN");
  return db;
}

// Asked before querying memories, because preparing a statement on a table that does not exist
// fails.
bool has_memories_table(SqliteDb& db) {
  return db.query_int("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'memories'") != 0;
}

// Counts the rows of the latest completed INSERT, UPDATE or DELETE on this connection, so it must
// be read before the next one runs.
std::int64_t changes(SqliteDb& db) { return db.query_int("SELECT changes()"); }

}  // namespace

std::size_t StoreRows::committed(const std::filesystem::path& directory) {
  const std::unique_ptr<SqliteDb> db = read_snapshot(directory);
  if (!db) return 0;
  // The highest id equals the count because ids are dense from 1 and pruning keeps rows: with ids
  // 1 to 5 the result is 5, the position of the row that will get id 6.
  const std::int64_t last = has_memories_table(*db) ? db->query_int("SELECT coalesce(max(id), 0) FROM memories") : 0;
  db->rollback();
  return static_cast<std::size_t>(last);
}

StoreRows::Kept StoreRows::read(const std::filesystem::path& directory) {
  Kept kept;
  const std::unique_ptr<SqliteDb> db = read_snapshot(directory);
  if (!db || !has_memories_table(*db)) return kept;
  kept.dimension = static_cast<std::size_t>(db->query_int("SELECT dimension FROM collection WHERE id = 1"));
  const std::size_t vector_bytes = kept.dimension * sizeof(float);
  SqliteStatement rows = db->prepare("SELECT id, page_content, metadata, embedding FROM memories ORDER BY id");
  while (rows.step()) {
    const auto id = static_cast<std::size_t>(rows.column_int(0));
    // With ids 1, 2, 4 the third row finds two memories kept, expects 3 and throws. Without this
    // check, an index in the vector would no longer be the memory's position.
    if (id != kept.memories.size() + 1) {
      throw StoreError(db->file() + ": memory " + std::to_string(id) + " follows memory " +
                       std::to_string(kept.memories.size()) + "; the positions of a store have no gaps");
    }
    const std::span<const std::byte> blob = rows.column_blob(3);
    // An empty blob passes as a pruned memory and stays an empty vector, unlike the zero vector
    // load_index makes of it. At dimension 3 any other blob must have 12 bytes.
    if (!blob.empty() && blob.size() != vector_bytes) {
      throw StoreError(db->file() + ": memory " + std::to_string(id) + " has a " + std::to_string(blob.size()) +
                       "-byte embedding; the store holds " + std::to_string(kept.dimension) +
                       " float32 values per vector");
    }
    KeptMemory& memory = kept.memories.emplace_back();
    memory.page_content = rows.column_text(1);
    memory.metadata_json = rows.column_text(2);
    memory.embedding.resize(blob.size() / sizeof(float));
    if (!blob.empty()) std::memcpy(memory.embedding.data(), blob.data(), blob.size());
  }
  db->rollback();
  return kept;
}

void StoreRows::write(const std::filesystem::path& directory, const std::string& collection,
                      const std::string& embedding_model, const PairIds& pair, std::size_t dimension,
                      const std::vector<KeptMemory>& memories) {
  const std::unique_ptr<SqliteDb> db =
      StoreFile::connect(StoreFile::in(directory), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  {
    // The inner scope ends the transaction and its statements before the connection is told how to
    // close.
    SqliteTransaction transaction(*db);
    StoreFile::prepare(*db, collection, embedding_model);
    StoreFile::record_pair(*db, pair);
    SqliteStatement record_dimension = db->prepare("UPDATE collection SET dimension = ?1 WHERE id = 1");
    record_dimension.bind_int(1, static_cast<std::int64_t>(dimension));
    record_dimension.step();
    SqliteStatement insert =
        db->prepare("INSERT INTO memories (id, page_content, metadata, embedding) VALUES (?1, ?2, ?3, ?4)");
    std::int64_t id = 0;
    for (const KeptMemory& memory : memories) {
      if (!memory.embedding.empty() && memory.embedding.size() != dimension) {
        throw StoreError(db->file() + ": memory " + std::to_string(id + 1) + " has " +
                         std::to_string(memory.embedding.size()) + " dimensions, not " + std::to_string(dimension));
      }
      // SQLite refuses new bindings on a statement that has been stepped until it is reset.
      insert.reset();
      insert.bind_int(1, ++id);
      insert.bind_text(2, memory.page_content);
      insert.bind_text(3, memory.metadata_json);
      // A pruned memory's empty blob, never NULL: SQLite binds a null pointer as NULL.
      static const std::byte no_bytes{};
      insert.bind_blob(4, memory.embedding.empty() ? std::span(&no_bytes, 0) : std::as_bytes(std::span(memory.embedding)));
      insert.step();
    }
    transaction.commit();
  }
  // Closed with its log copied into the file, so the directory can move whole.
  db->keep_log_on_close(false);
}

std::size_t StoreRows::prune(const std::filesystem::path& directory, std::span<const PositionRange> spans) {
  if (spans.empty()) return 0;
  const std::unique_ptr<SqliteDb> db = StoreFile::connect(StoreFile::in(directory), SQLITE_OPEN_READWRITE);
  std::int64_t pruned = 0;
  SqliteTransaction transaction(*db);
  // The length condition skips rows already pruned, so repeated calls and overlapping spans count
  // a memory once.
  SqliteStatement clear = db->prepare(
      "UPDATE memories SET page_content = '', metadata = '{}', embedding = x''"
      " WHERE id >= ?1 AND id < ?2 AND length(embedding) > 0");
  for (const PositionRange& span : spans) {
    clear.reset();
    // Both ends shift by one and the end stays exclusive: positions 2 up to 5 become ids 3, 4 and
    // 5.
    clear.bind_int(1, static_cast<std::int64_t>(span.begin) + 1);
    clear.bind_int(2, static_cast<std::int64_t>(span.end) + 1);
    clear.step();
    pruned += changes(*db);
  }
  transaction.commit();
  db->release_cache();
  return static_cast<std::size_t>(pruned);
}

}  // namespace npc
