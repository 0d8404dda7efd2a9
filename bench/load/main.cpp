// npc-recall-load: a load benchmark of the whole service. It seeds pair stores, starts the
// model stand-in and the real service as child processes, drives N concurrent keep-alive
// clients per route, and reports latency percentiles, throughput, their ratios to the ideal
// set by the stand-in's delay, the disk's durable-commit ceiling, the serving thread's busy
// fraction and the service's resident memory. With --backend postgres the pairs live in a
// PostgreSQL server it starts, pgbench's one-row insert there takes the disk ceiling's place,
// and --instances 2 splits the clients between two services on that database.
//
//   npc-recall-load [options]      (npc-recall-load --help lists them)
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "cache_run.hpp"
#include "commit_ceiling.hpp"
#include "latency_stats.hpp"
#include "load_driver.hpp"
#include "load_options.hpp"
#include "load_report.hpp"
#include "nginx_anchor.hpp"
#include "pair_seeding.hpp"
#include "population_run.hpp"
#include "postgres_backend.hpp"
#include "proc_stats.hpp"
#include "route_variant.hpp"
#include "service_harness.hpp"

namespace npc::load {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The pairs of one client count, with what was seeded into them.
struct PairSet {
  std::size_t clients = 0;
  std::size_t memories_per_pair = 0;
  std::vector<Pair> pairs;
};

// Reads the CPU times of the service, the stand-in and this benchmark at the opening and the
// closing of a measured window, to tell which of them was the bottleneck.
class BusyProbe {
 public:
  BusyProbe(pid_t service_pid, pid_t stand_in_pid) : pid_(service_pid), stand_in_pid_(stand_in_pid) {}
  void open() { start_ = read(); }
  void close() { end_ = read(); }
  // CPU seconds of the serving (main) thread per wall second.
  std::optional<double> serving_busy() const { return fraction(&Reading::thread); }
  // CPU seconds of the whole service per wall second.
  std::optional<double> process_cores() const { return fraction(&Reading::process); }
  // CPU seconds of this benchmark (its clients) per wall second.
  std::optional<double> client_cores() const { return fraction(&Reading::self); }
  // CPU seconds of the model stand-in per wall second.
  std::optional<double> stand_in_cores() const { return fraction(&Reading::stand_in); }

 private:
  struct Reading {
    Clock::time_point at;
    std::optional<double> thread, process, self, stand_in;
  };
  Reading read() const {
    return Reading{Clock::now(), thread_cpu_seconds(pid_, pid_), process_cpu_seconds(pid_),
                   process_cpu_seconds(::getpid()), process_cpu_seconds(stand_in_pid_)};
  }
  std::optional<double> fraction(std::optional<double> Reading::*member) const {
    const double wall = std::chrono::duration<double>(end_.at - start_.at).count();
    if (!(start_.*member) || !(end_.*member) || wall <= 0) return std::nullopt;
    return (*(end_.*member) - *(start_.*member)) / wall;
  }
  pid_t pid_, stand_in_pid_;
  Reading start_, end_;
};

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

boost::asio::ip::tcp::endpoint service_endpoint(unsigned short port = SERVICE_PORT) {
  return {boost::asio::ip::make_address(SERVICE_ADDRESS), port};
}

// The running services of one pass: the first always, the second when a run needs two.
struct Services {
  std::unique_ptr<ServiceHarness> first, second;

