#include "clients/store/sqlite/connection_pool.hpp"

#ifndef _WIN32
#include <dirent.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <chrono>
#include <optional>

#include "clients/store/sqlite/sqlite_db.hpp"

namespace npc {

namespace {

constexpr std::size_t kDescriptorsPerConnection = 3;
constexpr std::size_t kFewestConnections = 4;
constexpr std::size_t kFewestLoading = 4;
constexpr std::size_t kUnlimited = std::size_t{1} << 20;

std::size_t descriptor_limit() {
#ifdef _WIN32
  return kUnlimited;  // no per-process limit on handles or sockets
#else
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY) return kUnlimited;
  return static_cast<std::size_t>(descriptors.rlim_cur);
#endif
}

// The descriptors the process has open now, or nothing when it cannot tell (no /proc, or no
// descriptor left to read it with). Reads a directory of as many entries: call it seldom.
std::optional<std::size_t> descriptors_open() {
#ifdef _WIN32
  return std::nullopt;  // no /proc; nothing to count against
#else
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return std::nullopt;
  std::size_t entries = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.') ++entries;
  }
  ::closedir(listing);
  return entries > 0 ? entries - 1 : 0;  // less the listing's own
#endif
}

// How often the pool counts the process's open descriptors, at most.
constexpr auto kCountEvery = std::chrono::milliseconds(100);

}  // namespace

ConnectionPool& ConnectionPool::shared() {
  // Never destroyed: stores that outlive main's return (in statics, or on threads still
  // ending) still leave it when they close.
  static ConnectionPool* const pool = new ConnectionPool;
  return *pool;
}

ConnectionPool::ConnectionPool(std::size_t max_open)
    : fixed_bound_(max_open), max_loading_(std::max<std::size_t>(kFewestLoading, descriptor_limit() / 64)) {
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

std::size_t ConnectionPool::bound_for(std::size_t limit, std::optional<std::size_t> held_by_others) {
  const std::size_t eighth = std::max(kFewestConnections, limit / 8 / kDescriptorsPerConnection);
  if (!held_by_others) return eighth;
  const std::size_t kept_free = *held_by_others + limit / 4;
  if (kept_free >= limit) return eighth;
  return std::max(eighth, (limit - kept_free) / kDescriptorsPerConnection);
}

void ConnectionPool::recount() {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    if (last_count_ && now - *last_count_ < kCountEvery) return;
    last_count_ = now;
  }
  // Counted outside the lock: reading the listing takes a while at thousands of descriptors.
  const std::optional<std::size_t> open = descriptors_open();
  const std::size_t limit = descriptor_limit();
  std::lock_guard lock(mutex_);
  std::optional<std::size_t> others;
  if (open) others = *open - std::min(*open, order_.size() * kDescriptorsPerConnection);
  derived_bound_ = bound_for(limit, others);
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
