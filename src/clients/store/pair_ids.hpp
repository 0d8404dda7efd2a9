#pragma once
// The two ids of a player–NPC pair, and what a store records of the pairs that used it.
#include <compare>
#include <string>
#include <vector>

namespace npc {

// One player–NPC pair as the dialogue routes name it.
struct PairIds {
  std::string player_id;
  std::string npc_id;
  auto operator<=>(const PairIds&) const = default;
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
