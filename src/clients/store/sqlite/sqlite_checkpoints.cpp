/*
 * Keeps, in one SQLite file under the store root, which memory positions of each pair can be seen
 * now and at each named checkpoint, and carries whole players in and out of the root. open() has
 * to run first; until then the operations that go through existing() throw. A change reads the
 * pairs from the index and their committed counts from the store files, commits the new views in
 * one transaction, and then hands them to the in-memory map that view_of serves. write_mutex_
 * covers the connection and is taken before views_mutex_, never after it, so readers of a view do
 * not wait for SQLite.
 */
#include "clients/store/sqlite/sqlite_checkpoints.hpp"

#include <sqlite3.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <system_error>

#include "clients/store/sqlite/catalogue_index.hpp"
#include "clients/store/sqlite/sqlite_db.hpp"
#include "clients/store/sqlite/store_rows.hpp"
#include "platform/file_paths.hpp"
#include "platform/process_id.hpp"
#include "text/json.hpp"
#include "text/timestamp.hpp"

namespace npc {

namespace fs = std::filesystem;

namespace {

// How long a statement waits for a lock held by another connection before SQLite gives up with a
// busy error.
constexpr int kBusyTimeoutMs = 5000;
// Marks the file as a checkpoint book ("NPCK") and names its layout.
constexpr std::int64_t kApplicationId = 0x4E50434B;
// connect() refuses a file with any other number and converts nothing, so a change to kSchema
// needs a new number here.
constexpr std::int64_t kLayoutVersion = 1;

// No row in views means the pair shows everything, while checkpoint_views has a row for each pair
// a checkpoint kept. The primary keys serve lookups by player; the extra index serves prune and
// forget_pair_rows, which look for one memory_key across all players.
constexpr const char* kSchema = R"sql(
CREATE TABLE views (            -- a pair's view where it is not everything
  memory_key TEXT PRIMARY KEY,
  view TEXT NOT NULL            -- MemoryView::text()
) WITHOUT ROWID;
CREATE TABLE checkpoints (
  player_id TEXT NOT NULL,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL,
  pairs INTEGER NOT NULL,
  memories INTEGER NOT NULL,
  PRIMARY KEY (player_id, name)
) WITHOUT ROWID;
CREATE TABLE checkpoint_views (  -- each checkpoint's closed view of each pair it kept
  player_id TEXT NOT NULL,
  name TEXT NOT NULL,
  memory_key TEXT NOT NULL,
  view TEXT NOT NULL,
  PRIMARY KEY (player_id, name, memory_key)
) WITHOUT ROWID;
CREATE INDEX checkpoint_views_by_key ON checkpoint_views (memory_key);
CREATE TABLE import_journal (    -- the pairs an import is moving into place from `staging`
  staging TEXT NOT NULL,
  memory_key TEXT NOT NULL,
  PRIMARY KEY (staging, memory_key)
) WITHOUT ROWID;
)sql";

// An import stages its pairs under this prefix and a number; like every name of the store
// root's own, it holds no "_", which every pair's key holds.
constexpr std::string_view kStagingPrefix = ".importing-";

bool is_staging(const std::string& name) {
  // ".importing-4711-3" passes. A name with "_" could be a pair's directory and one with a
  // separator could lead out of the root, and what passes here gets deleted with all its contents.
  return name.starts_with(kStagingPrefix) && name.find('_') == std::string::npos &&
         name.find_first_of("/\\") == std::string::npos;
}

// A name that can be a pair's directory under the root: one name, holding the "_" of a key.
bool is_pair_name(const std::string& name) {
  // The explicit length 3 puts the NUL character in the set of refused characters; as a plain C
  // string the set would end before it.
  return name.find('_') != std::string::npos &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

// Turns a parse failure into the StoreError callers expect, naming the book file. One damaged view
// therefore stops the whole operation instead of being read as some other view.
MemoryView parsed_view(std::string_view text, const std::string& file) {
  try {
    return MemoryView::parse(text);
  } catch (const std::invalid_argument& e) {
    throw StoreError(file + ": " + e.what());
  }
}

// Makes `directory`'s entries (renames into it) durable; a no-op where directories cannot be
// synced.
void sync_directory(const fs::path& directory) {
#ifndef _WIN32
  // Syncing is best effort: a directory that cannot be opened is passed over and the import goes
  // on.
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
#else
  (void)directory;
#endif
}

// A pair's key as a name under the root: refuses one that could lead elsewhere or that no pair
// of `player_id` has.
void check_imported_key(const KeptPair& pair, const std::string& player_id) {
  const std::string& key = pair.memory_key;
  // With player "ann" and npc "smith" the key has to be exactly "ann_smith". The key becomes a
  // directory name under the root, so it is also checked for separators and for whatever
  // host_name_problem reports.
  if (pair.ids.player_id != player_id || key != pair.ids.player_id + "_" + pair.ids.npc_id || !is_pair_name(key) ||
      host_name_problem(key))
    throw StoreError("the pair \"" + key + "\" cannot be a pair of the player \"" + player_id + "\" here");
}

}  // namespace

// Touches no file; the book can be used once open() has run.
SqliteCheckpointBook::SqliteCheckpointBook(fs::path root, std::string embedding_model,
                                           std::shared_ptr<CatalogueIndex> index)
    : root_(std::move(root)), embedding_model_(std::move(embedding_model)), index_(std::move(index)) {}

// Defined here because the header only declares SqliteDb, and destroying the unique_ptr needs the
// complete type.
SqliteCheckpointBook::~SqliteCheckpointBook() = default;

fs::path SqliteCheckpointBook::pair_directory(const std::string& memory_key) const {
  return root_ / path_from_utf8(memory_key);
}

// There are three outcomes: a throw before open(), null while the root has no book file, and
// otherwise the connection. Callers read null as "no checkpoint and no view was ever stored".
SqliteDb* SqliteCheckpointBook::existing() const {
  if (!opened_) throw StoreError("the checkpoints of " + root_.string() + " are not open yet");
  return db_.get();
}

// Only record and write_player come through here, so listing, restoring or forgetting in a root
// without a book does not create one.
SqliteDb& SqliteCheckpointBook::made() {
  if (SqliteDb* book = existing()) return *book;
  db_ = connect();
  return *db_;
}

std::unique_ptr<SqliteDb> SqliteCheckpointBook::connect() const {
  // NOMUTEX leaves the connection without a lock of its own, which is why even the const readers
  // such as list and read_player hold write_mutex_.
  auto db = std::make_unique<SqliteDb>(root_ / kFileName, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                       kBusyTimeoutMs);
  const std::int64_t application_id = db->query_int("PRAGMA application_id");
  // Blank means no application id and no table at all. A database of some other program that left
  // its id at 0 still has tables, so it is refused below instead of being given this schema.
  const bool blank = application_id == 0 && db->query_int("SELECT count(*) FROM sqlite_schema") == 0;
  if (!blank && (application_id != kApplicationId || db->query_int("PRAGMA user_version") != kLayoutVersion))
    throw StoreError(db->file() + ": not a checkpoint book of layout " + std::to_string(kLayoutVersion));
  if (db->query_text("PRAGMA journal_mode = WAL") != "wal") throw StoreError(db->file() + ": cannot use the WAL journal");
  db->exec("PRAGMA synchronous = FULL");
  if (blank) {
    SqliteTransaction transaction(*db);
    db->exec(kSchema);
    // The id and version are written in the same transaction as the tables. A crash before the
    // commit leaves the file blank, and the next connect() starts over; a file with tables but no
    // id would be refused for good.
    const std::string header = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                               "; PRAGMA user_version = " + std::to_string(kLayoutVersion);
    db->exec(header.c_str());
    transaction.commit();
  }
  return db;
}

void SqliteCheckpointBook::open() {
  std::lock_guard lock(write_mutex_);
  db_.reset();
  opened_ = false;
  {
    std::unique_lock views_lock(views_mutex_);
    views_.clear();
  }
  // A root whose players never kept a checkpoint has no book file until its first one.
  opened_ = true;
  // opened_ is already true at this point because read_book can reach existing() through
  // forget_pair_rows, which would throw otherwise. A failure takes it back, so a half-read book is
  // not used.
  try {
    std::error_code ec;
    if (fs::exists(root_ / kFileName, ec)) read_book();
    remove_stray_staging();
  } catch (...) {
    db_.reset();
    opened_ = false;
    throw;
  }
}

void SqliteCheckpointBook::read_book() {
  db_ = connect();
  // Imports are undone before the directories are looked at, so the pairs of an interrupted import
  // count as gone in the check below.
  undo_imports();

  // A pair erased by a crashed erasure, or by hand, starts afresh: its views go.
  std::set<std::string> keys;
  // The keys are collected before anything is deleted, because forget_pair_rows deletes from the
  // same two tables these queries read. A pair can be in one table only: one that shows everything
  // has no row in views but may still be kept by a checkpoint.
  for (const char* sql : {"SELECT memory_key FROM views", "SELECT DISTINCT memory_key FROM checkpoint_views"}) {
    SqliteStatement rows = db_->prepare(sql);
    while (rows.step()) keys.emplace(rows.column_text(0));
  }
  for (const std::string& key : keys) {
    std::error_code ec;
    if (!fs::is_directory(pair_directory(key), ec)) forget_pair_rows(key);
  }
  // Read after the forgetting above, so the map starts without the views of pairs that are gone.
  SqliteStatement rows = db_->prepare("SELECT memory_key, view FROM views");
  std::unique_lock views_lock(views_mutex_);
  views_.clear();
  while (rows.step()) {
    views_.emplace(std::string(rows.column_text(0)),
                   std::make_shared<const MemoryView>(parsed_view(rows.column_text(1), db_->file())));
  }
}

void SqliteCheckpointBook::remove_imported(const fs::path& staging, const std::vector<std::string>& keys) const {
  std::error_code ec;
  fs::create_directories(staging, ec);
  for (const std::string& key : keys) {
    std::error_code moved;
    // Renaming takes the pair's name away in one step; deleting in place could leave half a pair
    // under its key after a crash. A key whose directory is not in place is skipped, so running
    // this again after an interruption does no harm.
    if (fs::is_directory(pair_directory(key), moved)) fs::rename(pair_directory(key), staging / path_from_utf8(key), moved);
  }
  fs::remove_all(staging, ec);
}

void SqliteCheckpointBook::undo_imports() {
  std::map<std::string, std::vector<std::string>> journal;
  {
    SqliteStatement rows = db_->prepare("SELECT staging, memory_key FROM import_journal ORDER BY staging");
    while (rows.step()) journal[std::string(rows.column_text(0))].emplace_back(rows.column_text(1));
  }
  for (auto& [staging, keys] : journal) {
    // Only names an import gives: a damaged journal leads nowhere outside the root.
    if (!is_staging(staging)) continue;
    // A key that could not be a single directory name is dropped before it is joined to the root
    // and moved.
    std::erase_if(keys, [](const std::string& key) { return !is_pair_name(key); });
    remove_imported(root_ / path_from_utf8(staging), keys);
  }
  // The rows go last: if the process stops during the moves, the next open() finds the journal and
  // repeats them.
  if (!journal.empty()) db_->exec("DELETE FROM import_journal");
}

void SqliteCheckpointBook::remove_stray_staging() const {
  // What an import staged and never journaled, or journaled and finished.
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_staging(it->path().filename().string())) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

std::shared_ptr<const MemoryView> SqliteCheckpointBook::view_of(const std::string& memory_key) const {
  // One shared object stands for every pair without an entry, so the common case allocates
  // nothing. The views are const and get replaced, not edited, so a caller may go on using the
  // pointer it was given after a restore has published another.
  static const auto everything = std::make_shared<const MemoryView>();
  std::shared_lock lock(views_mutex_);
  const auto found = views_.find(memory_key);
  return found == views_.end() ? everything : found->second;
}

std::shared_ptr<const MemoryView> SqliteCheckpointBook::pruned_of(const std::string& memory_key) const {
  // Spares readers the lock until the first prune of this process. The flag is not lowered when
  // forget_pair_rows empties the map, so after that the lookup simply finds nothing.
  if (!any_pruned_.load(std::memory_order_acquire)) return nullptr;
  std::shared_lock lock(views_mutex_);
  const auto found = pruned_.find(memory_key);
  return found == pruned_.end() ? nullptr : found->second;
}

MemoryView SqliteCheckpointBook::current_view(const std::string& memory_key) const {
  return *view_of(memory_key);
}

void SqliteCheckpointBook::publish(const std::vector<std::pair<std::string, MemoryView>>& views) {
  // One exclusive lock covers the whole batch, so no reader gets in between two pairs of the same
  // restore.
  std::unique_lock lock(views_mutex_);
  for (const auto& [key, view] : views) {
    // Dropping the entry keeps the rule that a missing key means everything, in the map as in the
    // views table.
    if (view.is_everything()) views_.erase(key);
    else views_[key] = std::make_shared<const MemoryView>(view);
  }
}

CheckpointBook::Checkpoint SqliteCheckpointBook::record(const std::string& player_id, const std::string& name) {
  std::lock_guard lock(write_mutex_);
  SqliteDb& book = made();
  Checkpoint checkpoint;
  checkpoint.name = name;
  std::vector<std::pair<std::string, MemoryView>> kept;
  for (const auto& [key, ids] : index_->player_pairs(player_id)) {
    // Every memory acknowledged before this call is committed in the file by now.
    const std::size_t count = StoreRows::committed(pair_directory(key));
    // Closing at the count fixes the checkpoint: memories stored later fall outside it. If a view
    // holds positions 0 to 4 and everything from 8 on, and 12 memories are committed, it keeps 0
    // to 4 and 8 to 11, and the checkpoint's total grows by 9.
    MemoryView view = current_view(key).closed_at(count);
    checkpoint.memories += view.count_below(count);
    kept.emplace_back(key, std::move(view));
  }
  checkpoint.pairs = kept.size();
  checkpoint.created_at = now_timestamp();
  SqliteTransaction transaction(book);
  // Recording under an existing name replaces that checkpoint. Its old view rows have to go first:
  // the plain INSERT below would collide with them, and a pair erased since would otherwise stay
  // listed.
  SqliteStatement drop = book.prepare("DELETE FROM checkpoint_views WHERE player_id = ?1 AND name = ?2");
  drop.bind_text(1, player_id);
  drop.bind_text(2, name);
  drop.step();
  SqliteStatement put = book.prepare(
      "INSERT OR REPLACE INTO checkpoints (player_id, name, created_at, pairs, memories) VALUES (?1, ?2, ?3, ?4, ?5)");
  put.bind_text(1, player_id);
  put.bind_text(2, name);
  put.bind_text(3, checkpoint.created_at);
  put.bind_int(4, static_cast<std::int64_t>(checkpoint.pairs));
  put.bind_int(5, static_cast<std::int64_t>(checkpoint.memories));
  put.step();
  SqliteStatement put_view =
      book.prepare("INSERT INTO checkpoint_views (player_id, name, memory_key, view) VALUES (?1, ?2, ?3, ?4)");
  for (const auto& [key, view] : kept) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
    // round resets first.
    put_view.reset();
    put_view.bind_text(1, player_id);
    put_view.bind_text(2, name);
    put_view.bind_text(3, key);
    put_view.bind_text(4, view.text());
    put_view.step();
  }
  transaction.commit();
  return checkpoint;
}

