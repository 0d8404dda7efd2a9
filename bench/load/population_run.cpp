/*
 * Measures how busy pairs fare on a service while a large number of new pairs are saved to it. The
 * hot pairs are seeded on disk before the service starts, then put under load twice: alone, and
 * beside a thread that saves the new pairs, with a second thread sampling /proc. The saver's end
 * sets cold_done, which stops both the second hot run and the sampler. Progress goes to stderr,
 * the report to stdout.
 */
#include "population_run.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "latency_stats.hpp"
#include "load_driver.hpp"
#include "load_report.hpp"
#include "pair_seeding.hpp"
#include "proc_stats.hpp"
#include "route_variant.hpp"
#include "service_metrics.hpp"

namespace npc::load {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kHotMemories = 10;
// Chats that save nothing leave the hot stores as they were seeded, so both hot runs are measured
// on the same data.
constexpr RouteVariant kHotVariant = RouteVariant::kChatNoSave;

boost::asio::ip::tcp::endpoint service_endpoint() {
  return {boost::asio::ip::make_address(SERVICE_ADDRESS), SERVICE_PORT};
}

// Counts the entries of /proc/<pid>/fd. An error ends the loop instead of throwing, so a process
// that is gone, or whose directory cannot be read, counts as 0.
std::size_t descriptors_of(pid_t pid) {
  std::error_code ec;
  std::size_t count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++count;
  return count;
}

// One reading of the service: seconds since the runs side by side began, and resident memory in
// units of 10^6 bytes, 0 when it could not be read.
struct Sample {
  double seconds;
  std::size_t descriptors;
  double rss_mb;
};

RunPlan hot_plan(const std::vector<Pair>& hot, const LoadOptions& options) {
  RunPlan plan;
  for (const Pair& pair : hot) plan.targets.push_back(request_target(kHotVariant, pair.player_id, pair.npc_id));
  // Holds `hot` by reference, so the caller's vector must outlive the plan, and client numbers
  // must stay below hot.size(). The reply source is copied.
  plan.body = [&hot, reply = options.reply_source](std::size_t client, std::size_t sequence) {
    return request_body(kHotVariant, hot[client].seed_index, sequence, reply).dump();
  };
  plan.warmup = options.warmup;
  plan.duration = options.duration;
  plan.min_requests = 1;
  plan.hard_limit = options.max_run;
  plan.threads = options.client_threads;
  return plan;
}

void print_latency(const char* what, const LatencySummary& summary) {
  std::printf("%s: %zu answers, p50 %.2f ms, p95 %.2f ms, p99 %.2f ms, max %.2f ms\n", what, summary.count,
              summary.p50, summary.p95, summary.p99, summary.max);
}

void print_failures(const char* what, const RunResult& result) {
  std::printf("%s: %zu requests, %zu failed\n", what, result.requests, result.failures);
  for (const auto& [kind, count] : result.failure_kinds) std::printf("  %s x%zu\n", kind.c_str(), count);
}

}  // namespace

