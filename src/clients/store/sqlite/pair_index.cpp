/*
 * Keeps a queryable index of pair stores in one SQLite file, split over two tables: one row per
 * store in stores, and one row per player of that store in pairs. Opening accepts a blank file,
 * which it fills with the schema, or an index of the expected layout. All later writes go through
 * apply(), which changes both tables in one transaction, so the join in page() finds a store row
 * for each pair written. stamps(), page() and player_pairs() only read, over the same connection.
 */
#include "clients/store/sqlite/pair_index.hpp"

#include <sqlite3.h>

#include "clients/store/sqlite/sqlite_db.hpp"

namespace npc {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// Marks the file as a pair index ("NPCI") and names its layout.
constexpr std::int64_t kApplicationId = 0x4E504349;
// Raising this makes the constructor refuse files written with the old number, so an addition that
// old files can take in place, like the index created at the constructor's end, leaves it alone.
constexpr std::int64_t kLayoutVersion = 1;

// Without a rowid each table is stored in primary key order, which page() walks. The key of pairs
// allows one NPC per player in a store. No foreign key ties the tables, so apply() has to keep
// them in step.
constexpr const char* kSchema = R"sql(
CREATE TABLE stores (
  memory_key TEXT PRIMARY KEY,
  count INTEGER NOT NULL,
  newest_timestamp TEXT,
  error TEXT,                 -- why the store file could not be read; count is then 0
  stamp TEXT NOT NULL         -- the store files' stamp when the row was read from them
) WITHOUT ROWID;
CREATE TABLE pairs (
  memory_key TEXT NOT NULL,
  player_id TEXT NOT NULL,
  npc_id TEXT NOT NULL,
  PRIMARY KEY (memory_key, player_id)
) WITHOUT ROWID;
)sql";

void bind_optional(SqliteStatement& statement, int index, const std::optional<std::string>& value) {
  if (value) statement.bind_text(index, *value);  // an unbound parameter is NULL
}

std::optional<std::string> optional_text(const SqliteStatement& statement, int index, bool is_null) {
  if (is_null) return std::nullopt;
  return std::string(statement.column_text(index));
}

}  // namespace

PairIndex::PairIndex(const std::filesystem::path& file) : file_(file) {
  // NOMUTEX drops SQLite's own lock on the connection, which is why calls must be serialised by
  // the owner.
  db_ = std::make_unique<SqliteDb>(file_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   kBusyTimeoutMs);
  const std::int64_t application_id = db_->query_int("PRAGMA application_id");
  // An application id of 0 is also SQLite's default for databases of other programs, so only a
  // file without any schema entry counts as blank.
  const bool blank = application_id == 0 && db_->query_int("SELECT count(*) FROM sqlite_schema") == 0;
  if (!blank && (application_id != kApplicationId || db_->query_int("PRAGMA user_version") != kLayoutVersion))
    throw StoreError(db_->file() + ": not a pair index of layout " + std::to_string(kLayoutVersion));
  if (db_->query_text("PRAGMA journal_mode = WAL") != "wal")
    throw StoreError(db_->file() + ": cannot use the WAL journal");
  // No sync per commit: a lost commit is found by its stale stamp and read again.
  db_->exec("PRAGMA synchronous = NORMAL");
  if (blank) {
    // Tables and header numbers commit together: a crash in between leaves a blank file that the
    // next open fills, not tables without their id.
    SqliteTransaction transaction(*db_);
    db_->exec(kSchema);
    const std::string header = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                               "; PRAGMA user_version = " + std::to_string(kLayoutVersion);
    db_->exec(header.c_str());
    transaction.commit();
  }
  // A player's pairs are looked up for each checkpoint; an index file of an older build gains
  // this index here, changing no row.
  db_->exec("CREATE INDEX IF NOT EXISTS pairs_by_player ON pairs (player_id, memory_key)");
}

// Defined here because destroying db_ needs the complete SqliteDb, which the header only declares.
PairIndex::~PairIndex() = default;

