#pragma once
// PostgresBackend: the PostgreSQL server of one benchmark run, with what the run does there
// besides the service: seeding pairs, pgbench's one-row insert, counting the stored rows.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "pair_seeding.hpp"
#include "pgbench_insert.hpp"

namespace npc {
class PostgresCatalogue;
}

namespace npc::load {

// A PostgreSQL 15 server started for the run (as the tests start theirs: a Unix socket in a
// temporary directory, fsync on; max_connections raised to 1,000), one empty database on it,
// and a catalogue of the service's schema there. Not thread-safe, except the opener seed_opener() returns.
class PostgresBackend {
 public:
  // Starts the server and creates the database and the service's schema. Throws
  // std::runtime_error when a step fails.
  PostgresBackend();
  ~PostgresBackend();
  PostgresBackend(const PostgresBackend&) = delete;
  PostgresBackend& operator=(const PostgresBackend&) = delete;

  // The connection string the services get as NPC_RECALL_DATABASE_URL.
  const std::string& conninfo() const { return conninfo_; }

  // Opens a pair's store in the database for seed_pairs; safe to call from several threads.
  SeedStoreOpener seed_opener();

  // The row pgbench inserts: a line a benchmark client says, with the metadata the service
  // stores with it, and `dimension` floats.
  static npc::bench::PgbenchRow memory_row(int dimension);

  // pgbench's one-row insert of `row` at `clients` connections for `length`, in tx/s.
  double pgbench(const npc::bench::PgbenchRow& row, std::size_t clients, std::chrono::seconds length) const;

  // The memories stored in the database, of every pair.
  std::size_t stored_memories() const;

 private:
  npc::testing::PostgresServer server_;
  std::string conninfo_;
  std::string database_;
  std::unique_ptr<PostgresCatalogue> catalogue_;
};

}  // namespace npc::load
