#include "main/startup.hpp"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "clients/models/openai_client.hpp"
#include "clients/store/sqlite/sqlite_catalogue.hpp"
#include "inspector/inspector.hpp"
#include "log/log.hpp"
#include "ops/erasure.hpp"
#include "routes/npc_chat.hpp"
#include "text/prompts.hpp"
#include "text/schemas.hpp"

namespace npc {

void setup_dialogue_service(const std::string& key) {
  metadata_prompt();
  reaction_prompt();
  VectorMetadataSchema();
  MemoryInsightsSchema();
  SpeechStyleSchema();
  if (::setenv("OPENAI_API_KEY", key.c_str(), 1) != 0) throw std::runtime_error("cannot set OPENAI_API_KEY");
  auto client = std::make_unique<OpenAIClient>(key);
  logger();
  auto catalogue = std::make_unique<SqliteCatalogue>(VECTOR_STORE_DIR, EMBEDDING_MODEL);
  catalogue->prepare();
  NPCChatRouter::setup(std::move(client), std::move(catalogue));
  add_inspector_routes(NPCChatRouter::router, *NPCChatRouter::_vector_stores, *NPCChatRouter::_embedding_fn);
  add_erasure_routes(NPCChatRouter::router, *NPCChatRouter::_vector_stores);
}

}  // namespace npc
