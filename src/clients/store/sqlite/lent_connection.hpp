#pragma once
// LentConnection: one store's SQLite connection, as a ConnectionPool lends it.
#include <filesystem>
#include <memory>
#include <mutex>

#include "clients/store/sqlite/connection_pool.hpp"

namespace npc {

class SqliteDb;

// The connection to one store file, lent by `pool`: opened for the store's load, kept between
// writes while the pool's bound allows, closed by the pool (without a checkpoint, so that close
// writes nothing) when newer ones push it out, and opened again by the next use. Once the store
// it serves was settled, its close for good leaves the file whole without its log.
// Thread-safe: uses are serialised; the pool takes the connection only between them.
class LentConnection {
 public:
  // A closed connection to the store file `file`; `pool` must outlive it.
  LentConnection(ConnectionPool& pool, std::filesystem::path file);
  // Leaves the pool; once settled, copies the log into the file and removes it (when that
  // fails, whoever opens the file next reads the log).
  ~LentConnection();
  LentConnection(const LentConnection&) = delete;
  LentConnection& operator=(const LentConnection&) = delete;

  // Opens the connection, creating the file when it is missing, for the store's load: before
  // the store is shared, so without a use. For want of descriptors, retried through the
  // descriptor budget. Throws StoreError, or OutOfDescriptors when the retries did not help.
  SqliteDb& open_for_load();

  // The store loaded: the pool counts the connection from now on, and the close for good
  // checkpoints.
  void settle();

  // One use of the connection, exclusive: every use of the store's connection, and every
  // change the store makes under it, happens within one. Not movable.
  class Use {
   public:
    explicit Use(LentConnection& lent);
    // Tells the pool the connection was used, when db() gave it, and closes the connections
    // the pool takes beyond its bound.
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    // The open connection, opened again when the pool closed it. Throws StoreError.
    SqliteDb& db();

   private:
    LentConnection& lent_;
    std::lock_guard<std::mutex> lock_;
    bool used_ = false;
  };

 private:
  // A configured read-write connection to the store file (`flags` adds SQLITE_OPEN_CREATE or
  // not); for want of descriptors, retried through the descriptor budget.
  // Throws StoreError, or OutOfDescriptors when the retries did not help.
  std::unique_ptr<SqliteDb> connect(int flags);
  // Tells the pool the connection was used, and closes what the pool takes beyond its bound.
  // mutex_ held.
  void used();

  const std::filesystem::path file_;
  ConnectionPool& pool_;
  std::mutex mutex_;              // held by a Use; the pool try-locks it to take db_
  std::unique_ptr<SqliteDb> db_;  // null while the pool has closed it
  PooledConnection holder_{mutex_, db_};
  bool reopened_ = false;  // db_ was opened since the pool last heard of it
  bool settled_ = false;
};

}  // namespace npc
