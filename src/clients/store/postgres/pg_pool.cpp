/*
 * Lends connections out and takes them back, with open_ counting the idle and the borrowed alike.
 * A Borrowed calls take() when made and give_back() when destroyed, so work that throws still
 * returns its connection. Both connect and drop broken connections outside mutex_, so a slow
 * server does not hold up other callers.
 */
#include "clients/store/postgres/pg_pool.hpp"

#include <utility>

namespace npc {

PgPool::PgPool(std::string conninfo, PgLimits limits)
    : conninfo_(std::move(conninfo)), shown_(shown_conninfo(conninfo_)), limits_(limits) {}

PgPool::~PgPool() = default;

PgPool::Borrowed::Borrowed(PgPool& pool) : pool(pool), connection(pool.take()) {}

PgPool::Borrowed::~Borrowed() { pool.give_back(std::move(connection)); }

std::unique_ptr<PgConnection> PgPool::take() {
  std::unique_lock lock(mutex_);
  const bool free = freed_.wait_for(lock, limits_.wait_for_free,
                                    [&] { return !idle_.empty() || open_ < limits_.connections; });
  if (!free)
    throw StoreError("no connection to the database " + shown_ + " came free within " +
                     std::to_string(limits_.wait_for_free.count()) + " ms (all " +
                     std::to_string(limits_.connections) + " are busy)");
  while (!idle_.empty()) {
    std::unique_ptr<PgConnection> connection = std::move(idle_.back());
    idle_.pop_back();
    if (connection->usable()) return connection;
    --open_;  // the server closed it while it lay idle; close it outside the lock
    lock.unlock();
    connection.reset();
    lock.lock();
  }
  // Counted before the lock is released, so that other callers see the slot taken while this one
  // connects. A failed attempt uncounts it and wakes one waiter.
  ++open_;
  lock.unlock();
  try {
    return std::make_unique<PgConnection>(conninfo_, limits_.connect_timeout_s, limits_.statement_timeout_ms);
  } catch (...) {
    lock.lock();
    --open_;
    freed_.notify_one();
    throw;
  }
}

void PgPool::give_back(std::unique_ptr<PgConnection> connection) {
  if (connection && !connection->usable()) connection.reset();
  std::lock_guard lock(mutex_);
  if (connection) {
    idle_.push_back(std::move(connection));
  } else {
    --open_;
  }
  freed_.notify_one();
}

}  // namespace npc
