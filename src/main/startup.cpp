#include "main/startup.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "clients/models/openai_client.hpp"
#include "inspector/inspector.hpp"
#include "log/log.hpp"
#include "routes/npc_chat.hpp"
#include "text/prompts.hpp"
#include "text/schemas.hpp"
#include "threads/thread_groups.hpp"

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
  std::error_code failure;
  std::filesystem::create_directories(VECTOR_STORE_DIR, failure);
  if (failure || !std::filesystem::is_directory(VECTOR_STORE_DIR))
    throw std::runtime_error("cannot create the store root " + VECTOR_STORE_DIR.string() +
                             (failure ? ": " + failure.message() : ": it exists and is not a directory"));
  NPCChatRouter::setup(std::move(client));
  add_inspector_routes(NPCChatRouter::router);
  start_thread_groups();
}

}  // namespace npc
