#pragma once
// The process's metrics: counters, gauges and histograms by name and labels, written in the
// Prometheus text format.
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace npc::metrics {

// A metric's labels in the order they are written, e.g. {{"route", "/save/{player_id}/{npc_id}"}}.
using Labels = std::vector<std::pair<std::string, std::string>>;

// The bucket bounds, in seconds, of every latency histogram: from a cache hit to a long reply.
inline constexpr double LATENCY_BUCKETS[] = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                             0.5,   1,     2.5,  5,     10,   30,  60};

enum class Kind { counter, gauge, histogram };

// Every series of the process, by metric name and labels. Thread-safe: one mutex guards all of
// it, held for a map lookup and an addition per update, and for the whole of render().
class Registry {
 public:
  // Declares the metric `name` with its help text and kind; a series of an undeclared name is
  // refused with std::logic_error. Declaring a name again changes nothing.
  void declare(const std::string& name, std::string help, Kind kind);

  // Adds `amount` (>= 0) to the counter series `name`{labels}, made at 0 on first use.
  void add(const std::string& name, const Labels& labels, double amount = 1);

  // Sets the counter series `name`{labels} to `total`, for a count kept elsewhere (it never
  // goes down there); a smaller `total` than the series holds leaves it as it is.
  void set_total(const std::string& name, const Labels& labels, double total);

  // Sets the gauge series `name`{labels}.
  void set(const std::string& name, const Labels& labels, double value);

  // Counts `value` into the histogram series `name`{labels} (buckets LATENCY_BUCKETS).
  void observe(const std::string& name, const Labels& labels, double value);

  // Registers `refresh` under `key` (replacing what `key` had), called at the start of every
  // render() without the registry's lock held, to set gauges that are read rather than counted
  // (open pairs, say). An empty `refresh` removes the key's.
  void on_render(const std::string& key, std::function<void(Registry&)> refresh);

  // Every declared metric in the Prometheus text format (version 0.0.4): per metric its
  // "# HELP" and "# TYPE" lines, then one line per series in label order; a histogram writes
  // its cumulative buckets up to le="+Inf", then _sum and _count. Metrics come sorted by name.
  std::string render();

  // The value of the counter or gauge series `name`{labels}; 0 when it has none. For tests.
  double value(const std::string& name, const Labels& labels) const;

 private:
  struct Histogram {
    std::vector<std::size_t> counts = std::vector<std::size_t>(std::size(LATENCY_BUCKETS));
    std::size_t count = 0;
    double sum = 0;
  };
  struct Metric {
    std::string help;
    Kind kind = Kind::counter;
    std::map<Labels, double> values;         // counters and gauges
    std::map<Labels, Histogram> histograms;  // histograms
  };
  Metric& declared(const std::string& name, Kind kind);  // mutex_ held

  mutable std::mutex mutex_;
  std::map<std::string, Metric> metrics_;
  std::map<std::string, std::function<void(Registry&)>> refreshers_;
};

// The process-wide registry, with the service's metrics declared. Never destroyed.
Registry& registry();

// `value` as a label value in the text format: backslash, double quote and line feed written
// as \\, \" and \n.
std::string escape_label_value(std::string_view value);

// The service's metric names.
inline constexpr const char* REQUESTS = "npc_recall_requests_total";
inline constexpr const char* REQUEST_SECONDS = "npc_recall_request_duration_seconds";
inline constexpr const char* MODEL_CALLS = "npc_recall_model_calls_total";
inline constexpr const char* MODEL_CALL_SECONDS = "npc_recall_model_call_duration_seconds";
inline constexpr const char* MODEL_RETRIES = "npc_recall_model_call_retries_total";
inline constexpr const char* MODEL_TOKENS = "npc_recall_model_tokens_total";
inline constexpr const char* OPEN_PAIRS = "npc_recall_open_pairs";
inline constexpr const char* OPEN_MEMORIES = "npc_recall_open_pair_memories";
inline constexpr const char* OPEN_PAIR_BYTES = "npc_recall_open_pair_bytes";
inline constexpr const char* STORE_CACHE_HITS = "npc_recall_store_cache_hits_total";
inline constexpr const char* STORE_CACHE_MISSES = "npc_recall_store_cache_misses_total";
inline constexpr const char* STORE_CACHE_EVICTIONS = "npc_recall_store_cache_evictions_total";

}  // namespace npc::metrics
