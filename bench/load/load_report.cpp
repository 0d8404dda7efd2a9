/*
 * Turns measured runs into the fixed-width table and the one-line figures the benchmark prints.
 * The RunRow ratios return nullopt when an input is missing or a divisor would be zero; the table
 * shows that as "n/a" or "-", and the figure lines drop the clause or the line. Nothing is kept
 * between calls, so the output depends on how far the caller has filled the row. On PostgreSQL the
 * caller sets pgbench's rates and their mean as commit_ceiling after a client count's runs, so
 * figure_lines sees a ceiling of 0 there, while pgbench_figure_line and format_table need the
 * completed row.
 */
#include "load_report.hpp"

#include <algorithm>
#include <cstdio>

namespace npc::load {
namespace {

// The values go on to a C variadic call, so each must match its conversion exactly (%zu for
// std::size_t) and strings must be passed as c_str().
std::string printf_string(const char* format, auto... values) {
  // Caps the result at 511 characters: snprintf cuts longer text without an error, so a caller
  // adding much text should build it by concatenation.
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, format, values...);
  return buffer;
}

std::string ratio_text(std::optional<double> ratio) {
  return ratio ? printf_string("%.2f", *ratio) : std::string("n/a");
}

// Takes a fraction, not a percentage: 0.125 gives "12.5%".
std::string percent_text(std::optional<double> fraction) {
  return fraction ? printf_string("%.1f%%", *fraction * 100) : std::string("-");
}

std::string run_name(const RunRow& row) {
  return std::string(variant_label(row.variant)) + ", N=" + std::to_string(row.clients) +
         (row.instances > 1 ? ", " + std::to_string(row.instances) + " instances" : "");
}

std::string table_label(const RunRow& row) {
  return std::string(variant_label(row.variant)) + (row.instances > 1 ? " x" + std::to_string(row.instances) : "");
}

}  // namespace

// The count check keeps a run without timed requests from showing a p50 of nothing as a ratio.
// With 2 calls of 50 ms the ideal is 100 ms, so a p50 of 110 ms gives 1.10.
std::optional<double> RunRow::p50_over_ideal() const {
  if (ideal_ms() <= 0 || latency.count == 0) return std::nullopt;
  return latency.p50 / ideal_ms();
}

// 16 clients at an ideal of 100 ms could make 160 req/s, so 152 req/s gives 0.95.
std::optional<double> RunRow::throughput_over_ideal() const {
  if (ideal_ms() <= 0) return std::nullopt;
  return result.throughput() / ideal_throughput();
}

// A route that commits nothing has no fraction, rather than 0% of the disk; a ceiling of 0 means
// it was not measured.
std::optional<double> RunRow::fraction_of_ceiling() const {
  if (commits_per_request(variant) == 0 || commit_ceiling <= 0) return std::nullopt;
  return commits_per_second() / commit_ceiling;
}

// With a ceiling of 1,000 commits/s, one commit per request and 256 clients at an ideal of 50 ms,
// the ideal of 5,120 req/s exceeds the durable 1,000, so 1,000 is returned. Had the disk kept up
// with the ideal, there would be no bound to report.
std::optional<double> RunRow::disk_bound_throughput() const {
  if (ideal_ms() <= 0 || commits_per_request(variant) == 0 || commit_ceiling <= 0) return std::nullopt;
  const double durable = commit_ceiling / commits_per_request(variant);
  if (durable >= ideal_throughput()) return std::nullopt;
  return durable;
}

// Cores are CPU seconds per wall second, so 0.5 cores at 250 req/s is 500 ms of CPU over 250
// requests, or 2 ms each.
std::optional<double> RunRow::cpu_ms_per_request() const {
  if (!process_cores || result.throughput() <= 0) return std::nullopt;
  return *process_cores * 1000.0 / result.throughput();
}

