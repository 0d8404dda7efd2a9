#pragma once
// What the inspector's routes read from a request besides its path: whole numbers, and a
// pair's ids given in the query.
#include <cstddef>
#include <optional>
#include <string>

#include "http/route_table.hpp"

namespace npc {

// A whole decimal number without sign or spaces; nullopt for anything else or an overflow.
std::optional<std::size_t> parse_count(const std::string& text);

// The handler of a pair's route addressed by query: the ids come from ?player_id=&npc_id=
// instead of the path, so that ids a browser would rewrite as a path (".", "..") stay
// reachable. It hands `handler` the two ids first, then the path's own parameters, and
// answers 400 when either id is missing or empty.
http::RawHandler with_pair_in_query(http::RawHandler handler);

}  // namespace npc