int run_population(const LoadOptions& options, const HarnessSetup& base) {
  HarnessSetup setup = base;
  setup.descriptor_limit = options.descriptor_limit;
  const std::vector<Pair> hot = make_pairs("hot", options.hot_pairs);
  std::cerr << "seeding " << hot.size() << " hot pairs of " << kHotMemories << " memories...\n";
  // Must finish before the harness below starts the service on the same work_dir. Zero
  // seed_threads means one per hardware thread, and max covers hardware_concurrency() returning 0
  // when it does not know.
  seed_pairs(setup.work_dir / "vector_stores", hot, kHotMemories, options.dimension,
             options.seed_threads != 0 ? options.seed_threads : std::max(1u, std::thread::hardware_concurrency()));
  ServiceHarness harness(setup);
  const pid_t pid = harness.service_pid();

  std::cerr << "the hot set alone...\n";
  const RunResult alone = run_load(service_endpoint(), hot_plan(hot, options));

  // The population: client c saves to new pairs c, c + C, c + 2C, ...
  const std::size_t clients = std::min(options.cold_clients, options.population);
  RunPlan cold;
  cold.targets.assign(clients, "");
  // sequence * clients + client never repeats while client < clients: with 100 clients, client 7
  // saves to pop-p7, pop-p107, pop-p207. The body below derives its number the same way, so the
  // two must change together.
  cold.target = [clients](std::size_t client, std::size_t sequence) {
    return request_target(RouteVariant::kSave, "pop-p" + std::to_string(sequence * clients + client), "innkeeper");
  };
  cold.body = [clients, reply = options.reply_source](std::size_t client, std::size_t sequence) {
    return request_body(RouteVariant::kSave, sequence * clients + client, 0, reply).dump();
  };
  cold.min_requests = 0;
  cold.duration = options.max_run;  // the run ends when every client has made its saves
  // Integer division drops the remainder: 1,050 pairs over 100 clients make 10 saves each, 1,000
  // in all. The report therefore prints max_requests * clients, not options.population.
  cold.max_requests = options.population / clients;
  cold.hard_limit = options.max_run;
  cold.threads = options.client_threads;

  std::atomic<bool> cold_done{false};
  std::vector<Sample> samples;
  const auto started = Clock::now();
  std::thread sampler([&] {
    // `next` advances from the start time by whole seconds, so the time a reading takes does not
    // add up to drift. cold_done is looked at only between sleeps, so the thread can outlast the
    // saver by about a second.
    for (auto next = started; !cold_done; next += std::chrono::seconds(1)) {
      const auto rss = resident_bytes(pid);
      samples.push_back(Sample{std::chrono::duration<double>(Clock::now() - started).count(), descriptors_of(pid),
                               rss ? static_cast<double>(*rss) / 1e6 : 0});
      std::this_thread::sleep_until(next + std::chrono::seconds(1));
    }
  });
  RunResult population;
  std::thread saver([&] {
    population = run_load(service_endpoint(), cold);
    // Set only once run_load has returned, so the hot load stays on until the last save is done.
    cold_done = true;
  });
  std::cerr << "the hot set beside " << with_commas(cold.max_requests * clients) << " new pairs...\n";
  RunPlan hot_beside = hot_plan(hot, options);
  hot_beside.duration = options.max_run;
  // The saver decides when this run ends; max_run is only its upper bound.
  hot_beside.stop_when = [&cold_done] { return cold_done.load(); };
  const RunResult beside = run_load(service_endpoint(), hot_beside);
  // `population` and `samples` are written by these threads without a lock, so neither may be read
  // before its join.
  saver.join();
  sampler.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // Read while the harness still keeps the service up. One service process serves both runs, so
  // its counters cover the hot set alone as well.
  const std::string metrics = get_text("/metrics");

  std::printf("\nnpc-recall population run: hard descriptor limit %u, %zu hot pairs of %zu memories (%s), "
              "%s new pairs saved to by %zu clients, stand-in delay %d ms, %d dimensions\n\n",
              options.descriptor_limit, hot.size(), kHotMemories, std::string(variant_label(kHotVariant)).c_str(),
              with_commas(cold.max_requests * clients).c_str(), clients, options.delay_ms, options.dimension);
  print_failures("hot set alone", alone);
  print_failures("hot set beside the population", beside);
  print_failures("new pairs", population);
  std::printf("new pairs: %.0f saves/s over %.1f s\n", static_cast<double>(population.answered_ok) / seconds, seconds);
  std::printf("\nservice over time (every second; shown at most 30):\n  seconds  descriptors  RSS MB\n");
  const std::size_t step = std::max<std::size_t>(1, samples.size() / 30);
  for (std::size_t i = 0; i < samples.size(); i += step)
    std::printf("  %7.1f  %11zu  %6.1f\n", samples[i].seconds, samples[i].descriptors, samples[i].rss_mb);
  // The stride can pass over the final sample: 62 samples give step 2, and the loop ends at index
  // 60, leaving out 61.
  if (!samples.empty())
    std::printf("  %7.1f  %11zu  %6.1f  (last)\n", samples.back().seconds, samples.back().descriptors,
                samples.back().rss_mb);
  std::printf("\n");
  const LatencySummary hot_alone = summarise(alone.latencies_ms);
  const LatencySummary hot_beside_summary = summarise(beside.latencies_ms);
  print_latency("hot set alone", hot_alone);
  print_latency("hot set beside the population", hot_beside_summary);
  // Skips the ratios when the p50 to divide by is 0; a zero p99 alone prints 0.00x.
  if (hot_alone.p50 > 0)
    std::printf("hot set p50 beside / alone: %.2fx (goal at most 1.1x); p99 %.2fx\n", hot_beside_summary.p50 / hot_alone.p50,
                hot_alone.p99 > 0 ? hot_beside_summary.p99 / hot_alone.p99 : 0.0);
  print_latency("new pairs' saves", summarise(population.latencies_ms));
  std::printf("\nopen-store cache (/metrics): %.0f hits, %.0f misses, %.0f evictions; %.0f pairs open holding %.1f MB\n",
              metric(metrics, "npc_recall_store_cache_hits_total"), metric(metrics, "npc_recall_store_cache_misses_total"),
              metric(metrics, "npc_recall_store_cache_evictions_total"), metric(metrics, "npc_recall_open_pairs"),
              metric(metrics, "npc_recall_open_pair_bytes") / 1e6);
  const std::size_t failures = alone.failures + beside.failures + population.failures;
  std::printf("failures: %zu (goal 0)\n", failures);
  if (failures > 0) std::cout << "the service's last error lines:\n" << harness.service_errors();
  // Only failed requests decide the exit code; missing the 1.1x latency goal does not.
  return failures > 0 ? 1 : 0;
}

}  // namespace npc::load
