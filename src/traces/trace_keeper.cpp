/*
 * Files finished turns in two maps that must agree: one finds a turn by pair and id, the other
 * lists every kept id in rising order with its pair. Keeping a turn adds to both, then evicts the
 * lowest ids until the limits hold; erasing removes from both. One mutex guards the maps
 * throughout.
 */
#include "traces/trace_keeper.hpp"

namespace npc {

TraceKeeper::TraceKeeper(TraceLimits limits) : limits_(limits) {}

void TraceKeeper::forget(const PairKey& key, Turns::iterator turn) {
  auto pair = pairs_.find(key);
  // Reads the id through `turn`, so it must come before the erase that invalidates that iterator.
  by_age_.erase(turn->first);
  pair->second.erase(turn);
  if (pair->second.empty()) pairs_.erase(pair);
}

void TraceKeeper::keep(std::shared_ptr<const TurnTrace> turn) {
  if (!enabled() || !turn) return;
  PairKey key{turn->player_id, turn->npc_id};
  const std::uint64_t id = turn->id;
  // The old turns are released after the lock, so that a large trace's freeing never holds it.
  std::vector<std::shared_ptr<const TurnTrace>> evicted;
  {
    std::lock_guard lock(mutex_);
    Turns& turns = pairs_[key];
    turns.emplace(id, std::move(turn));
    by_age_.emplace(id, key);
    // Age is the id, not the arrival: with `per_pair` 2 and turns 5 and 6 held, a late 4 is itself
    // evicted. The limit is at least 1 here, so `forget` leaves the pair in place and `turns`
    // stays valid.
    while (turns.size() > limits_.per_pair) {
      evicted.push_back(turns.begin()->second);
      forget(key, turns.begin());
    }
    while (by_age_.size() > limits_.total) {
      // A copy, so that the key does not refer into the `by_age_` entry that `forget` erases.
      const PairKey oldest = by_age_.begin()->second;
      Turns& of_oldest = pairs_.find(oldest)->second;
      auto turn_it = of_oldest.find(by_age_.begin()->first);
      evicted.push_back(turn_it->second);
      forget(oldest, turn_it);
    }
  }
}

TraceKeeper::Page TraceKeeper::newest(const std::string& player_id, const std::string& npc_id,
                                      std::optional<std::uint64_t> before, std::size_t limit) const {
  Page page;
  std::lock_guard lock(mutex_);
  auto pair = pairs_.find(PairKey{player_id, npc_id});
  if (pair == pairs_.end()) return page;
  const Turns& turns = pair->second;
  page.count = turns.size();
  // The first id not below `before`, from which the loop walks back. With ids 3, 5, 8 and 9,
  // `before` 8 and `limit` 1, the page holds 5, and `more` is true because 3 remains.
  auto end = before ? turns.lower_bound(*before) : turns.end();
  while (end != turns.begin() && page.turns.size() < limit) {
    --end;
    page.turns.push_back(end->second);
  }
  page.more = end != turns.begin();
  return page;
}

std::shared_ptr<const TurnTrace> TraceKeeper::find(const std::string& player_id, const std::string& npc_id,
                                                   std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto pair = pairs_.find(PairKey{player_id, npc_id});
  if (pair == pairs_.end()) return nullptr;
  auto turn = pair->second.find(id);
  return turn == pair->second.end() ? nullptr : turn->second;
}

void TraceKeeper::erase_pair(const std::string& player_id, const std::string& npc_id) {
  Turns gone;
  std::lock_guard lock(mutex_);
  auto pair = pairs_.find(PairKey{player_id, npc_id});
  if (pair == pairs_.end()) return;
  for (const auto& [id, turn] : pair->second) by_age_.erase(id);
  // `gone` was declared before the lock, so the turns it takes over are released after the unlock.
  gone.swap(pair->second);
  pairs_.erase(pair);
}

void TraceKeeper::erase_player(const std::string& player_id) {
  std::lock_guard lock(mutex_);
  // The empty second id sorts before every other, so this lands on the player's first pair; the
  // player's pairs follow one another.
  auto pair = pairs_.lower_bound(PairKey{player_id, std::string()});
  while (pair != pairs_.end() && pair->first.first == player_id) {
    for (const auto& [id, turn] : pair->second) by_age_.erase(id);
    pair = pairs_.erase(pair);
  }
}

std::size_t TraceKeeper::size() const {
  std::lock_guard lock(mutex_);
  return by_age_.size();
}

}  // namespace npc
