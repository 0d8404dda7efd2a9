#pragma once
// PostgresCatalogue: every pair in one PostgreSQL database, shared by any number of instances.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "clients/store/postgres/pg_checkpoints.hpp"
#include "clients/store/postgres/pg_commit_group.hpp"
#include "clients/store/postgres/pg_import.hpp"
#include "clients/store/postgres/pg_pool.hpp"
#include "clients/store/store_catalogue.hpp"

namespace npc {

// The pairs as rows of the database that `conninfo` names, reached through a bounded pool of
// connections that its stores share; their single adds are committed together when they
// queue (PgCommitGroup). Nothing is written on the local disk.
// Thread-safe: every call borrows a connection of the pool for its length.
class PostgresCatalogue final : public StoreCatalogue {
 public:
  // Connects to nothing yet. `conninfo` is a libpq connection string or URI; every store
  // records and checks `embedding_model`.
  PostgresCatalogue(const std::string& conninfo, std::string embedding_model, PgLimits limits = {});

  // Creates the schema when missing and checks its version. Throws std::runtime_error
  // "cannot prepare the database <shown>: <cause>" when the string cannot be read, the
  // database cannot be reached, or it holds a newer schema version.
  void prepare() override;

  // Refuses a database that takes no writes now (unreachable, or a standby in recovery), and
  // one whose disk was full for a write within the last kOutOfSpaceWindow: past it, the
  // service is ready again, and the next write tells whether there is room.
  void check_writable() const override;
  static constexpr std::chrono::seconds kOutOfSpaceWindow{5};

  std::unique_ptr<VectorStore> open(const std::string& memory_key) override;

  // unknown without the pair's row, stored with it (its store is the row).
  PairState find(const std::string& memory_key) const override;
  std::vector<std::string> keys() const override;
  Summary summarize(const std::string& memory_key) const override;
  PairRecord pairs_of(const std::string& memory_key) const override;

  // One query per page, ordered by the bytes of the key and then of the player id.
  PairPage list_pairs(const std::string& filter, const std::optional<std::string>& cursor,
                      std::size_t limit) const override;

  // Deletes the pair's row, and with it its memories and ids, in one statement.
  bool erase(const std::string& memory_key) override;

  // Copies a pair read from another backend into the database (see import_pair). Throws
  // StoreError, storing nothing for that pair.
  PairImport import_pair(const PairCopy& copy);

  // The pairs' views and the players' checkpoints, in the same database.
  CheckpointBook& checkpoints() override { return checkpoints_; }

  // The database as messages show it (no password).
  const std::string& shown() const { return pool_->shown(); }

 private:
  const std::string conninfo_;
  const std::string embedding_model_;
  std::shared_ptr<PgPool> pool_;
  std::shared_ptr<PgCommitGroup> commits_;  // the stores' single adds, over pool_
  PostgresCheckpointBook checkpoints_;       // over pool_
};

}  // namespace npc