  // The endpoints of the first `count` services.
  std::vector<boost::asio::ip::tcp::endpoint> endpoints(std::size_t count) const {
    std::vector<boost::asio::ip::tcp::endpoint> out{service_endpoint(SERVICE_PORT)};
    if (count > 1) out.push_back(service_endpoint(SECOND_SERVICE_PORT));
    return out;
  }
  // How a service ended, with its last error lines, or empty while all run.
  std::string ended() {
    for (ServiceHarness* harness : {first.get(), second.get()}) {
      if (!harness) continue;
      const std::string how = harness->service_ended();
      if (!how.empty()) return how + ":\n" + harness->service_errors();
    }
    return {};
  }
  std::string errors() const {
    return second ? first->service_errors() + "  (second instance)\n" + second->service_errors()
                  : first->service_errors();
  }
};

std::vector<std::string> targets_of(const std::vector<Pair>& pairs, RouteVariant variant) {
  std::vector<std::string> targets;
  for (const Pair& pair : pairs) targets.push_back(request_target(variant, pair.player_id, pair.npc_id));
  return targets;
}

// Sends one prompt request with save false to every pair at once, so that the service opens
// (and loads) each pair's store before anything is measured; with several `servers`, each
// client's pair on the service it talks to. Returns the failures.
std::size_t open_stores(const std::vector<Pair>& pairs, const LoadOptions& options,
                        const std::vector<boost::asio::ip::tcp::endpoint>& servers = {service_endpoint()}) {
  RunPlan plan;
  plan.targets = targets_of(pairs, RouteVariant::kPromptSave);
  plan.body = [&pairs](std::size_t client, std::size_t) { return store_opening_body(pairs[client].seed_index).dump(); };
  plan.min_requests = 1;
  plan.max_requests = 1;
  plan.hard_limit = options.max_run;
  plan.threads = options.client_threads;
  const RunResult result = run_load(servers, plan);
  for (const auto& [kind, count] : result.failure_kinds) {
    std::cerr << "  opening stores: " << kind << " x" << count << "\n";
  }
  return result.failures;
}

// One run of `variant` over `set`, the clients split between the first `instances` services.
// The busy figures are read for a run of one service only.
RunRow run_variant(const PairSet& set, RouteVariant variant, const LoadOptions& options, const Services& services,
                   std::size_t instances) {
  const ServiceHarness& harness = *services.first;
  RunPlan plan;
  plan.targets = targets_of(set.pairs, variant);
  const std::vector<Pair>& pairs = set.pairs;
  const std::string reply_source = options.reply_source;
  plan.body = [&pairs, variant, reply_source](std::size_t client, std::size_t sequence) {
    return request_body(variant, pairs[client].seed_index, sequence, reply_source).dump();
  };
  plan.warmup = options.warmup;
  plan.duration = options.duration;
  plan.min_requests = options.min_requests;
  plan.hard_limit = options.max_run;
  plan.threads = options.client_threads;
  BusyProbe probe(harness.service_pid(), harness.fake_llm_pid());
  if (instances == 1) {
    plan.at_window_start = [&probe] { probe.open(); };
    plan.at_window_end = [&probe] { probe.close(); };
  }

  RunRow row;
  row.variant = variant;
  row.instances = instances;
  row.clients = set.clients;
  row.memories_per_pair = set.memories_per_pair;
  row.delay_ms = options.delay_ms;
  row.result = run_load(services.endpoints(instances), plan);
  row.latency = summarise(row.result.latencies_ms);
  row.serving_busy = probe.serving_busy();
  row.process_cores = probe.process_cores();
  row.client_cores = probe.client_cores();
  row.stand_in_cores = probe.stand_in_cores();
  return row;
}

std::size_t seeded_memories(const std::vector<PairSet>& sets) {
  std::size_t total = 0;
  for (const PairSet& set : sets) total += set.pairs.size() * set.memories_per_pair;
  return total;
}

// The cores this process may run on (its affinity, as taskset leaves it).
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

unsigned seed_threads(const LoadOptions& options) {
  return options.seed_threads != 0 ? options.seed_threads : std::max(1u, std::thread::hardware_concurrency());
}

int run_memory_report(const LoadOptions& options, const HarnessSetup& setup) {
  PairSet set{options.report_pairs, options.report_memories, make_pairs("mem", options.report_pairs)};
  std::cerr << "seeding " << with_commas(options.report_pairs * options.report_memories) << " memories into "
            << options.report_pairs << " pair stores...\n";
  const SeedResult seeded =
      seed_pairs(setup.work_dir / "vector_stores", set.pairs, set.memories_per_pair, options.dimension, seed_threads(options));
  char seconds_text[32];
  std::snprintf(seconds_text, sizeof seconds_text, "%.1f", seeded.seconds);
  const std::string seed_line =
      "seeding " + with_commas(seeded.memories) + " memories into " + with_commas(set.pairs.size()) +
      " pair stores (one transaction each): " + seconds_text + " s";
  std::cerr << seed_line << "\n";

  ServiceHarness harness(setup);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto baseline = resident_bytes(harness.service_pid());
  std::cerr << "opening every pair's store...\n";
  const std::size_t failures = open_stores(set.pairs, options);
  const auto after = resident_bytes(harness.service_pid());
  if (!baseline || !after) {
    std::cerr << "npc-recall-load: cannot read the service's VmRSS\n";
    return 1;
  }
  MemoryFigure figure;
  figure.when = "after opening " + with_commas(set.pairs.size()) + " stores of " + with_commas(set.memories_per_pair) +
                " memories";
  figure.rss_bytes = *after;
  figure.baseline_rss_bytes = *baseline;
  figure.memories = seeded.memories;
  figure.dimension = static_cast<std::size_t>(options.dimension);
  figure.text_bytes_per_memory =
      seeded.memories > 0 ? static_cast<double>(seeded.text_bytes) / static_cast<double>(seeded.memories) : 0;
  std::cout << "\nFigures\n" << seed_line << "\n" << memory_figure_line(figure) << "\n";
  if (failures > 0) {
    std::cout << failures << " store-opening requests failed; the figure counts stores that did not open\n"
              << harness.service_errors();
    return 1;
  }
  return 0;
}

// pgbench's one-row insert at `clients` connections, as long as options.commit_time (whole
// seconds, at least one), `when` ("before", "after") that count's runs. Adds a figure line.
double pgbench_rate(const PostgresBackend& database, std::size_t clients, const LoadOptions& options,
                    const char* when, std::vector<std::string>& figures) {
  const auto length = std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(options.commit_time));
  const npc::bench::PgbenchRow row = PostgresBackend::memory_row(options.dimension);
  const double rate = database.pgbench(row, clients, length);
  char line[256];
  std::snprintf(line, sizeof line,
                "pgbench one-row insert (%zu B line, %zu B metadata, %zu floats; -M prepared, %lld s) at %zu "
                "clients, %s the N=%zu runs: %.0f tx/s",
                row.line.size(), row.metadata.size(), row.dimension, static_cast<long long>(length.count()), clients,
                when, clients, rate);
  figures.push_back(line);
  std::cerr << line << "\n";
  return rate;
}

