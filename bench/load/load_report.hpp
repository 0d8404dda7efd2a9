#pragma once
// The benchmark's output: a table of runs and one pasteable line per figure.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "latency_stats.hpp"
#include "load_driver.hpp"
#include "route_variant.hpp"

namespace npc::load {

// One measured run with what it is compared against. A plain value type.
struct RunRow {
  RouteVariant variant = RouteVariant::kSave;
  std::size_t clients = 0;
  std::size_t memories_per_pair = 0;  // as seeded
  int delay_ms = 0;
  RunResult result;
  LatencySummary latency;
  std::size_t instances = 1;           // services the clients were split between
  double commit_ceiling = 0;           // durable commits/s over `clients` files (or pgbench's mean); 0: not measured
  // pgbench's one-row insert at `clients` connections, tx/s, before and after the service's
  // runs (PostgreSQL only; 0: not measured). When set, commit_ceiling is their mean.
  double pgbench_before = 0;
  double pgbench_after = 0;
  std::optional<double> serving_busy;  // CPU time of the service's serving thread / wall time
  std::optional<double> process_cores; // CPU time of the whole service / wall time
  std::optional<double> client_cores;  // CPU time of the benchmark's clients / wall time
  std::optional<double> stand_in_cores; // CPU time of the model stand-in / wall time

  // The critical path times the stand-in's delay, in ms (0 when the delay is 0).
  double ideal_ms() const { return critical_path_calls(variant) * static_cast<double>(delay_ms); }
  // The requests per second the clients would make if every request took ideal_ms(); 0 when
  // the ideal is 0.
  double ideal_throughput() const { return ideal_ms() > 0 ? static_cast<double>(clients) * 1000.0 / ideal_ms() : 0; }
  // p50 / ideal_ms(); nullopt when the ideal is 0 or nothing was measured.
  std::optional<double> p50_over_ideal() const;
  // throughput / (clients / ideal); nullopt when the ideal is 0.
  std::optional<double> throughput_over_ideal() const;
  // The durable commits per second the run made, and their fraction of the ceiling.
  double commits_per_second() const { return result.throughput() * commits_per_request(variant); }
  std::optional<double> fraction_of_ceiling() const;
  // The requests per second the disk's ceiling lets the run make durable, when that is below
  // clients / ideal: the ideal then needs more commits than the disk can make.
  std::optional<double> disk_bound_throughput() const;
  // Milliseconds of the whole service's CPU per request made.
  std::optional<double> cpu_ms_per_request() const;
};

// The table of all runs, with a header line, as fixed-width text ending in a line feed. A run
// of two instances is labelled "<route> x2"; the ceiling column is "of disk", or "/pgbench"
// when the rows hold pgbench's figures.
std::string format_table(const std::vector<RunRow>& rows);

// The figures of one run, one line each, every line complete in itself; the disk's ceiling
// among them, but not pgbench's (known only after the runs: see pgbench_figure_line).
std::vector<std::string> figure_lines(const RunRow& row);

// The run's durable commits per second as a ratio of pgbench's rate; nullopt without
// pgbench's figures.
std::optional<std::string> pgbench_figure_line(const RunRow& row);

// Resident memory of the service against what its open stores hold. A plain value type.
struct MemoryFigure {
  std::string when;                  // e.g. "after opening the 256-pair stores"
  std::uint64_t rss_bytes = 0;
  std::uint64_t baseline_rss_bytes = 0;  // before any store was opened
  std::size_t memories = 0;          // memories in the open stores
  std::size_t dimension = 0;
  double text_bytes_per_memory = 0;  // page_content plus metadata JSON
};

// One line: RSS, RSS per memory and its ratio to the raw bytes (dimension * 4 + texts), and
// the same above the baseline.
std::string memory_figure_line(const MemoryFigure& figure);

// Thousands separated by commas: 42600 -> "42,600".
std::string with_commas(std::size_t value);

}  // namespace npc::load