std::vector<CheckpointBook::Checkpoint> SqliteCheckpointBook::list(const std::string& player_id) const {
  std::lock_guard lock(write_mutex_);
  SqliteDb* book = existing();
  if (book == nullptr) return {};
  SqliteStatement rows =
      book->prepare("SELECT name, created_at, pairs, memories FROM checkpoints WHERE player_id = ?1 ORDER BY name");
  rows.bind_text(1, player_id);
  std::vector<Checkpoint> out;
  while (rows.step()) {
    out.push_back(Checkpoint{std::string(rows.column_text(0)), std::string(rows.column_text(1)),
                             static_cast<std::size_t>(rows.column_int(2)), static_cast<std::size_t>(rows.column_int(3))});
  }
  return out;
}

std::optional<CheckpointBook::Checkpoint> SqliteCheckpointBook::read_checkpoint(SqliteDb& book,
                                                                                const std::string& player_id,
                                                                                const std::string& name) {
  SqliteStatement row = book.prepare(
      "SELECT created_at, pairs, memories FROM checkpoints WHERE player_id = ?1 AND name = ?2");
  row.bind_text(1, player_id);
  row.bind_text(2, name);
  if (!row.step()) return std::nullopt;
  return Checkpoint{name, std::string(row.column_text(0)), static_cast<std::size_t>(row.column_int(1)),
                    static_cast<std::size_t>(row.column_int(2))};
}

