#include "backup.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>

#include "clients/store/sqlite/sqlite_checkpoints.hpp"
#include "clients/store/sqlite/sqlite_vector_store.hpp"
#include "clients/store/sqlite/store_file.hpp"
#include "text/json.hpp"

namespace npc::admin {

namespace fs = std::filesystem;

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Connections are closed by unique_ptr, so a throw anywhere after opening still releases the
// handle.
struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

Db open_db(const fs::path& file, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.string().c_str(), &raw, flags, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK)
    throw AdminError(file.string() + ": cannot open: " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return db;
}

// Returns the first column of the first row as text, with SQL NULL as an empty string. A statement
// that yields no row is an error, so callers pass only queries that answer with one.
std::string query_text(sqlite3* db, const fs::path& file, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
    throw AdminError(file.string() + ": " + sql + ": " + sqlite3_errmsg(db));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  if (sqlite3_step(raw) != SQLITE_ROW) throw AdminError(file.string() + ": " + sql + ": " + sqlite3_errmsg(db));
  const unsigned char* text = sqlite3_column_text(raw, 0);
  // The text belongs to the statement, so it is copied into the returned string before the
  // statement is finalized.
  return text ? reinterpret_cast<const char*>(text) : "";
}

// Copies the database `from` into the new file `to` with the online backup API, in one step:
// the copy is the snapshot of one read transaction, however the source is written meanwhile.
// The copy is left in rollback-journal mode, one file; the service turns WAL back on when it
// opens it.
Db copy_database(const fs::path& from, const fs::path& to) {
  // Read-write without create: a read-only connection could not read a WAL file whose -shm the
  // service has not made yet. Nothing is written to the source.
  Db source = open_db(from, SQLITE_OPEN_READWRITE);
  Db copy = open_db(to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source.get(), "main");
  if (backup == nullptr) throw AdminError(to.string() + ": cannot start the backup: " + sqlite3_errmsg(copy.get()));
  int rc = SQLITE_OK;
  for (int attempt = 0;; ++attempt) {
    rc = sqlite3_backup_step(backup, -1);
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || attempt == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE)
    throw AdminError(from.string() + ": the backup failed: " + sqlite3_errstr(rc));
  source.reset();
  const std::string journal = query_text(copy.get(), to, "PRAGMA journal_mode = DELETE");
  if (journal != "delete") throw AdminError(to.string() + ": the copy keeps the journal mode " + journal);
  const std::string check = query_text(copy.get(), to, "PRAGMA quick_check");
  if (check != "ok") throw AdminError(to.string() + ": the copy fails its check: " + check);
  return copy;
}

// copy_database of a pair's store file. Returns the number of memories in the copy.
std::size_t copy_store(const fs::path& from, const fs::path& to) {
  Db copy = copy_database(from, to);
  return std::stoull(query_text(copy.get(), to, "SELECT count(*) FROM memories"));
}

// True for a directory name that is a pair's: a key always holds the "_" that joins its ids
// (the catalogue's half-erased directories have none).
bool is_pair_name(const std::string& name) { return name.find('_') != std::string::npos; }

void require_empty_or_missing(const fs::path& place, const char* what) {
  std::error_code ec;
  // The link itself is examined, not its target: a symbolic link is refused even if it leads to an
  // empty directory.
  const auto status = fs::symlink_status(place, ec);
  if (!fs::exists(status)) return;
  if (!fs::is_directory(status)) throw AdminError(place.string() + ": the " + what + " exists and is not a directory");
  if (!fs::is_empty(place, ec) || ec)
    throw AdminError(place.string() + ": the " + what + " exists and is not empty");
}

// A backup's own files are plain: a link would copy into the store root whatever it leads
// to, another root's pair among them.
void require_plain(const fs::path& place, fs::file_type kind) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(place, ec);
  if (fs::is_symlink(status)) throw AdminError(place.string() + ": a link; a backup holds none");
  if (status.type() != kind)
    throw AdminError(place.string() + (kind == fs::file_type::directory ? ": not a directory" : ": not a file"));
}

// Opens the restored copy in `directory` as the service would, with the embedding model it
// records: a database with a table of memories that is no store is refused here rather than
// by the service after the restore.
void require_store(const fs::path& directory, const std::string& memory_key, std::size_t count) {
  const fs::path file = StoreFile::in(directory);
  std::string model;
  {
    Db copy = open_db(file, SQLITE_OPEN_READONLY);
    model = query_text(copy.get(), file, "SELECT embedding_model FROM collection WHERE id = 1");
  }
  try {
    if (SqliteVectorStore::open(directory, memory_key, model)->size() != count)
      throw AdminError(file.string() + ": the store does not hold the memories it counts");
  } catch (const StoreError& e) {
    throw AdminError(file.string() + ": not a memory store: " + e.what());
  }
}

void write_manifest(const fs::path& dest, const std::vector<CopiedStore>& copied, bool checkpoints) {
  Json pairs = Json::array();
  for (const CopiedStore& store : copied) pairs.push_back(Json{{"memory_key", store.memory_key}, {"count", store.count}});
  const fs::path file = dest / BACKUP_MANIFEST;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << Json{{"stores", std::move(pairs)}, {"checkpoints", checkpoints}}.dump(2) << "\n";
  out.flush();
  if (!out) throw AdminError(file.string() + ": cannot write the manifest");
}

