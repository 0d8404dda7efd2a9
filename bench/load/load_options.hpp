#pragma once
// The command line of npc-recall-load.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "route_variant.hpp"

namespace npc::load {

// A command line that cannot be run; the message says why.
class UsageError : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

// Where the service keeps the pairs: SQLite files in its working directory, or a PostgreSQL
// server the benchmark starts (NPC_RECALL_DATABASE_URL).
enum class Backend { kSqlite, kPostgres };

// Every setting of one benchmark run. A plain value type; the defaults are the full run.
struct LoadOptions {
  std::filesystem::path service = "build/npc-recall";
  std::filesystem::path fake_llm;  // empty: npc-recall-fake-llm beside the service binary
  int delay_ms = 50;
  int dimension = 1536;
  std::vector<std::size_t> client_counts = {1, 16, 256};
  std::vector<RouteVariant> variants{ALL_VARIANTS.begin(), ALL_VARIANTS.end()};
  std::string reply_source = "llama";
  std::optional<std::size_t> memories_per_pair;  // unset: 1,000 below 256 clients, 100 from 256 on
  std::chrono::milliseconds warmup{3000};
  std::chrono::milliseconds duration{10000};
  std::size_t min_requests = 20;
  std::chrono::milliseconds max_run{std::chrono::seconds(180)};
  std::chrono::milliseconds commit_time{3000};  // 0: skip the durable-commit ceiling
  unsigned client_threads = 2;
  unsigned seed_threads = 0;  // 0: one per core
  std::filesystem::path work_dir;  // empty: a fresh temporary directory, removed at the end
  bool keep_work_dir = false;
  bool memory_report = false;
  std::size_t report_pairs = 100;
  std::size_t report_memories = 1000;
  std::size_t population = 0;  // 0: no population run
  std::size_t cache_pairs = 0;  // 0: no cache run
  std::size_t hot_pairs = 256;
  std::size_t cold_clients = 32;
  unsigned descriptor_limit = 1024;
  // One pass of every run per value, the service started with NPC_RECALL_TRACE_TURNS set to
  // it; empty: one pass with the service's default.
  std::vector<std::size_t> trace_turns;
  Backend backend = Backend::kSqlite;
  // Each run once per value: 1 is one service, 2 two services on one database with the
  // clients split between them (PostgreSQL only).
  std::vector<std::size_t> instance_counts = {1};
  // When set, the nginx program: each client count's runs are followed by the nginx anchor at
  // that count (nginx as a keep-alive reverse proxy in front of the same stand-in).
  std::filesystem::path nginx;
  bool help = false;

  // The memories seeded into each pair of a run with `clients` clients.
  std::size_t memories_for(std::size_t clients) const {
    return memories_per_pair ? *memories_per_pair : clients >= 256 ? 100 : 1000;
  }
};

// Parses the arguments after the program name. Later options override earlier ones, so a
// wrapper script can put defaults first. Throws UsageError for an unknown option, a missing
// or malformed value, a value out of range, or two instances without the PostgreSQL backend
// (two instances over SQLite would keep two different pasts).
LoadOptions parse_load_options(const std::vector<std::string>& arguments);

// The usage text, one option per line.
const char* load_usage();

}  // namespace npc::load
