#include "clients/store/sqlite/lent_connection.hpp"

#include <sqlite3.h>

#include <system_error>
#include <utility>
#include <vector>

#include "clients/store/sqlite/sqlite_db.hpp"
#include "clients/store/sqlite/store_file.hpp"

namespace npc {

namespace {

// How many idle connections an open that lacked descriptors closes before it tries again.
constexpr std::size_t kClosedOnShortage = 16;
// How many times a connection is tried while descriptors run short, each after such a close.
constexpr int kOpenAttemptsOnShortage = 4;

}  // namespace

LentConnection::LentConnection(ConnectionPool& pool, std::filesystem::path file)
    : file_(std::move(file)), pool_(pool) {}

LentConnection::~LentConnection() {
  pool_.forget(holder_);
  if (!settled_) return;
  // A store closing for good leaves its file whole, as a copy of the file alone expects: its
  // last connection copies the log in and removes it. Only the pool's closes skip that.
  try {
    std::error_code ec;
    if (!db_ && std::filesystem::file_size(file_.string() + "-wal", ec) > 0 && !ec)
      db_ = std::make_unique<SqliteDb>(file_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, StoreFile::kBusyTimeoutMs);
    if (db_) {
      db_->keep_log_on_close(false);
      // Reads the log, so that the close below, as the file's last connection, copies it in.
      db_->exec("PRAGMA wal_checkpoint(PASSIVE)");
    }
  } catch (const StoreError&) {
    // Left as it is: whoever opens the file next reads the log.
  }
}

SqliteDb& LentConnection::open_for_load() {
  db_ = connect(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  reopened_ = true;
  return *db_;
}

void LentConnection::settle() {
  settled_ = true;
  std::lock_guard lock(mutex_);
  used();
}

std::unique_ptr<SqliteDb> LentConnection::connect(int flags) {
  // Out of descriptors, idle connections of other stores are closed and the open tried again, a
  // few times, since other threads may take the freed descriptors first.
  for (int tries = 1;; ++tries) {
    try {
      return StoreFile::connect(file_, flags);
    } catch (const StoreError& e) {
      if (!e.lacks_resources() || tries == kOpenAttemptsOnShortage) throw;
      std::vector<std::unique_ptr<SqliteDb>> idle = pool_.take_idle(kClosedOnShortage, &holder_);
      if (idle.empty()) throw;
      idle.clear();  // closes them, freeing their descriptors
    }
  }
}

void LentConnection::used() {
  if (!db_) return;
  // Closed here, outside the pool's lock; without a checkpoint, so no disk write.
  std::vector<std::unique_ptr<SqliteDb>> beyond = pool_.use(holder_, std::exchange(reopened_, false));
}

LentConnection::Use::Use(LentConnection& lent) : lent_(lent), lock_(lent.mutex_) {}

LentConnection::Use::~Use() {
  if (used_) lent_.used();
}

SqliteDb& LentConnection::Use::db() {
  if (!lent_.db_) {
    // The file is a memory store: it was loaded from, and only the pool closed it since.
    lent_.db_ = lent_.connect(SQLITE_OPEN_READWRITE);
    lent_.reopened_ = true;
  }
  used_ = true;
  return *lent_.db_;
}

}  // namespace npc