// One pass of every run over `sets`, against a service started from `setup` (and a second
// one on the same database when options.instance_counts holds 2). With a `database`, pgbench
// runs right before and right after each client count's runs (the services idle), so that a
// change of the machine's load shows as a gap between the two. Adds its rows, figures and
// failures; returns false when a service died.
bool run_pass(const std::vector<PairSet>& sets, const std::vector<double>& ceilings, const LoadOptions& options,
              const HarnessSetup& setup, const PostgresBackend* database, double text_bytes_per_memory,
              std::vector<RunRow>& rows, std::vector<std::string>& figures, std::size_t& failures) {
  bool service_died = false;
  const std::size_t most_instances =
      *std::max_element(options.instance_counts.begin(), options.instance_counts.end());
  Services services;
  services.first = std::make_unique<ServiceHarness>(setup);
  if (most_instances > 1) {
    HarnessSetup second = setup;
    second.port = SECOND_SERVICE_PORT;
    second.work_dir = setup.work_dir / "second-instance";
    fs::create_directories(second.work_dir);
    services.second = std::make_unique<ServiceHarness>(second);
  }
  const ServiceHarness& harness = *services.first;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto baseline_rss = resident_bytes(harness.service_pid()).value_or(0);
  std::size_t open_memories = 0;

  for (std::size_t i = 0; i < sets.size() && !service_died; ++i) {
    const PairSet& set = sets[i];
    std::cerr << "N=" << set.clients << ": opening " << set.pairs.size() << " stores of " << set.memories_per_pair
              << " memories...\n";
    failures += open_stores(set.pairs, options);
    if (services.second) failures += open_stores(set.pairs, options, services.endpoints(2));
    open_memories += set.pairs.size() * set.memories_per_pair;
    if (const auto rss = resident_bytes(harness.service_pid())) {
      MemoryFigure figure;
      figure.when = "after opening the N=" + std::to_string(set.clients) + " stores";
      figure.rss_bytes = *rss;
      figure.baseline_rss_bytes = baseline_rss;
      figure.memories = open_memories;
      figure.dimension = static_cast<std::size_t>(options.dimension);
      figure.text_bytes_per_memory = text_bytes_per_memory;
      figures.push_back(memory_figure_line(figure));
      std::cerr << figures.back() << "\n";
    }

    const bool with_pgbench = database != nullptr && options.commit_time.count() > 0;
    const double pgbench_before = with_pgbench ? pgbench_rate(*database, set.clients, options, "before", figures) : 0;
    const std::size_t first_row = rows.size();
    for (RouteVariant variant : options.variants) {
      for (std::size_t instances : options.instance_counts) {
        if (instances > set.clients) continue;  // fewer clients than services: nothing to split
        std::cerr << "N=" << set.clients << ": " << variant_label(variant)
                  << (instances > 1 ? ", two instances" : "") << "...\n";
        RunRow row = run_variant(set, variant, options, services, instances);
        row.commit_ceiling = ceilings[i];
        if (instances == 1) {
          open_memories += row.result.answered_ok * static_cast<std::size_t>(commits_per_request(variant));
        }
        failures += row.result.failures;
        for (const std::string& line : figure_lines(row)) {
          figures.push_back(line);
          std::cerr << "  " << line << "\n";
        }
        rows.push_back(std::move(row));
        if (const std::string ended = services.ended(); !ended.empty()) {
          std::cerr << "npc-recall-load: the service " << ended;
          service_died = true;
          break;
        }
      }
      if (service_died) break;
    }
    if (!options.nginx.empty() && !service_died) {
      // The same clients through nginx to the same stand-in, while the service idles: the price
      // of plain HTTP exchanges on this machine now, beside the service's CPU per request.
      AnchorSetup anchor;
      anchor.nginx = options.nginx;
      anchor.work_dir = setup.work_dir / "nginx-anchor";
      anchor.stand_in_port = harness.fake_llm_port();
      anchor.stand_in_pid = harness.fake_llm_pid();
      anchor.workers = usable_cores();
      RunPlan plan;
      plan.warmup = options.warmup;
      plan.duration = options.duration;
      plan.min_requests = options.min_requests;
      plan.hard_limit = options.max_run;
      plan.threads = options.client_threads;
      std::cerr << "N=" << set.clients << ": nginx anchor...\n";
      AnchorRow row = run_nginx_anchor(anchor, set.clients, std::move(plan));
      figures.push_back(anchor_figure_line(row));
      std::cerr << "  " << figures.back() << "\n";
      if (const auto nginx_us = row.cpu_us_per_request()) {
        for (std::size_t r = first_row; r < rows.size(); ++r) {
          const auto service_ms = rows[r].cpu_ms_per_request();
          if (!service_ms) continue;
          char line[256];
          std::snprintf(line, sizeof line, "%s, N=%zu: %.0f us service CPU per request = %.1f times nginx's %.1f us per "
                        "proxied request", std::string(variant_label(rows[r].variant)).c_str(), set.clients,
                        *service_ms * 1000, *service_ms * 1000 / *nginx_us, *nginx_us);
          figures.push_back(line);
          std::cerr << "  " << line << "\n";
        }
      }
    }
    if (with_pgbench && !service_died) {
      const double pgbench_after = pgbench_rate(*database, set.clients, options, "after", figures);
      for (std::size_t r = first_row; r < rows.size(); ++r) {
        rows[r].pgbench_before = pgbench_before;
        rows[r].pgbench_after = pgbench_after;
        rows[r].commit_ceiling = (pgbench_before + pgbench_after) / 2;
        if (auto line = pgbench_figure_line(rows[r])) figures.push_back(*line);
      }
    }
  }

  if (failures > 0) figures.push_back("the service's last error lines:\n" + services.errors());
  return !service_died;
}

