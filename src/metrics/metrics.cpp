/*
 * Keeps the process's metrics in memory and writes them out as Prometheus text. A metric is
 * declared once with its kind; each later update takes the mutex, has declared() check name and
 * kind, and changes the series of the given labels, which comes into being on first use. render()
 * first runs the registered callbacks without the lock, so that they can update the registry
 * themselves, then writes everything under it.
 */
#include "metrics/metrics.hpp"

#include <algorithm>

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace npc::metrics {

namespace {

// A sample value: integers without a fraction, other values in their shortest exact form.
std::string number(double value) {
  // fmt would write "inf" and "nan", but the text format spells these values +Inf, -Inf and NaN.
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  return fmt::format("{}", value);
}

// `text` as a HELP text: backslash and line feed escaped.
std::string escape_help(std::string_view text) {
  std::string out;
  // Double quotes stay as they are, since a HELP text is not quoted; escape_label_value has to
  // escape them.
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Without labels or an extra one it writes nothing, leaving the bare metric name. The extra label
// carries a histogram's bound: route "/x" with le 0.5 gives {route="/x",le="0.5"}. Its value is
// not escaped, so callers must pass text that needs none, such as a number.
void write_labels(std::string& out, const Labels& labels, const char* extra_name = nullptr,
                  const std::string& extra_value = {}) {
  if (labels.empty() && extra_name == nullptr) return;
  out += '{';
  bool first = true;
  for (const auto& [name, value] : labels) {
    if (!first) out += ',';
    first = false;
    out += name + "=\"" + escape_label_value(value) + '"';
  }
  if (extra_name != nullptr) out += std::string(first ? "" : ",") + extra_name + "=\"" + extra_value + '"';
  out += '}';
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::counter: return "counter";
    case Kind::gauge: return "gauge";
    case Kind::histogram: return "histogram";
  }
  return "untyped";
}

}  // namespace

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

void Registry::declare(const std::string& name, std::string help, Kind kind) {
  std::lock_guard lock(mutex_);
  // Only a new name takes the help and kind; declaring it again keeps the first ones and the
  // series counted so far.
  auto [metric, made] = metrics_.try_emplace(name);
  if (made) {
    metric->second.help = std::move(help);
    metric->second.kind = kind;
  }
}

Registry::Metric& Registry::declared(const std::string& name, Kind kind) {
  auto found = metrics_.find(name);
  // A wrong kind is refused like an unknown name, so a metric only ever fills the map that fits
  // its kind, and its samples agree with its TYPE line.
  if (found == metrics_.end() || found->second.kind != kind)
    throw std::logic_error("the metric " + name + " is not declared as a " + kind_name(kind));
  return found->second;
}

void Registry::add(const std::string& name, const Labels& labels, double amount) {
  std::lock_guard lock(mutex_);
  // A missing series starts at 0. Labels compare in order, so the same pairs in another order make
  // a separate series; callers must keep one order per metric.
  declared(name, Kind::counter).values[labels] += amount;
}

void Registry::set_total(const std::string& name, const Labels& labels, double total) {
  std::lock_guard lock(mutex_);
  double& value = declared(name, Kind::counter).values[labels];
  // With 10 held, a total of 7 changes nothing and 12 raises it to 12.
  value = std::max(value, total);
}

void Registry::set(const std::string& name, const Labels& labels, double value) {
  std::lock_guard lock(mutex_);
  declared(name, Kind::gauge).values[labels] = value;
}

void Registry::observe(const std::string& name, const Labels& labels, double value) {
  std::lock_guard lock(mutex_);
  Histogram& histogram = declared(name, Kind::histogram).histograms[labels];
  // Counts are cumulative as stored: 0.03 raises each bucket from 0.05 to 60, ten in all, so
  // render() has nothing to add up. A value above 60 raises no bucket and shows only in the count.
  for (std::size_t i = 0; i < std::size(LATENCY_BUCKETS); ++i)
    if (value <= LATENCY_BUCKETS[i]) ++histogram.counts[i];
  ++histogram.count;
  histogram.sum += value;
}

void Registry::on_render(const std::string& key, std::function<void(Registry&)> refresh) {
  std::lock_guard lock(mutex_);
  if (refresh) refreshers_[key] = std::move(refresh);
  else refreshers_.erase(key);
}

std::string Registry::render() {
  std::map<std::string, std::function<void(Registry&)>> refreshers;
  {
    std::lock_guard lock(mutex_);
    // Copied because the callbacks call methods that lock mutex_, which is not recursive. A
    // callback removed after this copy still runs in this render.
    refreshers = refreshers_;
  }
  for (auto& [key, refresh] : refreshers) refresh(*this);

  // Held for the whole text so that its samples agree, for instance a histogram's buckets with its
  // count.
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& [name, metric] : metrics_) {
    out += "# HELP " + name + " " + escape_help(metric.help) + "\n";
    out += "# TYPE " + name + " " + kind_name(metric.kind) + "\n";
    // A metric without series still gets its HELP and TYPE lines, and both loops then write
    // nothing.
    for (const auto& [labels, value] : metric.values) {
      out += name;
      write_labels(out, labels);
      out += " " + number(value) + "\n";
    }
    for (const auto& [labels, histogram] : metric.histograms) {
      for (std::size_t i = 0; i < std::size(LATENCY_BUCKETS); ++i) {
        out += name + "_bucket";
        write_labels(out, labels, "le", number(LATENCY_BUCKETS[i]));
        out += " " + std::to_string(histogram.counts[i]) + "\n";
      }
      // The +Inf bucket holds every observation, so it is written from the count and has no slot
      // in counts.
      out += name + "_bucket";
      write_labels(out, labels, "le", "+Inf");
      out += " " + std::to_string(histogram.count) + "\n";
      out += name + "_sum";
      write_labels(out, labels);
      out += " " + number(histogram.sum) + "\n";
      out += name + "_count";
      write_labels(out, labels);
      out += " " + std::to_string(histogram.count) + "\n";
    }
  }
  return out;
}