void PairIndex::apply(const std::vector<StoreRow>& rows, const std::vector<std::string>& removed,
                      const std::vector<std::pair<std::string, std::string>>& stamps) {
  SqliteTransaction transaction(*db_);
  // Declared after the transaction, so the statements are destroyed before it when an exception
  // leaves early.
  SqliteStatement put_stamp = db_->prepare("UPDATE stores SET stamp = ?2 WHERE memory_key = ?1");
  SqliteStatement drop_store = db_->prepare("DELETE FROM stores WHERE memory_key = ?1");
  SqliteStatement drop_pairs = db_->prepare("DELETE FROM pairs WHERE memory_key = ?1");
  SqliteStatement put_store = db_->prepare(
      "INSERT OR REPLACE INTO stores (memory_key, count, newest_timestamp, error, stamp) VALUES (?1, ?2, ?3, ?4, ?5)");
  SqliteStatement put_pair = db_->prepare("INSERT OR REPLACE INTO pairs (memory_key, player_id, npc_id) VALUES (?1, ?2, ?3)");
  const auto drop = [&](const std::string& key) {
    for (SqliteStatement* statement : {&drop_store, &drop_pairs}) {
      statement->reset();
      statement->bind_text(1, key);
      statement->step();
    }
  };
  // Removals run before writes, so a key given in both ends up indexed.
  for (const std::string& key : removed) drop(key);
  for (const StoreRow& row : rows) {
    // Replacing the store row alone would keep pairs it no longer names: with players a and b
    // recorded and only a in the new row, b would stay listed.
    drop(row.memory_key);
    put_store.reset();
    put_store.bind_text(1, row.memory_key);
    put_store.bind_int(2, static_cast<std::int64_t>(row.count));
    bind_optional(put_store, 3, row.newest_timestamp);
    bind_optional(put_store, 4, row.error);
    put_store.bind_text(5, row.stamp);
    put_store.step();
    for (const PairIds& pair : row.pairs) {
      put_pair.reset();
      put_pair.bind_text(1, row.memory_key);
      put_pair.bind_text(2, pair.player_id);
      put_pair.bind_text(3, pair.npc_id);
      put_pair.step();
    }
  }
  // Runs last, so a stamp given here wins over the one in a row just written. A key that is not
  // indexed matches nothing and adds no row.
  for (const auto& [key, stamp] : stamps) {
    put_stamp.reset();
    put_stamp.bind_text(1, key);
    put_stamp.bind_text(2, stamp);
    put_stamp.step();
  }
  transaction.commit();
}

std::map<std::string, std::string> PairIndex::stamps() {
  std::map<std::string, std::string> out;
  SqliteStatement rows = db_->prepare("SELECT memory_key, stamp FROM stores");
  while (rows.step()) out.emplace(std::string(rows.column_text(0)), std::string(rows.column_text(1)));
  return out;
}

std::vector<StoreCatalogue::PairEntry> PairIndex::page(const std::string& filter,
                                                       const std::optional<std::pair<std::string, std::string>>& after,
                                                       std::size_t limit) {
  // The pairs' primary key is walked in order from the cursor; the filter is a plain substring
  // test (instr, never a pattern; lower() folds ASCII letters only), applied to each pair before the limit counts it.
  std::string sql =
      "SELECT p.memory_key, p.player_id, p.npc_id, s.count, s.newest_timestamp, s.error,"
      " s.newest_timestamp IS NULL, s.error IS NULL"
      " FROM pairs AS p JOIN stores AS s ON s.memory_key = p.memory_key"
      " WHERE (?1 = '' OR instr(lower(p.player_id), lower(?1)) > 0 OR instr(lower(p.npc_id), lower(?1)) > 0)";
  // Compares the two columns as one ordered value: after (k_1, p2) come (k_1, p3) and (k_2, p1),
  // but not (k_1, p2) itself.
  if (after) sql += " AND (p.memory_key, p.player_id) > (?3, ?4)";
  sql += " ORDER BY p.memory_key, p.player_id LIMIT ?2";
  SqliteStatement rows = db_->prepare(sql);
  rows.bind_text(1, filter);
  rows.bind_int(2, static_cast<std::int64_t>(limit));
  // Without a cursor the SQL has no ?3 or ?4, so there is nothing to bind.
  if (after) {
    rows.bind_text(3, after->first);
    rows.bind_text(4, after->second);
  }
  std::vector<StoreCatalogue::PairEntry> entries;
  while (rows.step()) {
    StoreCatalogue::PairEntry entry;
    entry.memory_key = rows.column_text(0);
    entry.ids = PairIds{std::string(rows.column_text(1)), std::string(rows.column_text(2))};
    entry.count = static_cast<std::size_t>(rows.column_int(3));
    // Columns 6 and 7 carry the IS NULL tests, which keep an empty text apart from a missing one.
    entry.newest_timestamp = optional_text(rows, 4, rows.column_int(6) != 0);
    entry.error = optional_text(rows, 5, rows.column_int(7) != 0);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::pair<std::string, PairIds>> PairIndex::player_pairs(const std::string& player_id) {
  // Matches the id exactly, case included, unlike the filter of page(). The pairs_by_player index
  // yields the rows already in memory key order.
  SqliteStatement rows =
      db_->prepare("SELECT memory_key, npc_id FROM pairs WHERE player_id = ?1 ORDER BY memory_key");
  rows.bind_text(1, player_id);
  std::vector<std::pair<std::string, PairIds>> out;
  while (rows.step()) out.emplace_back(std::string(rows.column_text(0)), PairIds{player_id, std::string(rows.column_text(1))});
  return out;
}

}  // namespace npc