// "p50 1.02, p99 0.98, throughput 0.99": `row` over `base`, for the same route and clients.
std::string ratio_line(const RunRow& base, const RunRow& row) {
  char line[160];
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::snprintf(line, sizeof line, "p50 %.3f, p99 %.3f, throughput %.3f", ratio(row.latency.p50, base.latency.p50),
                ratio(row.latency.p99, base.latency.p99), ratio(row.result.throughput(), base.result.throughput()));
  return line;
}

int run_full(const LoadOptions& options, const HarnessSetup& base_setup) {
  // On PostgreSQL, a server of the run's own, and every service started on its database.
  std::unique_ptr<PostgresBackend> database;
  HarnessSetup setup = base_setup;
  if (options.backend == Backend::kPostgres) {
    std::cerr << "starting PostgreSQL...\n";
    database = std::make_unique<PostgresBackend>();
    setup.service_environment.emplace_back("NPC_RECALL_DATABASE_URL", database->conninfo());
  }
  std::vector<PairSet> sets;
  std::size_t next_seed_index = 0;
  for (std::size_t clients : options.client_counts) {
    sets.push_back(PairSet{clients, options.memories_for(clients),
                           make_pairs(std::string("n").append(std::to_string(clients)), clients, next_seed_index)});
    next_seed_index += clients;
  }
  std::vector<std::string> figures;

  // Seed every pair straight into its store (file or rows), before the service exists.
  std::cerr << "seeding " << with_commas(seeded_memories(sets)) << " memories...\n";
  SeedResult seeded;
  std::size_t store_count = 0;
  for (const PairSet& set : sets) {
    const SeedResult one =
        database ? seed_pairs(database->seed_opener(), set.pairs, set.memories_per_pair, options.dimension,
                              seed_threads(options))
                 : seed_pairs(setup.work_dir / "vector_stores", set.pairs, set.memories_per_pair, options.dimension,
                              seed_threads(options));
    seeded.memories += one.memories;
    seeded.text_bytes += one.text_bytes;
    seeded.seconds += one.seconds;
    store_count += set.pairs.size();
  }
  char seconds_text[32];
  std::snprintf(seconds_text, sizeof seconds_text, "%.1f", seeded.seconds);
  figures.push_back("seeding " + with_commas(seeded.memories) + " memories of " + std::to_string(options.dimension) +
                    " dimensions into " + with_commas(store_count) + " pair stores (one transaction each): " +
                    seconds_text + " s");
  std::cerr << figures.back() << "\n";
  const double text_bytes_per_memory =
      seeded.memories > 0 ? static_cast<double>(seeded.text_bytes) / static_cast<double>(seeded.memories) : 0;

  // The runs measure requests to open pairs, not the cache: unless told otherwise, the service's
  // cache holds every seeded store (at half again their vectors and texts, for its own
  // overhead), so no run closes and reopens its pairs.
  if (std::getenv("NPC_RECALL_CACHE_MB") == nullptr) {
    const double own_mib = static_cast<double>(seeded.memories) *
                           (static_cast<double>(options.dimension) * sizeof(float) + text_bytes_per_memory) /
                           (1024.0 * 1024.0);
    const auto cache_mb = std::max<std::size_t>(1024, static_cast<std::size_t>(own_mib * 1.5) + 1);
    setup.service_environment.emplace_back("NPC_RECALL_CACHE_MB", std::to_string(cache_mb));
    char line[256];
    std::snprintf(line, sizeof line,
                  "NPC_RECALL_CACHE_MB=%zu for the service, so the seeded stores (%.0f MiB of vectors and texts) stay "
                  "open; set it to run under another bound",
                  cache_mb, own_mib);
    figures.push_back(line);
    std::cerr << line << "\n";
  }

  // The disk's durable-commit ceiling for each client count, measured while nothing else runs.
  // (On PostgreSQL, pgbench's rate takes its place, measured beside each client count's runs.)
  std::vector<double> ceilings(sets.size(), 0);
  if (!database && options.commit_time.count() > 0) {
    for (std::size_t i = 0; i < sets.size(); ++i) {
      const CommitCeiling ceiling =
          measure_commit_ceiling(setup.work_dir / "commit-ceiling", sets[i].clients, options.commit_time);
      ceilings[i] = ceiling.commits_per_second();
      char line[256];
      std::snprintf(line, sizeof line,
                    "disk durable-commit ceiling (SQLite WAL, synchronous=FULL, one row per transaction) over %zu "
                    "%s: %.0f commits/s",
                    sets[i].clients, sets[i].clients == 1 ? "file" : "files in parallel", ceilings[i]);
      figures.push_back(line);
      std::cerr << line << "\n";
    }
  }

  // One pass per trace setting, each against a fresh service over the same stores.
  std::vector<std::size_t> passes = options.trace_turns;
  const bool comparing = !passes.empty();
  if (!comparing) passes.push_back(0);
  std::vector<std::vector<RunRow>> pass_rows;
  std::size_t failures = 0;
  bool service_died = false;
  for (std::size_t pass : passes) {
    HarnessSetup pass_setup = setup;
    if (comparing) {
      pass_setup.service_environment.emplace_back("NPC_RECALL_TRACE_TURNS", std::to_string(pass));
      std::cerr << "pass with NPC_RECALL_TRACE_TURNS=" << pass << "\n";
    }
    std::vector<RunRow> rows;
    service_died =
        !run_pass(sets, ceilings, options, pass_setup, database.get(), text_bytes_per_memory, rows, figures, failures);
    pass_rows.push_back(std::move(rows));
    if (service_died) break;
  }
  if (database) {
    // Two instances against one, and every acknowledged save among the database's rows.
    for (const std::vector<RunRow>& pass : pass_rows) {
      for (const RunRow& two : pass) {
        for (const RunRow& one : pass) {
          if (two.instances < 2 || one.instances != 1 || one.variant != two.variant || one.clients != two.clients)
            continue;
          char line[256];
          std::snprintf(line, sizeof line,
                        "%s, N=%zu: two instances %.1f req/s together = %.2f of one instance's %.1f req/s",
                        std::string(variant_label(two.variant)).c_str(), two.clients, two.result.throughput(),
                        one.result.throughput() > 0 ? two.result.throughput() / one.result.throughput() : 0.0,
                        one.result.throughput());
          figures.push_back(line);
        }
      }
    }
    std::size_t acknowledged = 0;
    for (const std::vector<RunRow>& pass : pass_rows) {
      for (const RunRow& row : pass) acknowledged += row.result.answered_ok * commits_per_request(row.variant);
    }
    figures.push_back("memories in the database after the runs: " + with_commas(database->stored_memories()) + " (" +
                      with_commas(seeded.memories) + " seeded, " + with_commas(acknowledged) +
                      " saves acknowledged by the services)");
  }
  const std::vector<RunRow>& rows = pass_rows.front();
  for (std::size_t p = 1; p < pass_rows.size(); ++p) {
    for (const RunRow& row : pass_rows[p]) {
      for (const RunRow& base : pass_rows.front()) {
        if (base.variant != row.variant || base.clients != row.clients || base.instances != row.instances) continue;
        figures.push_back("NPC_RECALL_TRACE_TURNS=" + std::to_string(passes[p]) + " over " +
                          std::to_string(passes.front()) + ", " + std::string(variant_label(row.variant)) +
                          " N=" + std::to_string(row.clients) + ": " + ratio_line(base, row));
      }
    }
  }

  if (options.delay_ms == 0) {
    for (const RunRow& row : rows) {
      if (row.variant != RouteVariant::kSave || row.clients != 1 || row.instances != 1) continue;
      char line[256];
      std::snprintf(line, sizeof line, "target: save latency at N=1 with %zu memories, stand-in delay 0: p50 %.2f ms "
                    "(goal under 2 ms: %s)", row.memories_per_pair, row.latency.p50,
                    row.latency.count > 0 && row.latency.p50 < 2.0 ? "met" : "missed");
      figures.push_back(line);
    }
  }

  std::cout << "\nnpc-recall load benchmark" << (database ? " on PostgreSQL 15" : "") << ": stand-in delay "
            << options.delay_ms << " ms, " << options.dimension << " dimensions, chat replies from \"" << options.reply_source << "\", windows of at least "
            << options.duration.count() / 1000.0 << " s after " << options.warmup.count() / 1000.0
            << " s of warm-up, at least " << options.min_requests << " measured requests per client\n\n"
            ;
  for (std::size_t p = 0; p < pass_rows.size(); ++p) {
    if (comparing) std::cout << "NPC_RECALL_TRACE_TURNS=" << passes[p] << "\n";
    std::cout << format_table(pass_rows[p]) << "\n";
  }
  std::cout << "Figures\n";
  for (const std::string& line : figures) std::cout << line << "\n";
  if (failures > 0) {
    std::cout << "\n" << failures << " requests failed (the service's last error lines are among the figures)\n";
  }
  return failures > 0 || service_died ? 1 : 0;
}