double Registry::value(const std::string& name, const Labels& labels) const {
  std::lock_guard lock(mutex_);
  auto metric = metrics_.find(name);
  if (metric == metrics_.end()) return 0;
  // Looked up with find, so that reading creates no series. A histogram has nothing in this map
  // and gives 0.
  auto series = metric->second.values.find(labels);
  return series == metric->second.values.end() ? 0 : series->second;
}

Registry& registry() {
  // Made once, on first use, even when threads race for it. Because it is never deleted, code that
  // runs during process exit can still count. A new metric name must be declared in this block, or
  // its first update throws.
  static Registry* const instance = [] {
    auto* made = new Registry();
    made->declare(REQUESTS, "Requests answered, by route pattern (\"-\" when none matched) and status.", Kind::counter);
    made->declare(REQUEST_SECONDS, "Time from a whole request read to its answer, by route pattern.", Kind::histogram);
    made->declare(MODEL_CALLS, "Calls to the models, by kind (embedding, extraction, reply), model and outcome (ok, failed).",
                  Kind::counter);
    made->declare(MODEL_CALL_SECONDS, "Duration of the calls to the models, retries and waits included, by kind and model.",
                  Kind::histogram);
    made->declare(MODEL_RETRIES, "Attempts repeated after a failed attempt, by kind and model.", Kind::counter);
    made->declare(MODEL_TOKENS, "Tokens the models counted in their answers' usage, by model and type (prompt, completion).",
                  Kind::counter);
    made->declare(OPEN_PAIRS, "Pairs whose store is open.", Kind::gauge);
    made->declare(OPEN_MEMORIES, "Memories held by the open pairs' stores.", Kind::gauge);
    made->declare(OPEN_PAIR_BYTES, "Bytes of vectors and texts the open pairs' stores hold.", Kind::gauge);
    made->declare(STORE_CACHE_HITS, "Uses of a pair whose store was open.", Kind::counter);
    made->declare(STORE_CACHE_MISSES, "Pairs' stores opened (first uses, and uses after a close).", Kind::counter);
    made->declare(STORE_CACHE_EVICTIONS, "Idle stores closed to keep the open ones within their bounds.", Kind::counter);
    return made;
  }();
  return *instance;
}

}  // namespace npc::metrics
