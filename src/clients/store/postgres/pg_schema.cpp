#include "clients/store/postgres/pg_schema.hpp"

#include <string>

#include "clients/store/postgres/pg_connection.hpp"

namespace npc {
namespace {

// Taken for the length of the creating transaction by every instance that starts ("NPCR").
constexpr const char* kLockSchema = "SELECT pg_advisory_xact_lock(1313882962)";

constexpr const char* kVersionTable =
    "CREATE TABLE IF NOT EXISTS npc_recall_schema ("
    " id integer PRIMARY KEY CHECK (id = 1),"
    " version bigint NOT NULL)";

// Version 2. A pair's row is locked by every add to it until that add commits, so positions
// (from next_position) are given out in commit order. page_content is bytea so that every line
// is kept byte for byte (a text column refuses a NUL); metadata is the JSON text as the
// service wrote it, members in insertion order (jsonb would reorder them). A pair's incarnation
// is new each time its row is made, so an instance that caches the pair tells a pair erased and
// made again from the one it read.
constexpr const char* kTables = R"sql(
CREATE SEQUENCE npc_recall_incarnations;
CREATE TABLE npc_recall_pairs (
  memory_key text PRIMARY KEY,
  incarnation bigint NOT NULL DEFAULT nextval('npc_recall_incarnations'),
  embedding_model text NOT NULL,
  dimension integer NOT NULL DEFAULT 0,      -- 0 until the first memory fixes it
  next_position bigint NOT NULL DEFAULT 0,   -- the number of memories
  pairs_complete boolean NOT NULL            -- npc_recall_pair_ids names every pair that stored here
);
CREATE TABLE npc_recall_pair_ids (
  memory_key text NOT NULL REFERENCES npc_recall_pairs ON DELETE CASCADE,
  player_id text NOT NULL,
  npc_id text NOT NULL,
  PRIMARY KEY (memory_key, player_id, npc_id)
);
CREATE TABLE npc_recall_memories (
  memory_key text NOT NULL REFERENCES npc_recall_pairs ON DELETE CASCADE,
  position bigint NOT NULL,
  page_content bytea NOT NULL,
  metadata text NOT NULL,
  embedding bytea NOT NULL,                  -- dimension float32 values, little-endian
  PRIMARY KEY (memory_key, position)
);
)sql";

// Version 1 to 2: the pairs' incarnations. Instances of version 1 still running keep working:
// their inserts take the column's default.
constexpr const char* kUpgradeFrom1 = R"sql(
CREATE SEQUENCE npc_recall_incarnations;
ALTER TABLE npc_recall_pairs ADD COLUMN incarnation bigint NOT NULL DEFAULT nextval('npc_recall_incarnations');
UPDATE npc_recall_schema SET version = 2;
)sql";

// Version 2 to 3: the pairs' views and the players' checkpoints, in tables of their own, so
// that no row changes and instances of version 2 still running keep working (answering every
// memory, as they did). A pair without a row in npc_recall_views recalls every memory. Views are MemoryView texts ("0-10,15-"). The
// pairs' erasure takes their views and their places in checkpoints with it.
constexpr const char* kUpgradeFrom2 = R"sql(
CREATE TABLE npc_recall_views (
  memory_key text PRIMARY KEY REFERENCES npc_recall_pairs ON DELETE CASCADE,
  view text NOT NULL,
  pruned bigint NOT NULL DEFAULT 0           -- prunings of the pair: open stores read it again
);
CREATE TABLE npc_recall_checkpoints (
  player_id text NOT NULL,
  name text NOT NULL,
  created_at text NOT NULL,                  -- the service's timestamp form
  pairs bigint NOT NULL,
  memories bigint NOT NULL,
  PRIMARY KEY (player_id, name)
);
CREATE TABLE npc_recall_checkpoint_views (
  player_id text NOT NULL,
  name text NOT NULL,
  memory_key text NOT NULL REFERENCES npc_recall_pairs ON DELETE CASCADE,
  view text NOT NULL,                        -- closed: the positions the checkpoint kept
  PRIMARY KEY (player_id, name, memory_key),
  FOREIGN KEY (player_id, name) REFERENCES npc_recall_checkpoints ON DELETE CASCADE
);
CREATE INDEX npc_recall_checkpoint_views_key ON npc_recall_checkpoint_views (memory_key);
CREATE INDEX npc_recall_pair_ids_player ON npc_recall_pair_ids (player_id);
UPDATE npc_recall_schema SET version = 3;
)sql";

}  // namespace

void ensure_schema(PgConnection& connection) {
  PgTransaction transaction(connection);
  connection.exec("cannot lock the schema", kLockSchema);
  connection.exec("cannot create the schema version table", kVersionTable);
  PgResult version = connection.exec("cannot read the schema version", "SELECT version FROM npc_recall_schema");
  if (version.rows() == 0) {
    // The tables of version 2, then its upgrade: one way to each version's tables.
    connection.run_script("cannot create the tables", kTables);
    connection.exec("cannot record the schema version", "INSERT INTO npc_recall_schema (id, version) VALUES (1, 2)");
    connection.run_script("cannot create the tables", kUpgradeFrom2);
  } else if (const std::int64_t found = version.integer(0, 0); found == 1 || found == 2) {
    if (found == 1) connection.run_script("cannot upgrade the tables from version 1", kUpgradeFrom1);
    connection.run_script("cannot upgrade the tables from version 2", kUpgradeFrom2);
  } else if (found != PG_SCHEMA_VERSION) {
    // A newer version may hold what this service would lose or corrupt by writing.
    throw StoreError("the database holds npc-recall schema version " + std::to_string(found) +
                     "; this service reads version " + std::to_string(PG_SCHEMA_VERSION) + " only");
  }
  transaction.commit();
}

}  // namespace npc
