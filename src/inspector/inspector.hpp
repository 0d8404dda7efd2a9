#pragma once
// The memory inspector: read-only pages and JSON over the pair stores, and the API document.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "clients/models/embedding.hpp"
#include "clients/store/open_stores.hpp"
#include "http/route_table.hpp"

namespace npc {

// Entries per page of GET /api/pairs and of GET /api/pairs/{player_id}/{npc_id}/memories: the
// default and the largest `limit` a request may ask for.
inline constexpr std::size_t INSPECTOR_PAGE_DEFAULT = 50;
inline constexpr std::size_t INSPECTOR_PAGE_MAX = 500;

// Adds the inspector's GET routes to `routes`, after the dialogue routes:
//   /                                           the page listing the pairs
//   /pairs/{player_id}/{npc_id}                 the page of one pair (404 when it is unknown)
//   /inspector/{file}                           the pages' stylesheet, script and icon
//   /api/pairs                                  ?limit=&cursor=&q= : a page of the pairs, by memory key,
//                                               each with its memory count and newest timestamp
//   /api/pairs/{player_id}/{npc_id}/memories    ?limit=&cursor=&branches= : a page of memories, newest
//                                               first: those in the pair's view, or with
//                                               branches=all every stored one, marked in_view
//                                               or not; with the view, the count in it and the
//                                               count stored
//   /api/pairs/{player_id}/{npc_id}/search      ?q= : the five nearest memories with their similarity
//   /openapi.json                               the OpenAPI document of the whole HTTP API
//   /pair, /api/pair/memories, /api/pair/search the pair page and its reads again, the pair's
//                                               ids in the query (?player_id=&npc_id=)
// None of them writes: an unknown pair is 404 and nothing is created; a pair's store is opened
// through `stores` only when the catalogue has it stored, and searches embed with `embedder`.
// Store work, the search's embedding call included, runs on the worker pool, never on the
// serving thread. `stores` and `embedder` must outlive the routes. The JSON routes answer
// failures of their own (a bad limit, cursor, branches or query: 400; an unknown pair: 404; a
// search whose embedding call failed: 502, logged too; a pair under erasure: 503) as
// {"error": "<reason>"}; any other failure is the server's 500.
void add_inspector_routes(http::RouteTable& routes, OpenStores& stores, EmbeddingFunction& embedder);

// Splits a pair directory's name at its first "_" into player and NPC, the one split that
// gives the same memory key back for every key the service makes. Returns nullopt for a name
// that no pair can have: no "_", an empty part, or a name make_memory_key refuses.
std::optional<std::pair<std::string, std::string>> split_memory_key(std::string_view name);

}  // namespace npc
