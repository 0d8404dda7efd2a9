#pragma once
// The checkpoint routes: a player's memory recorded, listed, forgotten, returned to and pruned.
#include <optional>
#include <string>
#include <string_view>

#include "clients/store/open_stores.hpp"
#include "http/route_table.hpp"

namespace npc {

// Adds the routes of a player's checkpoints to `routes`:
//   POST   /api/players/{player_id}/checkpoints/{name}          records it (replacing one of that name)
//   GET    /api/players/{player_id}/checkpoints                 lists them, by name
//   DELETE /api/players/{player_id}/checkpoints/{name}          forgets it (404 when unknown)
//   POST   /api/players/{player_id}/checkpoints/{name}/restore  returns every pair of the player to it
//   POST   /api/players/{player_id}/checkpoints/prune           removes what nothing can reach again
// A checkpoint answers as {"name", "created_at", "pairs", "memories"}. Refusals are
// {"error": "<reason>"}: 400 for a player id no pair can have or a name that is_checkpoint_name
// refuses, 404 for an unknown checkpoint. The work runs on the worker pool, through the book of
// `stores`' catalogue; `stores` must outlive the routes.
void add_checkpoint_routes(http::RouteTable& routes, OpenStores& stores);

// A game's save-slot id as a checkpoint's name: 1 to 64 ASCII letters, digits, '.', '_' or
// '-', not starting with '.', and not "prune" (the prune route's own path).
bool is_checkpoint_name(std::string_view name);

// Why `player_id` can be no pair's player, as the dialogue routes key it; none when it can.
std::optional<std::string> player_id_problem(const std::string& player_id);

}  // namespace npc
