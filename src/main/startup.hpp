#pragma once
// Start-up: everything the service makes once before it serves.
#include <string>

namespace npc {

// Sets up the dialogue service: templates, record schemas, the key from `key` into
// OPENAI_API_KEY, the process-wide OpenAI client, the logger, the store root, NPCChatRouter,
// the inspector's routes and the erasure routes, in that order. Calling it again makes all of it anew (the open stores
// close). Throws std::runtime_error when the store root cannot be made.
void setup_dialogue_service(const std::string& key);

}  // namespace npc
