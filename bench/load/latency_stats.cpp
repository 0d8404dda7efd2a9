/*
 * Sorts latencies once and reads the percentiles by rank from the sorted list, without
 * interpolating between values.
 */
#include "latency_stats.hpp"

#include <algorithm>
#include <cmath>

namespace npc::load {

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Rank ceil(p/100 * n), 1-based; the small epsilon keeps 0.95 * 100 = 95.0000001 at rank 95.
  const double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()) - 1e-9);
  // Ranks are held within 1 to n before becoming an index: p95 of 20 values is rank 19, index 18.
  const std::size_t index = rank < 1 ? 0 : std::min(sorted.size(), static_cast<std::size_t>(rank)) - 1;
  return sorted[index];
}

LatencySummary summarise(std::vector<double> latencies_ms) {
  std::sort(latencies_ms.begin(), latencies_ms.end());
  LatencySummary summary;
  summary.count = latencies_ms.size();
  // Leaves the zeros in place; back() needs at least one value.
  if (latencies_ms.empty()) return summary;
  summary.p50 = percentile(latencies_ms, 50);
  summary.p95 = percentile(latencies_ms, 95);
  summary.p99 = percentile(latencies_ms, 99);
  summary.max = latencies_ms.back();
  return summary;
}

}  // namespace npc::load
