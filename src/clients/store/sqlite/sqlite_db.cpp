#include "clients/store/sqlite/sqlite_db.hpp"

#include <sqlite3.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <utility>

namespace npc {

bool descriptor_left() {
#ifdef _WIN32
  return true;  // Windows bounds neither handles nor sockets per process as a descriptor limit does
#else
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe < 0) return errno != EMFILE && errno != ENFILE;
  ::close(probe);
  return true;
#endif
}

namespace {

// What an SQLite failure on `db` came from: the process ran out of descriptors or memory, or
// something else.
StoreError::Cause cause_of(sqlite3* db, int rc) {
  const int system = db != nullptr ? sqlite3_system_errno(db) : 0;
  if (system == EMFILE || system == ENFILE || system == ENOMEM || (rc & 0xff) == SQLITE_NOMEM)
    return StoreError::Cause::resources;
  // SQLite does not always keep the errno of a file it could not open (the write-ahead log, the
  // shared index), nor when a connection that could not open them falls back to reading only
  // and a write then fails as read-only: ask the process whether it has a descriptor left.
  if (((rc & 0xff) == SQLITE_CANTOPEN || (rc & 0xff) == SQLITE_READONLY) && !descriptor_left())
    return StoreError::Cause::resources;
  return StoreError::Cause::store;
}

}  // namespace

SqliteDb::SqliteDb(const std::filesystem::path& file, int flags, int busy_timeout_ms)
    : file_(file.string()) {
  const int rc = sqlite3_open_v2(file_.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A handle comes back even on most failures and carries the message; without one
    // (out of memory) only the result code is left.
    std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    const StoreError::Cause cause = cause_of(db_, rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError(file_ + ": cannot open: " + message, cause);
  }
  sqlite3_extended_result_codes(db_, 1);
  // No lookaside buffer: it is a fast allocator for a busy connection, but thousands of stores
  // stay open at once, and each would hold its own (some 120 KiB, mostly idle).
  sqlite3_db_config(db_, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 0, 0);
  if (sqlite3_busy_timeout(db_, busy_timeout_ms) != SQLITE_OK) {
    StoreError failure = error("cannot set the busy timeout");
    sqlite3_close(db_);
    db_ = nullptr;
    throw failure;
  }
}

SqliteDb::~SqliteDb() {
  // Statements are finalised by their owners first, so close cannot be refused as busy.
  sqlite3_close(db_);
}

void SqliteDb::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw error(std::string("cannot run \"") + sql + "\"");
  }
}

SqliteStatement SqliteDb::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    throw error("cannot prepare \"" + std::string(sql) + "\"");
  }
  return SqliteStatement(*this, stmt);
}

std::string SqliteDb::query_text(const char* sql) {
  SqliteStatement stmt = prepare(sql);
  if (!stmt.step()) throw StoreError(file_ + ": \"" + sql + "\" returned no row");
  return std::string(stmt.column_text(0));
}

std::int64_t SqliteDb::query_int(const char* sql) {
  SqliteStatement stmt = prepare(sql);
  if (!stmt.step()) throw StoreError(file_ + ": \"" + sql + "\" returned no row");
  return stmt.column_int(0);
}

bool SqliteDb::read_only() const { return sqlite3_db_readonly(db_, "main") == 1; }

bool SqliteDb::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void SqliteDb::keep_log_on_close(bool keep) {
  if (sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, keep ? 1 : 0, nullptr) != SQLITE_OK) {
    throw error("cannot choose whether a close checkpoints the write-ahead log");
  }
}

void SqliteDb::release_cache() noexcept { sqlite3_db_release_memory(db_); }

void SqliteDb::rollback() noexcept {
  // A failed COMMIT may already have rolled back on its own (an I/O error does); only
  // roll back what is still open.
  if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

StoreError SqliteDb::error(std::string_view what) const {
  return StoreError(file_ + ": " + std::string(what) + ": " + sqlite3_errmsg(db_), cause_of(db_, sqlite3_errcode(db_)));
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

void SqliteStatement::bind_int(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) {
    throw db_->error("cannot bind parameter " + std::to_string(index));
  }
}

void SqliteStatement::bind_text(int index, std::string_view value) {
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    throw db_->error("cannot bind parameter " + std::to_string(index));
  }
}

void SqliteStatement::bind_blob(int index, std::span<const std::byte> value) {
  if (sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    throw db_->error("cannot bind parameter " + std::to_string(index));
  }
}

bool SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  StoreError failure = db_->error("cannot run \"" + std::string(sqlite3_sql(stmt_)) + "\"");
  sqlite3_reset(stmt_);
  throw failure;
}

std::int64_t SqliteStatement::column_int(int index) const {
  return sqlite3_column_int64(stmt_, index);
}

std::string_view SqliteStatement::column_text(int index) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // Ask for the size after the text: that is the order in which SQLite keeps both valid.
  const int size = sqlite3_column_bytes(stmt_, index);
  return text == nullptr ? std::string_view() : std::string_view(text, size);
}

std::span<const std::byte> SqliteStatement::column_blob(int index) const {
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  return data == nullptr ? std::span<const std::byte>() : std::span(data, size);
}

void SqliteStatement::reset() noexcept {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

SqliteTransaction::SqliteTransaction(SqliteDb& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

SqliteTransaction::~SqliteTransaction() {
  if (!done_) db_.rollback();
}

void SqliteTransaction::commit() {
  db_.exec("COMMIT");
  done_ = true;
}

}  // namespace npc