int run(int argc, char** argv) {
  LoadOptions options;
  try {
    options = parse_load_options(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::cerr << "npc-recall-load: " << e.what() << "\n" << load_usage();
    return 2;
  }
  if (options.help) {
    std::cout << load_usage();
    return 0;
  }
  raise_descriptor_limit();

  HarnessSetup setup;
  setup.service = fs::absolute(options.service);
  setup.fake_llm = options.fake_llm.empty() ? setup.service.parent_path() / "npc-recall-fake-llm"
                                           : fs::absolute(options.fake_llm);
  setup.delay_ms = options.delay_ms;
  setup.dimension = options.dimension;
  for (const fs::path& program : {setup.service, setup.fake_llm}) {
    if (!fs::exists(program)) {
      std::cerr << "npc-recall-load: " << program.string() << " does not exist (build it, or name it with --service / "
                << "--fake-llm)\n";
      return 2;
    }
  }

  const bool temporary = options.work_dir.empty();
  try {
    require_service_port_free();
    if (std::find(options.instance_counts.begin(), options.instance_counts.end(), 2) != options.instance_counts.end()) {
      require_service_port_free(SECOND_SERVICE_PORT);
    }
    if (temporary) {
      std::string pattern = (fs::temp_directory_path() / "npc-recall-load-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
      setup.work_dir = pattern;
    } else {
      setup.work_dir = fs::absolute(options.work_dir);
      fs::create_directories(setup.work_dir);
    }
    std::cerr << "working directory: " << setup.work_dir.string() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "npc-recall-load: " << e.what() << "\n";
    return 3;
  }

  int status = 1;
  try {
    status = options.cache_pairs > 0   ? run_cache(options, setup)
             : options.population > 0 ? run_population(options, setup)
             : options.memory_report ? run_memory_report(options, setup)
                                     : run_full(options, setup);
  } catch (const std::exception& e) {
    std::cerr << "npc-recall-load: " << e.what() << "\n";
    status = 1;
  }
  if (temporary && !options.keep_work_dir) {
    std::error_code ignored;
    fs::remove_all(setup.work_dir, ignored);
  } else {
    std::cerr << "kept the working directory " << setup.work_dir.string() << "\n";
  }
  return status;
}

}  // namespace
}  // namespace npc::load

int main(int argc, char** argv) { return npc::load::run(argc, argv); }