// Reads the whole checkpoint before the caller acts on it, so restore fails on an unreadable view
// before it has changed anything.
std::map<std::string, MemoryView> SqliteCheckpointBook::checkpoint_views(SqliteDb& book, const std::string& player_id,
                                                                         const std::string& name) {
  SqliteStatement rows = book.prepare(
      "SELECT memory_key, view FROM checkpoint_views WHERE player_id = ?1 AND name = ?2 ORDER BY memory_key");
  rows.bind_text(1, player_id);
  rows.bind_text(2, name);
  std::map<std::string, MemoryView> views;
  while (rows.step()) views.emplace(std::string(rows.column_text(0)), parsed_view(rows.column_text(1), book.file()));
  return views;
}

bool SqliteCheckpointBook::forget(const std::string& player_id, const std::string& name) {
  std::lock_guard lock(write_mutex_);
  SqliteDb* existing_book = existing();
  if (existing_book == nullptr) return false;
  SqliteDb& book = *existing_book;
  SqliteTransaction transaction(book);
  std::int64_t forgotten = 0;
  for (const char* sql : {"DELETE FROM checkpoint_views WHERE player_id = ?1 AND name = ?2",
                          "DELETE FROM checkpoints WHERE player_id = ?1 AND name = ?2"}) {
    SqliteStatement drop = book.prepare(sql);
    drop.bind_text(1, player_id);
    drop.bind_text(2, name);
    drop.step();
    // changes() tells of the latest delete only, so the value left after the loop is that of the
    // checkpoints table. That table has to come second: a checkpoint of a player without pairs has
    // no view rows and must still be reported as forgotten.
    forgotten = book.query_int("SELECT changes()");
  }
  transaction.commit();
  return forgotten > 0;
}

