#pragma once
// Erasure: the routes that remove a pair, or every pair of a player, with all their memories.
#include <optional>
#include <string>
#include <vector>

#include "clients/store/open_stores.hpp"
#include "clients/store/pair_ids.hpp"
#include "http/route_table.hpp"
#include "traces/trace_keeper.hpp"

namespace npc {

// Adds the erasure routes to `routes`:
//   DELETE /api/pairs/{player_id}/{npc_id}   removes the pair's store
//   DELETE /api/players/{player_id}          removes every store of the player
// Each store is erased through `stores`: the key is refused to new requests (503), the
// requests holding the store run to their end, the store closes, and its files go. The answer
// names what was removed: each store's memory key, its memory count and the pairs it held.
// A store that holds, or may hold, other pairs' memories (see judge_erasure) is erased only
// when the target says ?include_shared=true; without it the pair route answers 409 and the
// player route reports the store under "skipped". An unknown pair (or a player without
// pairs) is 404, ids that no pair can have are 400, both as {"error": "<reason>"}. The work
// runs on the worker pool. The kept turns of every pair a removed store held go from `traces`
// too, when given. A removed store's view and its place in every checkpoint go from the
// catalogue's checkpoint book, and the player route forgets the player's checkpoints.
// `stores` and `traces` must outlive the routes.
void add_erasure_routes(http::RouteTable& routes, OpenStores& stores, TraceKeeper* traces = nullptr);

// What an erasure of a player, or of one of the player's pairs, does with one store.
struct ErasureJudgement {
  enum class Verdict {
    not_theirs,  // the store holds none of the target's memories: left alone
    erase,       // the store holds the target's memories and nobody else's
    shared,      // it records the target's pair and another pair whose key agrees
    ambiguous,   // made before pairs were recorded, its key splits into several pairs
  };
  Verdict verdict = Verdict::not_theirs;
  std::vector<PairIds> pairs;  // the pairs the store holds or may hold, sorted
};

// Judges the store of `memory_key` with its recorded `record` for the target: the player
// `player_id`, or only its pair with `npc_id`. A store whose record is complete and names
// pairs holds exactly those. Any other (made before pairs were recorded, or never written) may
// hold the memories of every split of its key into two ids, besides the pairs it recorded
// since; it is the target's alone only when all of those are the target's.
ErasureJudgement judge_erasure(const std::string& memory_key, const PairRecord& record, const std::string& player_id,
                               const std::optional<std::string>& npc_id);

}  // namespace npc
