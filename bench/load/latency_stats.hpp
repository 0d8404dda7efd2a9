#pragma once
// Latency percentiles of one benchmark run.
#include <cstddef>
#include <vector>

namespace npc::load {

// The summary of a set of latencies, in milliseconds. A plain value type.
struct LatencySummary {
  std::size_t count = 0;
  double p50 = 0, p95 = 0, p99 = 0, max = 0;  // all 0 when count is 0
};

// Returns the nearest-rank percentile `p` (0 < p <= 100) of `sorted`, which must be in
// ascending order: the smallest value with at least p% of the values at or below it.
// Returns 0 for an empty list.
double percentile(const std::vector<double>& sorted, double p);

// Sorts `latencies_ms` and summarises them.
LatencySummary summarise(std::vector<double> latencies_ms);

}  // namespace npc::load
