#pragma once
// MessageContext and prepare_message_context: what the NPC remembers and how it should sound.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "clients/store/memory_doc.hpp"
#include "clients/models/openai_client.hpp"
#include "clients/store/vector_store.hpp"
#include "text/json.hpp"
#include "text/schemas.hpp"
#include "traces/turn_recorder.hpp"

namespace npc {

// How many memories a context retrieves.
inline constexpr std::size_t MEMORY_SEARCH_K = 5;

// The nine members gathered for one line, in their fixed order. A plain value owned by the
// request that built it.
struct MessageContext {
  std::string player_id;
  std::string npc_id;
  Json system_reaction_prompt;
  Json scene_context;
  std::string message;
  Json metadata;             // the VectorMetadata result; null when the line is not saved
  Json memory_metadata;      // the MemoryInsights result ({} when its answer did not parse)
  Json intonation_metadata;  // the NPCSpeechStyle result ({} likewise)
  std::vector<MemoryDoc> memory_docs;  // nearest first, at most five
};

// The JSON form: one object with the nine members in order.
Json to_json(const MessageContext& context);

// Searches `store` for the five memories nearest to `message` (embedded with `embedder`), writes them as the memory text
// (logging "No memories found." when there are none), then starts the MemoryInsights and
// speech-style analyses of that text and, when `save`, the VectorMetadata analysis of the
// message, in that order, and waits for all of them. Throws when the search or any analysis
// fails; analyses still running then finish on their own and their results are dropped.
// Never writes to the store. A `trace` gets the steps search, memory_insights, speech_style
// and line_metadata, the memories found and the memory text.
boost::asio::awaitable<MessageContext> prepare_message_context(const OpenAIClient& client, VectorStore& store,
                                                               OpenAIEmbeddingFunction& embedder,
                                                               std::string player_id, std::string npc_id,
                                                               Json system_reaction_prompt, Json scene_context,
                                                               std::string message, bool save,
                                                               std::shared_ptr<TurnRecorder> trace = nullptr);

// generate_json as the step `step_name` of `trace` (none without one). The step holds the
// trace, so an analysis left running by a failed turn still writes into live memory.
boost::asio::awaitable<Json> traced_analysis(const OpenAIClient& client, const RecordSchema& schema,
                                             std::string message, std::shared_ptr<TurnRecorder> trace,
                                             const char* step_name);

}  // namespace npc
