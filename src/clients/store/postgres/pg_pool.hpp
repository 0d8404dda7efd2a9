#pragma once
// PgPool: a bounded set of database connections shared by the threads that use one database.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clients/store/postgres/pg_connection.hpp"

namespace npc {

// Timing limits of every connection of a pool.
struct PgLimits {
  std::size_t connections = 16;                // at most this many open at once
  int connect_timeout_s = 5;                   // a connection attempt gives up after this
  int statement_timeout_ms = 10000;            // a statement is cancelled by the server after this
  std::chrono::milliseconds wait_for_free{10000};  // a caller waits this long for a free connection
  std::size_t writes_per_commit = 64;          // single writes one transaction takes at most (PgCommitGroup)
};

// At most `limits.connections` connections to one database, made when first needed and kept
// for reuse; a connection the server closed or a failure broke is dropped and a new one is
// made for the next caller, so the pool reconnects by itself once the database is back.
// Thread-safe: callers on any thread borrow a connection for the length of one call.
class PgPool {
 public:
  // Connects to nothing yet. `conninfo` must be readable by libpq (see check_conninfo).
  PgPool(std::string conninfo, PgLimits limits);
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // Runs `work` with a connection of its own, waiting for a free one at most
  // limits.wait_for_free, and returns what it returns. Throws StoreError when no connection
  // is free in time or none can be made, and whatever `work` throws; a connection that
  // `work`'s failure broke is closed. A StoreError of cause `space` is noted first.
  template <typename Work>
  auto with_connection(Work&& work) -> decltype(work(std::declval<PgConnection&>())) {
    try {
      Borrowed borrowed(*this);
      return work(*borrowed.connection);
    } catch (const StoreError& e) {
      if (e.lacks_space()) last_out_of_space_ = std::chrono::steady_clock::now().time_since_epoch().count();
      throw;
    }
  }

  // Whether a call failed within the last `window` because the server's disk was full.
  bool out_of_space_within(std::chrono::steady_clock::duration window) const {
    const auto last = last_out_of_space_.load();
    return last != 0 && std::chrono::steady_clock::now().time_since_epoch().count() - last <= window.count();
  }

  // The connection string as logs and messages may show it (no password).
  const std::string& shown() const { return shown_; }

  const PgLimits& limits() const { return limits_; }

 private:
  // One borrowed connection, given back (or dropped when broken) on destruction.
  struct Borrowed {
    explicit Borrowed(PgPool& pool);
    ~Borrowed();
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;
    PgPool& pool;
    std::unique_ptr<PgConnection> connection;
  };

  std::unique_ptr<PgConnection> take();
  void give_back(std::unique_ptr<PgConnection> connection);

  const std::string conninfo_;
  const std::string shown_;
  const PgLimits limits_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<PgConnection>> idle_;  // guarded by mutex_
  std::size_t open_ = 0;                              // idle or borrowed; guarded by mutex_
  // The steady clock's count when a call last failed for a full disk; 0 before any did.
  std::atomic<std::chrono::steady_clock::rep> last_out_of_space_{0};
};

}  // namespace npc
