#pragma once
// The two ids of a player–NPC pair, and what a store records of the pairs that used it.
#include <compare>
#include <string>
#include <tuple>
#include <vector>

namespace npc {

// One player–NPC pair as the dialogue routes name it.
struct PairIds {
  std::string player_id;
  std::string npc_id;
  // Ordered by player, then NPC. Spelled out: not every standard library gives std::string a <=>.
  bool operator==(const PairIds&) const = default;
  bool operator<(const PairIds& other) const {
    return std::tie(player_id, npc_id) < std::tie(other.player_id, other.npc_id);
  }
  bool operator>(const PairIds& other) const { return other < *this; }
  bool operator<=(const PairIds& other) const { return !(other < *this); }
  bool operator>=(const PairIds& other) const { return !(*this < other); }
};

// The pairs a store records. Two pairs whose joined keys agree ("a_b" + "c" and "a" + "b_c")
// share one store, so a store may record several. A store made before pairs were recorded
// holds memories of pairs it cannot name: `complete` is false for it, and `pairs` lists only
// the pairs that used it since.
struct PairRecord {
  std::vector<PairIds> pairs;  // sorted, without repeats
  bool complete = false;       // every pair that ever stored a memory here is in `pairs`
  bool operator==(const PairRecord&) const = default;
};

}  // namespace npc
