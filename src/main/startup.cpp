/*
 * Wires the service together once: each settings value goes to the part that uses it, and the
 * parts are handed to NPCChatRouter. The database URL alone decides which catalogue is built.
 * Everything after the router's set-up borrows the stores, traces and route table from
 * NPCChatRouter, so those calls must follow it. The thread groups start last, once all routes are
 * added.
 */
#include "main/startup.hpp"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "clients/http/http_transport.hpp"
#include "clients/models/openai_client.hpp"
#if NPC_WITH_POSTGRES
#include "clients/store/postgres/postgres_catalogue.hpp"
#endif
#include "clients/store/sqlite/sqlite_catalogue.hpp"
#include "inspector/inspector.hpp"
#include "inspector/turn_routes.hpp"
#include "log/log.hpp"
#include "ops/erasure.hpp"
#include "saves/checkpoint_routes.hpp"
#include "ops/health.hpp"
#include "ops/metrics_route.hpp"
#include "routes/npc_chat.hpp"
#include "saves/transfer_routes.hpp"
#include "text/prompts.hpp"
#include "text/schemas.hpp"
#include "threads/thread_groups.hpp"

namespace npc {

// The five results below are dropped: if one of these calls throws, set-up ends before the
// environment, logger or router is changed.
void setup_dialogue_service(const std::string& key, const Settings& settings) {
  metadata_prompt();
  reaction_prompt();
  VectorMetadataSchema();
  MemoryInsightsSchema();
  SpeechStyleSchema();
#ifdef _WIN32
  const bool key_set = ::_putenv_s("OPENAI_API_KEY", key.c_str()) == 0;
#else
  // The 1 overwrites a value already in the environment, so `key` wins.
  const bool key_set = ::setenv("OPENAI_API_KEY", key.c_str(), 1) == 0;
#endif
  if (!key_set) throw std::runtime_error("cannot set OPENAI_API_KEY");
  auto client = std::make_unique<OpenAIClient>(key);
  set_default_exchange_timeout(settings.model_timeout);
  configure_logger(settings.log_level, settings.log_format);
  std::unique_ptr<StoreCatalogue> catalogue;
  // With a database URL, store_dir goes unused; without one, database_pool does.
  if (settings.database_url.empty()) {
    catalogue = std::make_unique<SqliteCatalogue>(settings.store_dir, EMBEDDING_MODEL);
  } else {
#if NPC_WITH_POSTGRES
    PgLimits limits;
    limits.connections = settings.database_pool;
    catalogue = std::make_unique<PostgresCatalogue>(settings.database_url, EMBEDDING_MODEL, limits);
#else
    // Stops the start instead of falling back to SQLite files the operator did not ask for.
    throw std::runtime_error("NPC_RECALL_DATABASE_URL: this build has no PostgreSQL backend");
#endif
  }
  // Runs before the router takes the catalogue, so a throw here leaves NPCChatRouter::setup
  // uncalled.
  catalogue->prepare();
  TraceLimits trace_limits;
  trace_limits.per_pair = settings.trace_turns;
  // Both pointers are empty after this; the catalogue is reached through vector_stores() from here
  // on.
  NPCChatRouter::setup(std::move(client), std::move(catalogue), store_limits(settings), trace_limits);
  add_inspector_routes(NPCChatRouter::router, NPCChatRouter::vector_stores(), NPCChatRouter::embedding_fn());
  add_turn_routes(NPCChatRouter::router, NPCChatRouter::vector_stores(), NPCChatRouter::traces());
  add_health_routes(NPCChatRouter::router, NPCChatRouter::vector_stores().catalogue());
  add_metrics_route(NPCChatRouter::router, NPCChatRouter::vector_stores());
  // Traces go by pointer because erasure accepts null, meaning no kept turns to forget.
  add_erasure_routes(NPCChatRouter::router, NPCChatRouter::vector_stores(), &NPCChatRouter::traces());
  add_checkpoint_routes(NPCChatRouter::router, NPCChatRouter::vector_stores());
  add_transfer_routes(NPCChatRouter::router, NPCChatRouter::vector_stores(),
                      NPCChatRouter::vector_stores().catalogue().checkpoints(), EMBEDDING_MODEL);
  start_thread_groups();
}

// Reads no environment settings: the empty database_url selects SQLite, and cache_mb is a flat
// 1024.
void setup_dialogue_service(const std::string& key) { setup_dialogue_service(key, Settings{}); }

}  // namespace npc
