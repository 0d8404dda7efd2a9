#include "clients/store/sqlite/lent_connection.hpp"

#include <sqlite3.h>

#include <system_error>
#include <utility>
#include <vector>

#include "clients/store/sqlite/sqlite_db.hpp"
#include "clients/store/sqlite/store_file.hpp"
#include "platform/descriptor_budget.hpp"

namespace npc {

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
  // Out of descriptors (or memory), the budget's releasers close idle connections and the open
  // is tried again; this connection is never listed in the pool while closed, so a release does
  // not touch it. Throws OutOfDescriptors when that did not help.
  return DescriptorBudget::process().with_descriptor([&] {
    try {
      return StoreFile::connect(file_, flags);
    } catch (const StoreError& e) {
      if (e.lacks_resources()) throw OutOfDescriptors(e.what());
      throw;
    }
  });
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
