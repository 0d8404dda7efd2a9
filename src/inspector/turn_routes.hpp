#pragma once
// The inspector's routes of a pair's recent turns: what the NPC recalled, thought and answered.
#include <cstddef>

#include "clients/store/open_stores.hpp"
#include "http/route_table.hpp"
#include "traces/trace_keeper.hpp"

namespace npc {

// Turns per page of GET /api/pairs/{player_id}/{npc_id}/turns: the default and the largest
// `limit` a request may ask for.
inline constexpr std::size_t TURNS_PAGE_DEFAULT = 20;
inline constexpr std::size_t TURNS_PAGE_MAX = 200;

// Adds the GET routes of kept turns to `routes`:
//   /api/pairs/{player_id}/{npc_id}/turns            ?limit=&cursor= : a page of turns, newest first
//   /api/pairs/{player_id}/{npc_id}/turns/{turn_id}  one whole turn
//   /api/pair/turns, /api/pair/turns/{turn_id}       the same, the pair's ids in the query
// They read `traces` only, and the catalogue of `stores` to tell an unknown pair (404, nothing
// created). A bad limit or cursor is 400, a turn no longer kept 404, each as
// {"error": "<reason>"}. `stores` and `traces` must outlive the routes.
void add_turn_routes(http::RouteTable& routes, OpenStores& stores, const TraceKeeper& traces);

}  // namespace npc
