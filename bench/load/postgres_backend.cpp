#include "postgres_backend.hpp"

#include "clients/models/openai_client.hpp"
#include "clients/store/postgres/postgres_catalogue.hpp"
#include "dialogue_text.hpp"
#include "routes/pipeline/memories.hpp"
#include "text/timestamp.hpp"

namespace npc::load {

PostgresBackend::PostgresBackend() : conninfo_(server_.fresh_database()) {
  database_ = conninfo_.substr(conninfo_.rfind('=') + 1);
  // Room for pgbench's clients beside two services' idle pools of any NPC_RECALL_DATABASE_POOL
  // up to 256 (the services keep their connections while pgbench runs); the setting takes
  // effect at the restart.
  {
    PgConnection admin(server_.conninfo(), 10, 60000);
    admin.exec("cannot raise max_connections", "ALTER SYSTEM SET max_connections = 1000");
  }
  server_.stop();
  server_.start();
  // A few connections for seeding: pgbench's clients and the services' pools share the
  // server's max_connections with them.
  PgLimits limits;
  limits.connections = 4;
  catalogue_ = std::make_unique<PostgresCatalogue>(conninfo_, EMBEDDING_MODEL, limits);
  catalogue_->prepare();
}

PostgresBackend::~PostgresBackend() = default;

SeedStoreOpener PostgresBackend::seed_opener() {
  return [this](const Pair& pair) { return catalogue_->open(pair.key()); };
}

npc::bench::PgbenchRow PostgresBackend::memory_row(int dimension) {
  const std::string line = player_line(0, 0);
  const Json analysis{{"emotion", "curious"}, {"importance", 3}, {"type", "statement"}, {"tags", "trade, rumour"}};
  const MemoryDoc doc = build_memory("player", line, analysis, now_timestamp());
  return {doc.page_content, doc.metadata.dump(), static_cast<std::size_t>(dimension)};
}

double PostgresBackend::pgbench(const npc::bench::PgbenchRow& row, std::size_t clients,
                                std::chrono::seconds length) const {
  return npc::bench::pgbench_insert_rate(server_, database_, row, clients, length);
}

std::size_t PostgresBackend::stored_memories() const {
  PgConnection connection(conninfo_, 10, 60000);
  PgResult result = connection.exec("cannot count the stored memories", "SELECT count(*) FROM npc_recall_memories");
  return static_cast<std::size_t>(result.integer(0, 0));
}

}  // namespace npc::load
