#pragma once
// Start-up: everything the service makes once before it serves.
#include <string>

#include "main/settings.hpp"

namespace npc {

// Sets up the dialogue service: templates, record schemas, the key from `key` into
// OPENAI_API_KEY, the process-wide OpenAI client, the model-call time-out, the logger's level
// and format, the store root `settings.store_dir`, NPCChatRouter (its open stores bounded by
// store_limits(settings)), the inspector's routes, the
// operators' routes (health, metrics, erasure) and the thread groups, in that order. Calling it
// again makes all of it anew (the open stores close). Throws
// std::runtime_error when the store root cannot be made.
void setup_dialogue_service(const std::string& key, const Settings& settings);

// The same with every setting at its default.
void setup_dialogue_service(const std::string& key);

}  // namespace npc
