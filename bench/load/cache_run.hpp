#pragma once
// The cache run of npc-recall-load: one client saving to many pairs, under a cache that holds
// them all and under caches that hold only a share of them.
#include "load_options.hpp"
#include "service_harness.hpp"

namespace npc::load {

// Seeds options.cache_pairs pairs (options.memories_per_pair memories each, 200 when unset),
// then, against a fresh service for each pass over the stores as a clean stop leaves them, one client saves back to back to pairs drawn
// at random (the same sequence in every pass): first with a cache that holds every pair (all
// opened first; the pass measures the pairs' resident bytes in use, each written to since its
// open), then with NPC_RECALL_CACHE_MB at a half and at a third of those bytes (grown by the
// saves since). Prints each pass's rate,
// latency percentiles and the cache's counters from /metrics, and each share's rate and median
// over the first pass's. Returns 0 when nothing failed, 1 otherwise.
int run_cache(const LoadOptions& options, const HarnessSetup& setup);

}  // namespace npc::load
