#pragma once
// Every figure by which the process shares its descriptors: between the model calls' and the
// stores' connections and the loads of stores, and how hard it tries when they run short.
#include <cstddef>
#include <optional>

namespace npc::descriptor_shares {

// Three eighths of the limit go to the model calls' connections, split over their handles,
// never fewer than 8 a handle: the rest is for the clients' connections, the stores and the
// process's own files.
inline constexpr std::size_t kModelShareEighths = 3;
inline constexpr std::size_t kFewestModelConnectionsPerHandle = 8;

// A store's connection holds three descriptors: the store file, its log and its shared index.
inline constexpr std::size_t kDescriptorsPerStoreConnection = 3;
// The stores' connections take what the rest of the process leaves, less a quarter of the
// limit kept free for what the rest opens next; never less than an eighth of the limit (at
// three descriptors a connection), nor than 4.
inline constexpr std::size_t kKeptFreeQuarters = 1;
inline constexpr std::size_t kStoreFloorEighths = 1;
inline constexpr std::size_t kFewestStoreConnections = 4;

// At most a 64th of the limit stores load at once, never fewer than 4: a loading store holds
// its descriptors before anything can close them.
inline constexpr std::size_t kLoadsPerLimit = 64;
inline constexpr std::size_t kFewestLoads = 4;

// Short of a descriptor, an operation is tried this many times in all, each retry after the
// releasers freed something: other threads may take the freed descriptors first.
inline constexpr int kTriesWhenShort = 4;
// How many idle holders (connections, stores) each releaser closes at a shortage.
inline constexpr std::size_t kClosedPerRelease = 16;

// How often, at most, the stores' connection bound counts the descriptors held by others.
inline constexpr int kRecountEveryMs = 100;

// The limit assumed where the system sets none (no soft limit, or Windows): the shares derived
// from it are fixed counts.
inline constexpr std::size_t kUnlimitedStandIn = std::size_t{1} << 20;

// The connections each of `handles` model-call handles may hold open under `limit`
// descriptors; 0 (no bound) when `limit` is none.
std::size_t model_connections_per_handle(std::optional<std::size_t> limit, std::size_t handles);

// How many store connections stay open under `limit` when the rest of the process holds
// `held_by_others` descriptors (none: unknown, when the floor alone applies).
std::size_t store_connections(std::size_t limit, std::optional<std::size_t> held_by_others);

// How many stores load at once at most under `limit`.
std::size_t store_loads(std::size_t limit);

}  // namespace npc::descriptor_shares