std::optional<CheckpointBook::Checkpoint> SqliteCheckpointBook::restore(const std::string& player_id,
                                                                        const std::string& name) {
  std::lock_guard lock(write_mutex_);
  SqliteDb* existing_book = existing();
  if (existing_book == nullptr) return std::nullopt;
  SqliteDb& book = *existing_book;
  std::optional<Checkpoint> checkpoint = read_checkpoint(book, player_id, name);
  if (!checkpoint) return std::nullopt;
  const std::map<std::string, MemoryView> kept = checkpoint_views(book, player_id, name);
  std::vector<std::pair<std::string, MemoryView>> views;
  for (const auto& [key, ids] : index_->player_pairs(player_id)) {
    // A memory committed after this count lands in the open end: the new branch.
    const std::size_t count = StoreRows::committed(pair_directory(key));
    const auto found = kept.find(key);
    // If the checkpoint kept positions 0 to 4 and 12 memories are committed now, the new view is 0
    // to 4 plus everything from 12 on; 5 to 11 are hidden but stay in the store, where another
    // checkpoint may still reach them. A pair the checkpoint does not know starts from nothing, so
    // all it holds so far is hidden.
    views.emplace_back(key, (found == kept.end() ? MemoryView::nothing() : found->second).reopened_at(count));
  }
  SqliteTransaction transaction(book);
  SqliteStatement put = book.prepare("INSERT OR REPLACE INTO views (memory_key, view) VALUES (?1, ?2)");
  SqliteStatement drop = book.prepare("DELETE FROM views WHERE memory_key = ?1");
  for (const auto& [key, view] : views) {
    // A view of everything is stored as no row, so such a pair has its old row deleted instead of
    // replaced.
    SqliteStatement& statement = view.is_everything() ? drop : put;
    statement.reset();
    statement.bind_text(1, key);
    if (!view.is_everything()) statement.bind_text(2, view.text());
    statement.step();
  }
  transaction.commit();
  // Every pair's new view at once, as the book file now holds them.
  publish(views);
  return checkpoint;
}

