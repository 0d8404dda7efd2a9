/*
 * Measures how the rate and latency of one client's saves change when the service's cache of open
 * stores is smaller than its pairs need. The pairs are seeded once, then up to three passes run
 * over the same store files, each with a service harness and a cache limit of its own. The first
 * pass opens every pair and reads the service's byte gauge, and that figure sizes the caches of
 * the later passes, so it has to come first. Saves stay in the stores from pass to pass, so a
 * running count of memories is carried along.
 */
#include "cache_run.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <boost/asio/ip/address.hpp>

#include "latency_stats.hpp"
#include "load_driver.hpp"
#include "load_report.hpp"
#include "pair_seeding.hpp"
#include "route_variant.hpp"
#include "service_metrics.hpp"

namespace npc::load {
namespace {

constexpr std::size_t kDefaultMemories = 200;
constexpr double kMiB = 1024.0 * 1024.0;

// The pair of the save number `sequence`: a fixed random draw, so every pass visits the same
// pairs in the same order.
std::size_t drawn_pair(std::size_t sequence, std::size_t pairs) {
  // SplitMix64's mixing steps: they keep no state, so separate calls with the same `sequence`
  // agree on the pair. Overflow wraps, as unsigned arithmetic defines.
  std::uint64_t z = sequence + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  // The remainder lies in 0 to pairs - 1, so `pairs` must not be 0.
  return static_cast<std::size_t>((z ^ (z >> 31)) % pairs);
}

boost::asio::ip::tcp::endpoint service_endpoint() {
  return {boost::asio::ip::make_address(SERVICE_ADDRESS), SERVICE_PORT};
}

// One request per pair, all at once, each a prompt with save false: every store opens.
std::size_t open_every_pair(const std::vector<Pair>& pairs, const LoadOptions& options) {
  RunPlan plan;
  // Targets go in pair order because the body below finds its pair by the client's number.
  for (const Pair& pair : pairs) plan.targets.push_back(request_target(RouteVariant::kPromptSave, pair.player_id, pair.npc_id));
  plan.body = [&pairs](std::size_t client, std::size_t) { return store_opening_body(pairs[client].seed_index).dump(); };
  plan.min_requests = 1;
  plan.max_requests = 1;
  plan.hard_limit = options.max_run;
  plan.threads = options.client_threads;
  return run_load(service_endpoint(), plan).failures;
}

// What one pass measured.
struct CachePass {
  std::string name;
  std::size_t cache_mb = 0;
  RunResult result;
  LatencySummary latency;
  // Read once after the load, so they cover the whole life of the pass's service, not only the
  // timed saves.
  double hits = 0, misses = 0, evictions = 0;
};

CachePass run_saves(const std::vector<Pair>& pairs, const LoadOptions& options) {
  RunPlan plan;
  // One entry gives one client; the path of each request comes from `plan.target`.
  plan.targets.assign(1, "");
  plan.target = [&pairs](std::size_t, std::size_t sequence) {
    const Pair& pair = pairs[drawn_pair(sequence, pairs.size())];
    return request_target(RouteVariant::kSave, pair.player_id, pair.npc_id);
  };
  // Draws with the same `sequence` as `plan.target`, so the body's seed index belongs to the pair
  // named in the path.
  plan.body = [&pairs, reply = options.reply_source](std::size_t, std::size_t sequence) {
    return request_body(RouteVariant::kSave, pairs[drawn_pair(sequence, pairs.size())].seed_index, sequence, reply)
        .dump();
  };
  plan.warmup = options.warmup;
  plan.duration = options.duration;
  plan.min_requests = options.min_requests;
  plan.hard_limit = options.max_run;
  plan.threads = 1;
  CachePass pass;
  pass.result = run_load(service_endpoint(), plan);
  pass.latency = summarise(pass.result.latencies_ms);
  const std::string metrics = get_text("/metrics");
  pass.hits = metric(metrics, "npc_recall_store_cache_hits_total");
  pass.misses = metric(metrics, "npc_recall_store_cache_misses_total");
  pass.evictions = metric(metrics, "npc_recall_store_cache_evictions_total");
  return pass;
}

// Copies every pair's log into its store file and removes it, as a clean stop leaves them: the
// service stops without closing its open stores, and each pass starts from the same files.
void checkpoint_stores(const std::filesystem::path& root, const std::vector<Pair>& pairs) {
  for (const Pair& pair : pairs) {
    sqlite3* db = nullptr;
    const std::string file = (root / pair.key() / "memories.sqlite3").string();
    // Without the create flag a missing file fails to open, instead of leaving an empty database
    // behind, and that pair is passed over.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
      sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    // Also needed after a failed open, which usually still hands back a handle; closing a null one
    // does nothing.
    sqlite3_close(db);
  }
}

}  // namespace

int run_cache(const LoadOptions& options, const HarnessSetup& base) {
  const std::size_t memories = options.memories_per_pair.value_or(kDefaultMemories);
  const std::vector<Pair> pairs = make_pairs("cache", options.cache_pairs);
  std::cerr << "seeding " << pairs.size() << " pairs of " << memories << " memories...\n";
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one thread.
  seed_pairs(base.work_dir / "vector_stores", pairs, memories, options.dimension,
             options.seed_threads != 0 ? options.seed_threads : std::max(1u, std::thread::hardware_concurrency()));

  std::vector<CachePass> passes;
  std::size_t failures = 0;
  std::size_t stored = pairs.size() * memories;  // memories in the stores before the next pass
  double bytes_per_memory = 0;
  std::string errors;
  struct Share {
    const char* name;
    double fraction;
  };
  for (const Share share : {Share{"all", 1.0}, Share{"a half", 0.5}, Share{"a third", 1.0 / 3}}) {
    checkpoint_stores(base.work_dir / "vector_stores", pairs);
    HarnessSetup setup = base;
    const bool holds_all = share.fraction == 1.0;
    // The first pass gets 1,048,576 MiB, a limit meant never to bind. Later ones take their share
    // of the estimated bytes: with 200,000 memories stored at 10,000 bytes each, a half is
    // 1,000,000,000 bytes, cut to 953 MiB. The floor of 1 keeps a tiny population from asking for
    // 0.
    const std::size_t cache_mb =
        holds_all ? 1024 * 1024
                  : std::max<std::size_t>(1, static_cast<std::size_t>(share.fraction * bytes_per_memory *
                                                                      static_cast<double>(stored) / kMiB));
    setup.service_environment.emplace_back("NPC_RECALL_CACHE_MB", std::to_string(cache_mb));
    // Local to the loop body, so it is destroyed before the next pass checkpoints the store files.
    ServiceHarness harness(setup);
    if (holds_all) {
      std::cerr << "opening every pair...\n";
      failures += open_every_pair(pairs, options);
    }
    std::cerr << "saves at one client, a cache of " << share.name << " the pairs (" << cache_mb << " MiB)...\n";
    CachePass pass = run_saves(pairs, options);
    pass.name = share.name;
    pass.cache_mb = cache_mb;
    failures += pass.result.failures;
    // Counts each answered save as one more memory; this must precede the division below, whose
    // gauge already includes them.
    stored += pass.result.answered_ok;
    if (holds_all) {
      // The pairs' bytes in use: every pair open and written to since its open (an index grows
      // ahead of its memories), which the shares of the next passes are of.
      const double bytes = metric(get_text("/metrics"), "npc_recall_open_pair_bytes");
      bytes_per_memory = bytes > 0 ? bytes / static_cast<double>(stored) : 0;
    }
    // Must be read while this pass's harness still exists.
    if (pass.result.failures > 0) errors += harness.service_errors();
    passes.push_back(std::move(pass));
    if (bytes_per_memory <= 0) break;  // no figure to size the shares by
  }

  std::printf("\nnpc-recall cache run: %zu pairs of %zu memories (%.0f bytes resident each in use), one client saving to "
              "pairs drawn at random, stand-in delay %d ms, %d dimensions\n\n",
              pairs.size(), memories, bytes_per_memory, options.delay_ms, options.dimension);
  std::printf("%-8s  %9s  %9s  %8s  %8s  %8s  %8s  %8s  %9s\n", "cache of", "MiB", "saves/s", "p50 ms", "p95 ms",
              "p99 ms", "hits", "misses", "evictions");
  for (const CachePass& pass : passes)
    std::printf("%-8s  %9zu  %9.1f  %8.2f  %8.2f  %8.2f  %8.0f  %8.0f  %9.0f\n", pass.name.c_str(), pass.cache_mb,
                pass.result.throughput(), pass.latency.p50, pass.latency.p95, pass.latency.p99, pass.hits, pass.misses,
                pass.evictions);
  std::printf("\n");
  // The loop stores a pass before it can break, so there is a first one; if it broke there, the
  // comparison below has nothing to print.
  const CachePass& all = passes.front();
  for (std::size_t i = 1; i < passes.size(); ++i) {
    // For example, 120 saves/s against 300 gives 0.40, which misses the goal for a half. The goal
    // is only printed: the return value depends on failures alone.
    const double rate = all.result.throughput() > 0 ? passes[i].result.throughput() / all.result.throughput() : 0;
    const double median = all.latency.p50 > 0 ? passes[i].latency.p50 / all.latency.p50 : 0;
    std::printf("a cache of %s the pairs over one of all: rate %.2f, p50 %.2fx%s\n", passes[i].name.c_str(), rate, median,
                passes[i].name == "a half" ? (rate >= 0.5 ? " (goal rate at least 0.5: met)" : " (goal rate at least 0.5: missed)")
                                           : "");
  }
  std::printf("failures: %zu (goal 0)\n", failures);
  if (failures > 0) std::cout << "the service's last error lines:\n" << errors;
  return failures > 0 ? 1 : 0;
}

}  // namespace npc::load