std::string with_commas(std::size_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when a multiple of three digits remains, itself included: in
    // 42600 that is index 2 (5 - 2 = 3). The i > 0 test prevents a leading comma for 600.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string format_table(const std::vector<RunRow>& rows) {
  // One row with pgbench's figures renames the column for the whole table, but each cell below
  // picks its own form: a ratio with pgbench, a percentage without.
  const bool pgbench = std::any_of(rows.begin(), rows.end(), [](const RunRow& row) { return row.pgbench_before > 0; });
  std::string out = printf_string("%-17s %5s %6s %7s %5s %9s %9s %9s %9s %8s %9s %11s %9s %9s %6s %9s\n", "route", "N",
                                  "mem", "timed", "fail", "p50 ms", "p95 ms", "p99 ms", "req/s", "ideal ms",
                                  "p50/ideal", "tput/ideal", "commits/s", pgbench ? "/pgbench" : "of disk", "busy",
                                  "cpu us/req");
  for (const RunRow& row : rows) {
    // The whole service's CPU time (all its threads) per request answered in the window.
    const std::optional<double> cpu_ms = row.cpu_ms_per_request();
    const std::string cpu_us = cpu_ms ? printf_string("%.0f", *cpu_ms * 1000) : std::string("-");
    // Widths and order must match the header's format above. The temporary strings behind the
    // c_str() calls live until this full expression ends, so the pointers stay valid during the
    // call.
    out += printf_string("%-17s %5zu %6zu %7zu %5zu %9.1f %9.1f %9.1f %9.1f %8.0f %9s %11s %9.0f %9s %6s %9s\n",
                         table_label(row).c_str(), row.clients, row.memories_per_pair,
                         row.latency.count, row.result.failures, row.latency.p50, row.latency.p95, row.latency.p99,
                         row.result.throughput(), row.ideal_ms(), ratio_text(row.p50_over_ideal()).c_str(),
                         ratio_text(row.throughput_over_ideal()).c_str(), row.commits_per_second(),
                         (row.pgbench_before > 0 ? ratio_text(row.fraction_of_ceiling())
                                                 : percent_text(row.fraction_of_ceiling()))
                             .c_str(),
                         percent_text(row.serving_busy).c_str(), cpu_us.c_str());
  }
  return out;
}

// The latency and throughput lines are present for any row; the ceiling, busy and failure lines
// depend on what was measured.
std::vector<std::string> figure_lines(const RunRow& row) {
  const std::string name = run_name(row);
  const std::string setting = printf_string(" (%zu memories/pair, delay %d ms)", row.memories_per_pair, row.delay_ms);
  std::vector<std::string> lines;
  std::string latency = name + setting +
                        printf_string(": p50 %.1f ms, p95 %.1f ms, p99 %.1f ms over %s requests", row.latency.p50,
                                      row.latency.p95, row.latency.p99, with_commas(row.latency.count).c_str());
  if (auto ratio = row.p50_over_ideal()) {
    latency += printf_string("; p50/ideal %.2f (ideal %.0f ms = %d calls x %d ms)", *ratio, row.ideal_ms(),
                             critical_path_calls(row.variant), row.delay_ms);
  }
  lines.push_back(latency);

  std::string throughput = name + printf_string(": throughput %.1f req/s", row.result.throughput());
  if (auto ratio = row.throughput_over_ideal()) {
    throughput += printf_string("; throughput/(N/ideal) %.2f (ideal %.1f req/s)", *ratio, row.ideal_throughput());
  }
  // The multiple of the ceiling is the ideal over the durable rate, since commits per request
  // cancel out: 5,120 / 1,000 prints as 5.1x.
  if (auto durable = row.disk_bound_throughput()) {
    throughput += printf_string("; the ideal needs %.0f durable commits/s, %.1fx the disk's ceiling, which makes "
                                "%.1f req/s durable: throughput/that %.2f",
                                row.ideal_throughput() * commits_per_request(row.variant),
                                row.ideal_throughput() / *durable, *durable, row.result.throughput() / *durable);
  }
  lines.push_back(throughput);

  // Rows with pgbench's rates are left to pgbench_figure_line, as their ceiling is not a disk
  // measurement over files.
  if (auto fraction = row.fraction_of_ceiling(); fraction && row.pgbench_before == 0) {
    lines.push_back(name + printf_string(": %.0f durable commits/s (%d per request) = %.1f%% of the disk's ceiling "
                                         "of %.0f commits/s over %zu %s",
                                         row.commits_per_second(), commits_per_request(row.variant), *fraction * 100,
                                         row.commit_ceiling, row.clients, row.clients == 1 ? "file" : "files"));
  }
  // Absent for a run of two instances, where the caller takes no CPU readings.
  if (row.serving_busy) {
    std::string busy = name + printf_string(": serving thread busy %.1f%% of wall time", *row.serving_busy * 100);
    std::string cores;
    auto add = [&cores](const char* who, const std::optional<double>& value) {
      if (value) cores += printf_string("%s%s %.2f cores", cores.empty() ? "" : "; ", who, *value);
    };
    add("whole service", row.process_cores);
    // Must stay between these two calls: it continues the "whole service" entry, which is present
    // whenever this value is.
    if (auto per_request = row.cpu_ms_per_request()) cores += printf_string(" = %.2f ms per request", *per_request);
    add("stand-in", row.stand_in_cores);
    add("load clients", row.client_cores);
    if (!cores.empty()) busy += " (" + cores + ")";
    lines.push_back(busy);
  }
  // A run stopped by its time limit gets this line even with 0 failures.
  if (row.result.failures > 0 || row.result.hit_hard_limit) {
    std::string failures = name + ": " + with_commas(row.result.failures) + " failed of " +
                           with_commas(row.result.requests) + " requests";
    for (const auto& [kind, count] : row.result.failure_kinds) failures += "; " + kind + " x" + with_commas(count);
    if (row.result.hit_hard_limit) failures += "; stopped by the run's time limit";
    lines.push_back(failures);
  }
  return lines;
}

