#pragma once
// The figures of a benchmark that times searches of one store with no view and within a view
// in turn.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace npc {

// Sets on `state` the median microseconds of the searches with no view (`none_us`) and within
// the view (`view_us`), their ratio (`view_over_none`) and the view's `ranges`.
inline void report_view_timings(benchmark::State& state, std::vector<double> none_us, std::vector<double> view_us,
                                std::size_t ranges) {
  if (none_us.empty() || view_us.empty()) return;
  const auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double none = median(none_us);
  const double view = median(view_us);
  state.counters["none_us"] = none;
  state.counters["view_us"] = view;
  state.counters["view_over_none"] = view / none;
  state.counters["ranges"] = static_cast<double>(ranges);
}

}  // namespace npc