CheckpointBook::Pruned SqliteCheckpointBook::prune(const std::string& player_id) {
  std::lock_guard lock(write_mutex_);
  SqliteDb* book = existing();
  Pruned pruned;
  for (const auto& [key, ids] : index_->player_pairs(player_id)) {
    const std::size_t count = StoreRows::committed(pair_directory(key));
    // Whatever any checkpoint of any player keeps of the store: pairs whose keys agree share it.
    MemoryView reachable = current_view(key);
    // Without a book file no view was ever narrowed, so the current view is everything and nothing
    // below the count is unreachable.
    if (book != nullptr) {
      SqliteStatement rows = book->prepare("SELECT view FROM checkpoint_views WHERE memory_key = ?1");
      rows.bind_text(1, key);
      while (rows.step()) reachable = reachable.united(parsed_view(rows.column_text(0), book->file()));
    }
    std::vector<PositionRange> unreachable;
    // Collects the gaps between the reachable spans, which this loop needs in ascending order.
    // With 10 memories and spans 2 to 4 and 6 to 9, ends excluded, the gaps are 0 to 2, 4 to 6 and
    // 9 to 10. Positions from count on are left alone, as they may be memories being stored right
    // now.
    std::size_t from = 0;
    for (const PositionRange& span : reachable.spans_below(count)) {
      if (span.begin > from) unreachable.push_back({from, span.begin});
      from = span.end;
    }
    if (from < count) unreachable.push_back({from, count});
    const std::size_t removed = StoreRows::prune(pair_directory(key), unreachable);
    pruned.memories += removed;
    if (removed > 0) {
      ++pruned.pairs;
      // The pair's open store, if any, empties the same rows at its next read.
      std::unique_lock views_lock(views_mutex_);
      // A new key starts as a null pointer, hence the test below. Later prunes are joined to the
      // earlier ones, because an open store may not have looked since the first.
      std::shared_ptr<const MemoryView>& emptied = pruned_[key];
      const MemoryView now = MemoryView::of(unreachable, std::nullopt);
      emptied = std::make_shared<const MemoryView>(emptied ? emptied->united(now) : now);
      // Raised after the entry is in the map; the release pairs with the acquire in pruned_of.
      any_pruned_.store(true, std::memory_order_release);
    }
  }
  return pruned;
}

