#include "clients/store/sqlite/connection_pool.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "clients/store/sqlite/sqlite_db.hpp"
#include "platform/descriptor_budget.hpp"

namespace npc {

ConnectionPool& ConnectionPool::shared() {
  // Never destroyed: stores that outlive main's return (in statics, or on threads still
  // ending) still leave it when they close.
  static ConnectionPool* const pool = new ConnectionPool;
  return *pool;
}

ConnectionPool::ConnectionPool(std::size_t max_open)
    : fixed_bound_(max_open),
      max_loading_(DescriptorBudget::store_loads()),
      releaser_(DescriptorBudget::process().add_releaser("idle store connections", DescriptorBudget::Reach::connections,
                                                         [this](std::size_t wanted) { return close_idle(wanted); })) {
  if (fixed_bound_ == 0) recount();
}

ConnectionPool::LoadSlot ConnectionPool::load_slot() {
  std::unique_lock lock(loading_mutex_);
  load_ended_.wait(lock, [this] { return loading_ < max_loading_; });
  ++loading_;
  return LoadSlot(this);
}

ConnectionPool::LoadSlot::~LoadSlot() {
  if (pool_ == nullptr) return;
  {
    std::lock_guard lock(pool_->loading_mutex_);
    --pool_->loading_;
  }
  pool_->load_ended_.notify_one();
}

void ConnectionPool::recount() {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    if (last_count_ && now - *last_count_ < std::chrono::milliseconds(descriptor_shares::kRecountEveryMs)) return;
    last_count_ = now;
  }
  // Counted outside the lock: reading the listing takes a while at thousands of descriptors.
  const std::optional<std::size_t> open = DescriptorBudget::descriptors_open();
  std::lock_guard lock(mutex_);
  std::optional<std::size_t> others;
  if (open) others = *open - std::min(*open, order_.size() * descriptor_shares::kDescriptorsPerStoreConnection);
  derived_bound_ = DescriptorBudget::store_connections(others);
}

std::size_t ConnectionPool::bound() const { return fixed_bound_ != 0 ? fixed_bound_ : derived_bound_; }

std::size_t ConnectionPool::max_open() const {
  std::lock_guard lock(mutex_);
  return bound();
}

template <typename More>
std::vector<std::unique_ptr<SqliteDb>> ConnectionPool::take_while(More more, const PooledConnection* except) {
  std::vector<std::unique_ptr<SqliteDb>> taken;
  for (auto next = order_.begin(); next != order_.end() && more(taken.size());) {
    PooledConnection* holder = *next++;
    // A holder whose lock is taken is writing, or about to: its connection is not idle.
    if (holder == except || !holder->lock.try_lock()) continue;
    std::lock_guard held(holder->lock, std::adopt_lock);
    order_.erase(holder->place);
    holder->listed = false;
    if (holder->db) taken.push_back(std::move(holder->db));
  }
  return taken;
}

std::vector<std::unique_ptr<SqliteDb>> ConnectionPool::use(PooledConnection& holder, bool opened) {
  if (opened && fixed_bound_ == 0) recount();
  std::lock_guard lock(mutex_);
  if (holder.listed) {
    order_.splice(order_.end(), order_, holder.place);
  } else {
    holder.place = order_.insert(order_.end(), &holder);
    holder.listed = true;
  }
  const std::size_t limit = bound();
  if (order_.size() <= limit) return {};
  const std::size_t excess = order_.size() - limit;
  return take_while([excess](std::size_t taken) { return taken < excess; }, &holder);
}

std::vector<std::unique_ptr<SqliteDb>> ConnectionPool::take_idle(std::size_t wanted, const PooledConnection* except) {
  std::lock_guard lock(mutex_);
  return take_while([wanted](std::size_t taken) { return taken < wanted; }, except);
}

std::size_t ConnectionPool::close_idle(std::size_t wanted) {
  // Closed here, outside the pool's lock: a close without a checkpoint writes nothing.
  return take_idle(wanted).size();
}

void ConnectionPool::forget(PooledConnection& holder) {
  std::lock_guard lock(mutex_);
  if (!holder.listed) return;
  order_.erase(holder.place);
  holder.listed = false;
}

std::size_t ConnectionPool::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

}  // namespace npc