// Call after both rates and their mean are in the row. With 900 tx/s before and 1,100 after, the
// ceiling is 1,000, and 800 commits/s prints as 0.80.
std::optional<std::string> pgbench_figure_line(const RunRow& row) {
  const auto fraction = row.fraction_of_ceiling();
  if (!fraction || row.pgbench_before <= 0) return std::nullopt;
  return run_name(row) + printf_string(": %.0f durable commits/s (%d per request) = %.2f of pgbench's one-row "
                                       "insert at %zu clients (%.0f tx/s, the mean of %.0f before and %.0f after "
                                       "the runs)",
                                       row.commits_per_second(), commits_per_request(row.variant), *fraction,
                                       row.clients, row.commit_ceiling, row.pgbench_before, row.pgbench_after);
}

std::string memory_figure_line(const MemoryFigure& figure) {
  // Four bytes per vector component: 1,536 dimensions are 6,144 B, to which the mean text size is
  // added.
  const double raw = static_cast<double>(figure.dimension) * 4 + figure.text_bytes_per_memory;
  // Empty stores count as one memory, which avoids a division by zero.
  const double memories = static_cast<double>(figure.memories > 0 ? figure.memories : 1);
  const double per_memory = static_cast<double>(figure.rss_bytes) / memories;
  // The sizes are unsigned, so a resident size below the baseline is clamped to 0 instead of
  // wrapping to a huge number.
  const double above = static_cast<double>(figure.rss_bytes > figure.baseline_rss_bytes
                                               ? figure.rss_bytes - figure.baseline_rss_bytes
                                               : 0) /
                       memories;
  return printf_string(
      "service RSS %s: %.1f MiB for %s memories = %.0f B per memory = %.2fx raw (%zu B vector + %.0f B texts); "
      "above the %.1f MiB start-up RSS: %.0f B per memory = %.2fx raw",
      figure.when.c_str(), static_cast<double>(figure.rss_bytes) / (1 << 20), with_commas(figure.memories).c_str(),
      per_memory, per_memory / raw, figure.dimension * 4, figure.text_bytes_per_memory,
      static_cast<double>(figure.baseline_rss_bytes) / (1 << 20), above, above / raw);
}

}  // namespace npc::load