// What a backup's manifest lists: its stores, and whether it holds the checkpoint book.
struct Manifest {
  std::vector<CopiedStore> stores;
  bool checkpoints = false;  // false too in a backup made before checkpoints were kept
};

Manifest read_manifest(const fs::path& source) {
  const fs::path file = source / BACKUP_MANIFEST;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw AdminError(file.string() + ": no manifest: not a complete backup");
  const Json manifest = Json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (manifest.is_discarded() || !manifest.is_object() || !manifest.contains("stores") ||
      !manifest["stores"].is_array())
    throw AdminError(file.string() + ": the manifest cannot be read");
  std::vector<CopiedStore> stores;
  for (const Json& entry : manifest["stores"]) {
    if (!entry.is_object() || !entry.contains("memory_key") || !entry["memory_key"].is_string() ||
        !entry.contains("count") || !entry["count"].is_number_unsigned())
      throw AdminError(file.string() + ": the manifest cannot be read");
    const std::string key = entry["memory_key"];
    // The key becomes a directory name: one name, never a path leading elsewhere.
    if (!is_pair_name(key) || key.find('/') != std::string::npos || key.find('\0') != std::string::npos)
      throw AdminError(file.string() + ": the manifest names no pair: " + key);
    stores.push_back(CopiedStore{key, entry["count"].get<std::size_t>()});
  }
  if (manifest.contains("checkpoints") && !manifest["checkpoints"].is_boolean())
    throw AdminError(file.string() + ": the manifest cannot be read");
  return Manifest{std::move(stores), manifest.value("checkpoints", false)};
}

}  // namespace

std::vector<CopiedStore> backup_stores(const fs::path& store_root, const fs::path& dest) {
  std::error_code ec;
  if (!fs::is_directory(store_root, ec)) throw AdminError(store_root.string() + ": no such store root");
  require_empty_or_missing(dest, "backup destination");
  fs::create_directories(dest, ec);
  if (ec) throw AdminError(dest.string() + ": cannot create: " + ec.message());

  // The checkpoints first: every position their views name is then in the stores copied after.
  const fs::path book = store_root / SqliteCheckpointBook::kFileName;
  const bool checkpoints = fs::is_regular_file(book, ec);
  if (checkpoints) copy_database(book, dest / SqliteCheckpointBook::kFileName);

  std::vector<CopiedStore> copied;
  std::vector<fs::path> pairs;
  for (fs::directory_iterator it(store_root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind) && is_pair_name(it->path().filename().string())) pairs.push_back(it->path());
  }
  if (ec) throw AdminError(store_root.string() + ": cannot list: " + ec.message());
  std::sort(pairs.begin(), pairs.end());
  for (const fs::path& pair : pairs) {
    const fs::path file = StoreFile::in(pair);
    std::error_code size_ec;
    const auto bytes = fs::file_size(file, size_ec);
    if (size_ec || bytes == 0) continue;  // never written: no memories to keep
    const std::string key = pair.filename().string();
    fs::create_directories(dest / key);
    copied.push_back(CopiedStore{key, copy_store(file, StoreFile::in(dest / key))});
  }
  write_manifest(dest, copied, checkpoints);
  return copied;
}

std::vector<CopiedStore> restore_stores(const fs::path& source, const fs::path& store_root) {
  const Manifest manifest = read_manifest(source);
  const std::vector<CopiedStore>& expected = manifest.stores;
  require_empty_or_missing(store_root, "store root");
  fs::path parent = store_root.parent_path();
  if (parent.empty()) parent = ".";
  const fs::path staging = parent / (".restoring-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) throw AdminError(staging.string() + ": cannot create: " + ec.message());
  std::vector<CopiedStore> restored;
  try {
    for (const CopiedStore& store : expected) {
      const fs::path from = StoreFile::in(source / store.memory_key);
      require_plain(source / store.memory_key, fs::file_type::directory);
      require_plain(from, fs::file_type::regular);
      fs::create_directories(staging / store.memory_key);
      const std::size_t count = copy_store(from, StoreFile::in(staging / store.memory_key));
      if (count != store.count)
        throw AdminError(from.string() + ": holds " + std::to_string(count) + " memories; the manifest says " +
                         std::to_string(store.count));
      require_store(staging / store.memory_key, store.memory_key, count);
      restored.push_back(CopiedStore{store.memory_key, count});
    }
    if (manifest.checkpoints) {
      const fs::path book = source / SqliteCheckpointBook::kFileName;
      require_plain(book, fs::file_type::regular);
      copy_database(book, staging / SqliteCheckpointBook::kFileName);
    }
    if (fs::exists(store_root)) fs::remove(store_root);  // empty, as checked above
    fs::rename(staging, store_root);
  } catch (...) {
    fs::remove_all(staging, ec);
    throw;
  }
  return restored;
}

}  // namespace npc::admin
