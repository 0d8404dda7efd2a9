/*
 * Packs a listing position into one text and unpacks it again, and reads a time from metadata of
 * unknown shape.
 */
#include "clients/store/pair_listing.hpp"

#include <stdexcept>

namespace npc {

std::string listing_cursor(const StoreCatalogue::PairEntry& entry) {
  // JSON quoting keeps the two parts apart whatever they contain: "a_b" and "c" give ["a_b","c"].
  return Json::array({entry.memory_key, entry.ids.player_id}).dump();
}

std::pair<std::string, std::string> parse_listing_cursor(const std::string& cursor) {
  // With exceptions off, malformed text yields a discarded value, which is no array and so fails
  // the check below.
  const Json parsed = Json::parse(cursor, nullptr, false);
  if (!parsed.is_array() || parsed.size() != 2 || !parsed[0].is_string() || !parsed[1].is_string())
    throw std::invalid_argument("cursor must be a next_cursor given by an earlier page");
  return {parsed[0].get<std::string>(), parsed[1].get<std::string>()};
}

std::optional<std::string> timestamp_of(const Json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  auto timestamp = metadata.find("timestamp");
  // A numeric timestamp counts as absent; get<std::string>() would throw on it.
  if (timestamp == metadata.end() || !timestamp->is_string()) return std::nullopt;
  return timestamp->get<std::string>();
}

}  // namespace npc
