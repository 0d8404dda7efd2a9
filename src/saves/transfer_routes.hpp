#pragma once
// The routes that move a player's memory between store directories as one file.
#include <cstddef>
#include <string>

#include "clients/store/checkpoint_book.hpp"
#include "clients/store/open_stores.hpp"
#include "http/route_table.hpp"

namespace npc {

// The largest player's file an import reads: room for 100 pairs of 1,000 memories of 1,536
// dimensions (about 640 MB), and half as much again.
inline constexpr std::size_t MAX_PLAYER_FILE_BYTES = std::size_t{1} << 30;

// Adds to `routes`:
//   GET  /api/players/{player_id}/export   200, the player's file (docs/player-file.md) of
//        everything `book` holds of the player, as application/octet-stream; a player
//        without pairs gets a file without pairs.
//   POST /api/players/{player_id}/import   the body is a player's file: written through `book`
//        as the player's pairs, views and checkpoints, all of it or nothing; 200
//        {"player_id", "pairs", "memories", "checkpoints"} (memories: those not pruned).
// An import refuses, writing nothing, with 400 a damaged file, one of another player than the
// path's, of another embedding model than `embedding_model` or of another dimension than the
// memories already held; with 409 a player who has memories or checkpoints here already (the
// player's pairs here without memories are removed, to be made anew from the file). Ids that no
// pair can have are 400; every refusal is {"error": "<reason>"}. Neither calls a model. The
// work runs on the worker pool; the import's body may be up to MAX_PLAYER_FILE_BYTES.
// `stores` and `book` (the book of `stores`' catalogue) must outlive the routes.
void add_transfer_routes(http::RouteTable& routes, OpenStores& stores, CheckpointBook& book,
                         std::string embedding_model);

}  // namespace npc