// Takes no write_mutex_ itself: read_book calls it while open() holds that lock, and a std::mutex
// must not be locked twice by one thread.
void SqliteCheckpointBook::forget_pair_rows(const std::string& memory_key) {
  {
    std::unique_lock views_lock(views_mutex_);
    pruned_.erase(memory_key);  // the key's next store starts afresh at position 0
  }
  SqliteDb* existing_book = existing();
  if (existing_book == nullptr) return;  // no view was ever set, nor kept
  SqliteDb& book = *existing_book;
  SqliteTransaction transaction(book);
  // The checkpoints that kept the pair hold it no more: their figures lose its part.
  {
    // Has to run before the deletes below, since the figures to subtract come from the rows they
    // remove.
    SqliteStatement kept = book.prepare("SELECT player_id, name, view FROM checkpoint_views WHERE memory_key = ?1");
    kept.bind_text(1, memory_key);
    SqliteStatement lessen = book.prepare(
        "UPDATE checkpoints SET pairs = max(pairs - 1, 0), memories = max(memories - ?3, 0)"
        " WHERE player_id = ?1 AND name = ?2");
    while (kept.step()) {
      const MemoryView view = parsed_view(kept.column_text(2), book.file());
      lessen.reset();
      lessen.bind_text(1, kept.column_text(0));
      lessen.bind_text(2, kept.column_text(1));
      // A kept view is closed, so counting below the end of its last range counts all of it.
      // Ranges 0 to 5 and 8 to 12, ends excluded, give 9, and a checkpoint of 20 memories drops to
      // 11. A view without ranges gives 0.
      lessen.bind_int(3, static_cast<std::int64_t>(view.count_below(view.ranges().empty() ? 0 : view.ranges().back().end)));
      lessen.step();
    }
  }
  for (const char* sql : {"DELETE FROM checkpoint_views WHERE memory_key = ?1", "DELETE FROM views WHERE memory_key = ?1"}) {
    SqliteStatement drop = book.prepare(sql);
    drop.bind_text(1, memory_key);
    drop.step();
  }
  transaction.commit();
  // A default MemoryView is everything, so publishing it removes the key's entry. This follows the
  // commit, so a failed transaction leaves the map agreeing with the file.
  publish({{memory_key, MemoryView()}});
}

void SqliteCheckpointBook::forget_pair(const std::string& memory_key) {
  std::lock_guard lock(write_mutex_);
  forget_pair_rows(memory_key);
}

// Removes the player's checkpoints only. The current views of the pairs stay, in the table and in
// memory, until forget_pair is called for each key.
void SqliteCheckpointBook::forget_player(const std::string& player_id) {
  std::lock_guard lock(write_mutex_);
  SqliteDb* existing_book = existing();
  if (existing_book == nullptr) return;
  SqliteDb& book = *existing_book;
  SqliteTransaction transaction(book);
  for (const char* sql : {"DELETE FROM checkpoint_views WHERE player_id = ?1", "DELETE FROM checkpoints WHERE player_id = ?1"}) {
    SqliteStatement drop = book.prepare(sql);
    drop.bind_text(1, player_id);
    drop.step();
  }
  transaction.commit();
}

PlayerState SqliteCheckpointBook::read_player(const std::string& player_id) const {
  std::lock_guard lock(write_mutex_);
  PlayerState state;
  state.player_id = player_id;
  state.embedding_model = embedding_model_;
  for (const auto& [key, ids] : index_->player_pairs(player_id)) {
    StoreRows::Kept kept = StoreRows::read(pair_directory(key));
    // A store that reports dimension 0 does not overwrite the one found in another pair; the
    // result stays at its default only when no pair reports any.
    if (kept.dimension != 0) state.dimension = kept.dimension;
    // The view as it stands for the memories read: an open end holds those stored since.
    state.pairs.push_back(KeptPair{ids, key, std::move(kept.memories), current_view(key)});
  }
  SqliteDb* book = existing();
  // A root without a book still yields the player's pairs, just with no checkpoints.
  if (book == nullptr) return state;
  SqliteStatement rows =
      book->prepare("SELECT name, created_at FROM checkpoints WHERE player_id = ?1 ORDER BY name");
  rows.bind_text(1, player_id);
  while (rows.step()) {
    KeptCheckpoint checkpoint;
    checkpoint.name = rows.column_text(0);
    checkpoint.created_at = rows.column_text(1);
    for (auto& [key, view] : checkpoint_views(*book, player_id, checkpoint.name))
      checkpoint.views.emplace_back(key, std::move(view));
    state.checkpoints.push_back(std::move(checkpoint));
  }
  return state;
}

