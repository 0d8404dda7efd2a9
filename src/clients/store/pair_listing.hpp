#pragma once
// What every backend's pair listing shares: the cursor of a page and the newest time of a pair.
#include <optional>
#include <string>
#include <utility>

#include "clients/store/memory_doc.hpp"
#include "clients/store/store_catalogue.hpp"

namespace npc {

// The cursor that resumes a listing just after `entry`: its memory key and player id, as a
// JSON array.
std::string listing_cursor(const StoreCatalogue::PairEntry& entry);

// The memory key and player id of a listing_cursor. Throws std::invalid_argument
// "cursor must be a next_cursor given by an earlier page" for any other text.
std::pair<std::string, std::string> parse_listing_cursor(const std::string& cursor);

// The "timestamp" member of `metadata` when it is an object holding one that is text.
std::optional<std::string> timestamp_of(const Json& metadata);

}  // namespace npc
