#pragma once
// pgbench's one-row insert: the rate at which a PostgreSQL server commits transactions of one
// row the size of a memory, the yardstick the benchmarks hold the service's saves against.
#include <chrono>
#include <cstddef>
#include <string>

#include "postgres_server.hpp"

namespace npc::bench {

// The row each pgbench transaction inserts: a line as bytea, its metadata as text, and
// `dimension` float32 values as one bytea, as the store keeps a memory. A plain value type.
struct PgbenchRow {
  std::string line;
  std::string metadata;
  std::size_t dimension = 1536;
};

// Runs pgbench (`-n -M prepared`, `clients` connections, min(clients, 8) threads, `length`
// seconds) against `database` on `server`, every transaction inserting one `row` into a
// table of its own (bench_rows, created when missing, keyed by one of `clients` pair names and
// a serial position), and returns pgbench's transactions per second. pgbench's output is left
// in <server dir>/pgbench.out. Throws std::runtime_error when pgbench fails or prints no rate.
double pgbench_insert_rate(const npc::testing::PostgresServer& server, const std::string& database,
                           const PgbenchRow& row, std::size_t clients, std::chrono::seconds length);

}  // namespace npc::bench
