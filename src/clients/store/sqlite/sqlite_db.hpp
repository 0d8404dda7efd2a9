#pragma once
// Thin RAII wrappers over one SQLite connection and its prepared statements.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "clients/store/store_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace npc {

class SqliteStatement;

// True unless the process has no descriptor left (its limit, or the system's, is reached).
bool descriptor_left();

// One open SQLite connection. Not thread-safe: the owner serialises every use of the
// connection and of the statements prepared on it. Every failing SQLite call throws
// StoreError whose message names the database file and carries sqlite3_errmsg.
class SqliteDb {
 public:
  // Opens `file` with the sqlite3_open_v2 `flags`, with extended result codes and a busy
  // timeout of `busy_timeout_ms`. Throws StoreError when the file cannot be opened.
  SqliteDb(const std::filesystem::path& file, int flags, int busy_timeout_ms);
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  // Runs one or more statements that return no rows the caller needs. Throws StoreError.
  void exec(const char* sql);

  // Compiles one statement. Throws StoreError on a syntax error or an unreadable file.
  // The statement must not outlive this connection.
  SqliteStatement prepare(std::string_view sql);

  // Runs a single-row query and returns its first column as text ("" for NULL), for
  // pragmas such as journal_mode. Throws StoreError, also when no row comes back.
  std::string query_text(const char* sql);
  std::int64_t query_int(const char* sql);

  // True when the connection can only read (the file is write-protected).
  bool read_only() const;

  // True while an explicit transaction is open.
  bool in_transaction() const;

  // With `keep` true, makes the close of this connection leave the write-ahead log as it is,
  // rather than copy it into the database file and sync both: a close then writes nothing, and
  // whoever opens the file next reads the log as usual. Throws StoreError.
  void keep_log_on_close(bool keep);

  // Frees the page cache's unused pages (sqlite3_db_release_memory). Never throws.
  void release_cache() noexcept;

  // Rolls back the open transaction, if any. Never throws: it runs on failure paths.
  void rollback() noexcept;

  // Builds the StoreError for the last failed call: "<file>: <what>: <sqlite3_errmsg>".
  StoreError error(std::string_view what) const;

  const std::string& file() const { return file_; }

 private:
  sqlite3* db_ = nullptr;
  std::string file_;
};

// One prepared statement. Not thread-safe; owned by one caller and used under the
// connection's serialisation. Bind indices start at 1, column indices at 0.
class SqliteStatement {
 public:
  SqliteStatement(SqliteDb& db, sqlite3_stmt* stmt) : db_(&db), stmt_(stmt) {}
  ~SqliteStatement();
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&&) = delete;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // Binders copy the value into SQLite (SQLITE_TRANSIENT). Throw StoreError.
  void bind_int(int index, std::int64_t value);
  void bind_text(int index, std::string_view value);
  void bind_blob(int index, std::span<const std::byte> value);

  // Advances the statement: true when a row is ready, false when it has finished.
  // Throws StoreError on failure; the statement is then reset.
  bool step();

  // Readers of the current row. The views stay valid until the next step or reset.
  std::int64_t column_int(int index) const;
  std::string_view column_text(int index) const;
  std::span<const std::byte> column_blob(int index) const;

  // Makes the statement ready to run again and drops its bindings.
  void reset() noexcept;

 private:
  SqliteDb* db_;
  sqlite3_stmt* stmt_;
};

// An IMMEDIATE transaction: takes the write lock at once. Rolls back on destruction
// unless commit() succeeded. Not thread-safe.
class SqliteTransaction {
 public:
  explicit SqliteTransaction(SqliteDb& db);  // throws StoreError (e.g. SQLITE_BUSY)
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;

  // Commits; the data is durable as far as the connection's synchronous setting makes it.
  // Throws StoreError; the transaction is then rolled back by the destructor.
  void commit();

 private:
  SqliteDb& db_;
  bool done_ = false;
};

}  // namespace npc
