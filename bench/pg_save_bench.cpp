// Durable saves on PostgreSQL at many clients, beside pgbench running a one-row insert of the
// same size against the same server in the same run, and two instances against one.
//
//   build/pg_save_bench [CLIENTS [SECONDS [POOL]]]   (defaults: 256 clients, 10 s per measurement,
//                                                     NPC_RECALL_DATABASE_POOL's default)
//
// Starts a PostgreSQL 15 server of its own the way the tests do (fsync on, the server's
// defaults otherwise). Each client thread saves to a pair of its own through the store the
// service uses (one statement per save: the pair's next position and the row; saves that wait
// for a connection are committed together); an "instance" is one catalogue with its own pool,
// as one service process holds. One instance is measured twice: as the service commits, and
// with each save its own transaction (the thread-per-call pool without commits shared), so the
// two compare within one run. pgbench runs CLIENTS connections of a script inserting one row of
// the same columns and sizes (a line, its metadata text, 1,536 float32 values as bytea). The
// time a save holds its client thread is CLIENTS over the rate (each client always saves).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clients/store/postgres/postgres_catalogue.hpp"
#include "pgbench_insert.hpp"
#include "postgres_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kDimension = 1536;
constexpr const char* kModel = "text-embedding-3-small";
const std::string kLine = "I found a rusty key near the old mill, and I think it opens the cellar door.";
const std::string kMetadata =
    R"({"emotion":"curious","importance":3,"type":"statement","tags":"quest","speaker":"player","timestamp":"2025-03-14T12:00:00.000000"})";

std::vector<float> embedding(unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-1, 1);
  std::vector<float> out(kDimension);
  for (float& x : out) x = value(random);
  return out;
}

// Saves per second of `clients` threads, each on a pair of its own, spread over `instances`.
double saves_per_second(const std::string& conninfo, std::size_t clients, std::size_t instances, npc::PgLimits limits,
                        std::chrono::seconds length, const std::string& run) {
  std::vector<std::unique_ptr<npc::PostgresCatalogue>> catalogues;
  for (std::size_t i = 0; i < instances; ++i) {
    catalogues.push_back(std::make_unique<npc::PostgresCatalogue>(conninfo, kModel, limits));
    catalogues.back()->prepare();
  }
  std::vector<std::unique_ptr<npc::VectorStore>> stores;
  for (std::size_t c = 0; c < clients; ++c)
    stores.push_back(catalogues[c % instances]->open(run + "_" + std::to_string(c)));
  const npc::MemoryDoc doc{kLine, npc::Json::parse(kMetadata)};
  std::atomic<bool> measuring{false};
  std::atomic<bool> stop{false};
  std::atomic<long> saves{0};
  std::atomic<long> failures{0};
  std::mutex first_failure_mutex;
  std::string first_failure;
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const std::vector<float> vector = embedding(static_cast<unsigned>(c));
      while (!stop) {
        try {
          stores[c]->add_embedded(doc, vector);
          if (measuring) ++saves;
        } catch (const std::exception& e) {
          if (failures++ == 0) {
            std::lock_guard lock(first_failure_mutex);
            first_failure = e.what();
          }
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // warm-up: connections made, pages cached
  measuring = true;
  const auto start = Clock::now();
  std::this_thread::sleep_for(length);
  measuring = false;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (std::thread& t : threads) t.join();
  if (failures != 0) std::cerr << failures << " saves failed, the first: " << first_failure << "\n";
  return static_cast<double>(saves) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t clients = argc > 1 ? std::stoul(argv[1]) : 256;
  const std::chrono::seconds length(argc > 2 ? std::stoul(argv[2]) : 10);
  const std::size_t pool = argc > 3 ? std::stoul(argv[3]) : npc::PgLimits{}.connections;
  npc::testing::PostgresServer server;
  const std::string conninfo = server.fresh_database();
  const std::string database = conninfo.substr(conninfo.rfind('=') + 1);

  // pgbench before and after the service's saves: a change of the machine's load during the
  // run shows as a difference between the two, and the ratio is taken to their mean.
  npc::PgLimits limits;
  limits.connections = pool;
  npc::PgLimits one_commit_each = limits;
  one_commit_each.writes_per_commit = 1;
  const npc::bench::PgbenchRow row{kLine, kMetadata, kDimension};
  const double pgbench_before = npc::bench::pgbench_insert_rate(server, database, row, clients, length);
  const double one = saves_per_second(conninfo, clients, 1, limits, length, "one");
  const double alone = saves_per_second(conninfo, clients, 1, one_commit_each, length, "alone");
  const double pgbench_after = npc::bench::pgbench_insert_rate(server, database, row, clients, length);
  const double two = saves_per_second(conninfo, clients, 2, limits, length, "two");
  const double pgbench = (pgbench_before + pgbench_after) / 2;
  auto held_ms = [&](double rate) { return 1000.0 * static_cast<double>(clients) / rate; };
  std::printf("clients %zu, %lld s each, pool %zu an instance, %u cores\n", clients,
              static_cast<long long>(length.count()), pool, std::thread::hardware_concurrency());
  std::printf("pgbench one-row insert        %10.0f tx/s (before %.0f, after %.0f)\n", pgbench, pgbench_before,
              pgbench_after);
  std::printf("saves, one instance           %10.0f /s   %.2f of pgbench, %.1f ms a save\n", one, one / pgbench,
              held_ms(one));
  std::printf("  each save its own commit    %10.0f /s   %.2f of pgbench, %.1f ms a save\n", alone, alone / pgbench,
              held_ms(alone));
  std::printf("saves, two instances          %10.0f /s   %.2f of one instance\n", two, two / one);
  return 0;
}
