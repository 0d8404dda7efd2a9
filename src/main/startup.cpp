#include "main/startup.hpp"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "clients/http/http_transport.hpp"
#include "clients/models/openai_client.hpp"
#include "clients/store/sqlite/sqlite_catalogue.hpp"
#include "inspector/inspector.hpp"
#include "log/log.hpp"
#include "ops/erasure.hpp"
#include "ops/health.hpp"
#include "ops/metrics_route.hpp"
#include "routes/npc_chat.hpp"
#include "text/prompts.hpp"
#include "text/schemas.hpp"
#include "threads/thread_groups.hpp"

namespace npc {

void setup_dialogue_service(const std::string& key, const Settings& settings) {
  metadata_prompt();
  reaction_prompt();
  VectorMetadataSchema();
  MemoryInsightsSchema();
  SpeechStyleSchema();
  if (::setenv("OPENAI_API_KEY", key.c_str(), 1) != 0) throw std::runtime_error("cannot set OPENAI_API_KEY");
  auto client = std::make_unique<OpenAIClient>(key);
  set_default_exchange_timeout(settings.model_timeout);
  configure_logger(settings.log_level, settings.log_format);
  auto catalogue = std::make_unique<SqliteCatalogue>(settings.store_dir, EMBEDDING_MODEL);
  catalogue->prepare();
  NPCChatRouter::setup(std::move(client), std::move(catalogue), store_limits(settings));
  add_inspector_routes(NPCChatRouter::router, *NPCChatRouter::_vector_stores, *NPCChatRouter::_embedding_fn);
  add_health_routes(NPCChatRouter::router, NPCChatRouter::_vector_stores->catalogue());
  add_metrics_route(NPCChatRouter::router, *NPCChatRouter::_vector_stores);
  add_erasure_routes(NPCChatRouter::router, *NPCChatRouter::_vector_stores);
  start_thread_groups();
}

void setup_dialogue_service(const std::string& key) { setup_dialogue_service(key, Settings{}); }

}  // namespace npc
