#pragma once
// The population run of npc-recall-load: a game's whole population meeting a service whose
// descriptors are few.
#include "load_options.hpp"
#include "service_harness.hpp"

namespace npc::load {

// Under a hard descriptor limit of options.descriptor_limit, first measures the hot set
// (options.hot_pairs pairs of 10 memories, one chat save=false client each) alone, then
// again while options.cold_clients clients save one line each to options.population new
// pairs. Prints the failures, the service's descriptors and resident memory every second,
// the hot set's latency in both runs and their ratio, the new pairs' save latency and the
// open-store cache's counters from /metrics. Returns 0 when nothing failed, 1 otherwise.
int run_population(const LoadOptions& options, const HarnessSetup& setup);

}  // namespace npc::load
