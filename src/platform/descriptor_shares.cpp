/*
 * Integer arithmetic that turns a descriptor limit into shares, each with a lower bound.
 */
#include "platform/descriptor_shares.hpp"

#include <algorithm>

namespace npc::descriptor_shares {

std::size_t model_connections_per_handle(std::optional<std::size_t> limit, std::size_t handles) {
  if (!limit) return 0;
  return std::max(kFewestModelConnectionsPerHandle, *limit * kModelShareEighths / 8 / handles);
}

std::size_t store_connections(std::size_t limit, std::optional<std::size_t> held_by_others) {
  const std::size_t floor =
      std::max(kFewestStoreConnections, limit * kStoreFloorEighths / 8 / kDescriptorsPerStoreConnection);
  if (!held_by_others) return floor;
  // With limit 1024 and 200 held by others, 456 are set aside and 568 / 3 gives 189 connections;
  // the floor would be 42.
  const std::size_t kept_free = *held_by_others + limit * kKeptFreeQuarters / 4;
  if (kept_free >= limit) return floor;
  return std::max(floor, (limit - kept_free) / kDescriptorsPerStoreConnection);
}

std::size_t store_loads(std::size_t limit) { return std::max(kFewestLoads, limit / kLoadsPerLimit); }

}  // namespace npc::descriptor_shares
