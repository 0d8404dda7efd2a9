#pragma once
// TraceKeeper: the last turns of every pair, in memory only, bounded per pair and in all.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "traces/turn_trace.hpp"

namespace npc {

// How many turns are kept for one pair, and for all pairs together.
struct TraceLimits {
  std::size_t per_pair = 20;
  std::size_t total = 1000;
};

// The turns most recently kept, per pair (the two ids, not the memory key: pairs sharing a
// store keep their turns apart). A pair past `per_pair` turns, or all pairs past `total`, lose
// their oldest turn. Nothing is written anywhere: a restart starts empty. With a limit of 0
// nothing is kept and enabled() is false. Thread-safe: one short lock around each operation;
// the turns it hands out are immutable and shared.
class TraceKeeper {
 public:
  explicit TraceKeeper(TraceLimits limits);

  bool enabled() const { return limits_.per_pair > 0 && limits_.total > 0; }
  const TraceLimits& limits() const { return limits_; }

  // A new turn id: 1, 2, 3 ... in this process.
  std::uint64_t next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // Keeps `turn` under its pair, evicting as the limits say. Does nothing when not enabled or
  // when `turn` is null.
  void keep(std::shared_ptr<const TurnTrace> turn);

  // Up to `limit` turns of the pair, newest (highest id) first, all with ids below `before`
  // when given; `more` tells whether older ones remain.
  struct Page {
    std::vector<std::shared_ptr<const TurnTrace>> turns;
    bool more = false;
    std::size_t count = 0;  // the pair's kept turns
  };
  Page newest(const std::string& player_id, const std::string& npc_id, std::optional<std::uint64_t> before,
              std::size_t limit) const;

  // The pair's turn `id`; null when it is not kept.
  std::shared_ptr<const TurnTrace> find(const std::string& player_id, const std::string& npc_id,
                                        std::uint64_t id) const;

  // Forgets every turn of the pair, or of every pair of the player.
  void erase_pair(const std::string& player_id, const std::string& npc_id);
  void erase_player(const std::string& player_id);

  // How many turns are kept in all.
  std::size_t size() const;

 private:
  using PairKey = std::pair<std::string, std::string>;
  using Turns = std::map<std::uint64_t, std::shared_ptr<const TurnTrace>>;

  void forget(const PairKey& key, Turns::iterator turn);  // under mutex_

  const TraceLimits limits_;
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex mutex_;
  std::map<PairKey, Turns> pairs_;
  std::map<std::uint64_t, PairKey> by_age_;  // every kept turn, oldest id first
};

}  // namespace npc