void SqliteCheckpointBook::write_player(const PlayerState& state) {
  std::lock_guard lock(write_mutex_);
  // All checks on the given state come before the first file or row is written, so a refused
  // import leaves the root as it was.
  if (state.embedding_model != embedding_model_) {
    throw StoreError("the memories were made with the embedding model \"" + state.embedding_model +
                     "\", not \"" + embedding_model_ + "\"; vectors of different models are never mixed");
  }
  std::set<std::string> keys;
  for (const KeptPair& pair : state.pairs) {
    check_imported_key(pair, state.player_id);
    if (!keys.insert(pair.memory_key).second) throw StoreError("the pair \"" + pair.memory_key + "\" comes twice");
    for (const KeptMemory& memory : pair.memories) {
      // A memory without an embedding is accepted; one that has an embedding must match the
      // player's single dimension.
      if (!memory.embedding.empty() && memory.embedding.size() != state.dimension)
        throw StoreError("a memory of the pair \"" + pair.memory_key + "\" has " +
                         std::to_string(memory.embedding.size()) + " dimensions, not " + std::to_string(state.dimension));
      // With exceptions turned off, text that cannot be parsed gives a discarded value, which is
      // not an object, so broken JSON and JSON of another type are both refused below.
      const Json metadata = Json::parse(memory.metadata_json, nullptr, false);
      if (!metadata.is_object())
        throw StoreError("a memory of the pair \"" + pair.memory_key + "\" has metadata that is not a JSON object");
    }
  }
  bool has_checkpoints = false;
  // A player whose pairs are all gone may still own checkpoints, and importing over them would mix
  // two histories.
  if (SqliteDb* existing_book = existing()) {
    SqliteStatement held = existing_book->prepare("SELECT 1 FROM checkpoints WHERE player_id = ?1 LIMIT 1");
    held.bind_text(1, state.player_id);
    has_checkpoints = held.step();
  }
  if (has_checkpoints || !index_->player_pairs(state.player_id).empty())
    throw PlayerAlreadyStored("the player \"" + state.player_id + "\" has memories here already");
  for (const std::string& key : keys) {
    std::error_code ec;
    // The disk is asked as well as the index, and symlink_status does not follow links, so even a
    // dangling link counts as taken.
    if (fs::exists(fs::symlink_status(pair_directory(key), ec)))
      throw PlayerAlreadyStored("the pair \"" + key + "\" exists here already");
  }

  // A current view is open, so that the lines said after the import are recalled: one kept
  // closed opens again at the pair's end.
  std::vector<std::pair<std::string, MemoryView>> views;
  // For a pair of 40 memories whose closed view ends at 30, the result is that view plus
  // everything from 40 on; the next memory stored gets position 40 and is seen.
  for (const KeptPair& pair : state.pairs)
    views.emplace_back(pair.memory_key, pair.view.open_from() ? pair.view : pair.view.reopened_at(pair.memories.size()));

  static std::atomic<unsigned long> imports{0};
  // The process id and a counter keep the names of running imports apart, for example
  // ".importing-4711-1" and then ".importing-4711-2".
  const std::string staging_name =
      std::string(kStagingPrefix) + std::to_string(this_process_id()) + "-" + std::to_string(++imports);
  const fs::path staging = root_ / staging_name;
  SqliteDb& book = made();
  // Stays empty until the journal is committed. A failure before that point has put no pair in
  // place, so the handler then removes the staging directory alone.
  std::vector<std::string> journaled;
  try {
    fs::create_directories(staging);
    for (const KeptPair& pair : state.pairs) {
      const fs::path directory = staging / path_from_utf8(pair.memory_key);
      fs::create_directory(directory);
      // The stores are written in full under the root itself, so moving one into place is a rename
      // within one file system and no half-written store appears under a pair's key.
      StoreRows::write(directory, pair.memory_key, embedding_model_, pair.ids, state.dimension, pair.memories);
    }
    {
      // Committed on its own before the first rename. A crash during the renames then leaves rows
      // that tell open() which directories to take out again.
      SqliteTransaction transaction(book);
      SqliteStatement put = book.prepare("INSERT INTO import_journal (staging, memory_key) VALUES (?1, ?2)");
      for (const std::string& key : keys) {
        put.reset();
        put.bind_text(1, staging_name);
        put.bind_text(2, key);
        put.step();
      }
      transaction.commit();
    }
    journaled.assign(keys.begin(), keys.end());
    for (const std::string& key : keys) {
      std::error_code ec;
      // Looked at again right before the move, since staging can take a while and a POSIX rename
      // silently replaces an empty directory.
      if (fs::exists(fs::symlink_status(pair_directory(key), ec)))
        throw PlayerAlreadyStored("the pair \"" + key + "\" was made here during the import");
      fs::rename(staging / path_from_utf8(key), pair_directory(key));
    }
    // The renames must be durable before the commit below deletes the journal; otherwise a power
    // loss could keep the views and lose the directories, with nothing left to undo.
    sync_directory(root_);

    // Views, checkpoints and the end of the journal are one commit, the point at which the import
    // counts. A crash before it makes open() undo everything; after it the pairs stay.
    SqliteTransaction transaction(book);
    SqliteStatement put_view = book.prepare("INSERT OR REPLACE INTO views (memory_key, view) VALUES (?1, ?2)");
    for (const auto& [key, view] : views) {
      if (view.is_everything()) continue;
      put_view.reset();
      put_view.bind_text(1, key);
      put_view.bind_text(2, view.text());
      put_view.step();
    }
    std::map<std::string, std::size_t> sizes;
    for (const KeptPair& pair : state.pairs) sizes[pair.memory_key] = pair.memories.size();
    SqliteStatement put_checkpoint = book.prepare(
        "INSERT INTO checkpoints (player_id, name, created_at, pairs, memories) VALUES (?1, ?2, ?3, ?4, ?5)");
    SqliteStatement put_kept =
        book.prepare("INSERT INTO checkpoint_views (player_id, name, memory_key, view) VALUES (?1, ?2, ?3, ?4)");
    for (const KeptCheckpoint& checkpoint : state.checkpoints) {
      std::size_t memories = 0;
      std::size_t pairs = 0;
      for (const auto& [key, view] : checkpoint.views) {
        if (!keys.contains(key)) continue;  // a pair the file does not carry
        // The figures are worked out from the pairs actually carried, not taken from the given
        // state, so they match the rows written here and what forget_pair_rows later subtracts.
        memories += view.count_below(sizes[key]);
        ++pairs;
        put_kept.reset();
        put_kept.bind_text(1, state.player_id);
        put_kept.bind_text(2, checkpoint.name);
        put_kept.bind_text(3, key);
        // Closed at the pair's imported size, so an open view in the given state cannot let the
        // checkpoint grow with memories stored afterwards.
        put_kept.bind_text(4, view.closed_at(sizes[key]).text());
        put_kept.step();
      }
      put_checkpoint.reset();
      put_checkpoint.bind_text(1, state.player_id);
      put_checkpoint.bind_text(2, checkpoint.name);
      put_checkpoint.bind_text(3, checkpoint.created_at);
      put_checkpoint.bind_int(4, static_cast<std::int64_t>(pairs));
      put_checkpoint.bind_int(5, static_cast<std::int64_t>(memories));
      put_checkpoint.step();
    }
    SqliteStatement done = book.prepare("DELETE FROM import_journal WHERE staging = ?1");
    done.bind_text(1, staging_name);
    done.step();
    transaction.commit();
  } catch (...) {
    // Nothing of the import stays: its pairs leave their places, and the journal its rows.
    try {
      // The directories go before the journal rows. If this is cut short, the rows are still there
      // for open() to work from.
      remove_imported(staging, journaled);
      if (!journaled.empty()) {
        SqliteStatement done = book.prepare("DELETE FROM import_journal WHERE staging = ?1");
        done.bind_text(1, staging_name);
        done.step();
      }
    } catch (const std::exception&) {
      // open() undoes the journal at the next start.
    }
    throw;
  }
  // The views are published before the index lists the pairs, so a pair found through the index
  // already has its imported view.
  publish(views);
  std::error_code ec;
  // A failure here is ignored because the import is already committed; remove_stray_staging clears
  // what is left at the next open().
  fs::remove_all(staging, ec);
  for (const std::string& key : keys) index_->store_added(key);
}

}  // namespace npc
