#pragma once
// ConnectionPool: a bound on the SQLite connections that open stores keep between writes.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/descriptor_budget.hpp"

namespace npc {

class SqliteDb;

// One store's place in a pool: the store's connection (null while closed) and the lock under
// which the store uses it. The store's LentConnection owns both; the pool takes the connection
// only while it holds `lock`.
struct PooledConnection {
  PooledConnection(std::mutex& store_lock, std::unique_ptr<SqliteDb>& store_db) : lock(store_lock), db(store_db) {}
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  std::mutex& lock;
  std::unique_ptr<SqliteDb>& db;
  // Guarded by the pool's mutex.
  std::list<PooledConnection*>::iterator place;
  bool listed = false;
};

// The stores whose connection is open, least recently used first. Past its bound, the
// connections of the least recently used idle stores are taken from them, to be closed by the
// caller; such a store opens its connection again on its next write, its memories staying
// loaded. Thread-safe. Lock order: a store's lock, then the pool's; the pool only try-locks a
// store's, so it never waits for a store that is writing.
class ConnectionPool {
 public:
  // The pool every store shares: its bound is the store connections' share of the descriptor
  // budget (platform/descriptor_budget.hpp), with the descriptors the rest of the process holds
  // counted again when a store opens a connection (at most every 100 ms). Never destroyed.
  static ConnectionPool& shared();

  // A pool that keeps at most `max_open` connections; 0 derives the bound from the descriptor
  // budget. While it lives, the budget's releases close its idle connections (close_idle).
  explicit ConnectionPool(std::size_t max_open = 0);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Marks `holder`'s open connection the most recently used, with `holder.lock` held by the
  // caller, and returns the connections taken beyond the bound from idle holders (whose lock
  // was free), for the caller to close. `opened`: the connection was just opened, so the bound
  // is read afresh.
  std::vector<std::unique_ptr<SqliteDb>> use(PooledConnection& holder, bool opened);

  // Takes the connections of up to `wanted` idle holders other than `except`, least recently
  // used first, for the caller to close: for an open that lacked descriptors.
  std::vector<std::unique_ptr<SqliteDb>> take_idle(std::size_t wanted, const PooledConnection* except = nullptr);

  // Closes the connections of up to `wanted` idle holders, least recently used first, and
  // returns how many it closed: for anyone else in the process who lacked a descriptor.
  std::size_t close_idle(std::size_t wanted);

  // Removes `holder`, whose connection is closed or about to be, with `holder.lock` free or held.
  void forget(PooledConnection& holder);

  // A place among the stores that open a connection of their own to load their file: held from
  // before the open until the pool counts the connection (or the load failed). Move-only.
  class LoadSlot {
   public:
    explicit LoadSlot(ConnectionPool* pool) : pool_(pool) {}
    LoadSlot(LoadSlot&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
    LoadSlot& operator=(LoadSlot&&) = delete;
    ~LoadSlot();

   private:
    ConnectionPool* pool_;
  };

  // Waits until fewer than max_loading() stores load, and counts the caller's load until the
  // slot goes. A loading store holds its three descriptors before the pool counts (or can
  // close) its connection, so many first requests at once (a game's start, a restart under
  // load) would otherwise take every descriptor the limit allows, and the opens and model calls
  // beside them would fail.
  LoadSlot load_slot();

  // How many stores load at once at most: the loads' share of the descriptor budget.
  std::size_t max_loading() const { return max_loading_; }

  // How many connections the pool counts as open.
  std::size_t size() const;

  // How many connections it keeps open at most, as last derived.
  std::size_t max_open() const;

 private:
  // Takes from idle holders other than `except` while `more(taken)` says so. mutex_ held.
  template <typename More>
  std::vector<std::unique_ptr<SqliteDb>> take_while(More more, const PooledConnection* except);
  std::size_t bound() const;  // mutex_ held
  // Derives the bound again from the limit and the open descriptors, unless done within the
  // last 100 ms. mutex_ not held.
  void recount();

  const std::size_t fixed_bound_;
  const std::size_t max_loading_;
  std::mutex loading_mutex_;
  std::condition_variable load_ended_;
  std::size_t loading_ = 0;  // guarded by loading_mutex_
  mutable std::mutex mutex_;
  std::list<PooledConnection*> order_;
  std::size_t derived_bound_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_count_;  // of recount(); none yet
  DescriptorBudget::Releaser releaser_;  // last: dropped first, before what it closes goes
};

}  // namespace npc
