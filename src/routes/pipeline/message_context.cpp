/*
 * Gathers what a reply needs to know before it is written. The search has to finish first, because
 * two of the analyses read the text made from its memories; the analyses then go out as one group,
 * and their results are picked out by position. The message serves both as the search query and,
 * for a line to be saved, as the input of the third analysis.
 */
#include "routes/pipeline/message_context.hpp"

#include <functional>

#include "log/log.hpp"
#include "routes/pipeline/memory_text.hpp"
#include "routes/pipeline/run_all.hpp"
#include "routes/pipeline/memories.hpp"
#include "routes/pipeline/structured_extraction.hpp"
#include "text/schemas.hpp"

namespace npc {

Json to_json(const MessageContext& context) {
  Json docs = Json::array();
  for (const MemoryDoc& doc : context.memory_docs) docs.push_back(to_json(doc));
  Json out = Json::object();
  out["player_id"] = context.player_id;
  out["npc_id"] = context.npc_id;
  out["system_reaction_prompt"] = context.system_reaction_prompt;
  out["scene_context"] = context.scene_context;
  out["message"] = context.message;
  out["metadata"] = context.metadata;
  out["memory_metadata"] = context.memory_metadata;
  out["intonation_metadata"] = context.intonation_metadata;
  out["memory_docs"] = std::move(docs);
  return out;
}

boost::asio::awaitable<MessageContext> prepare_message_context(const OpenAIClient& client, VectorStore& store,
                                                               OpenAIEmbeddingFunction& embedder,
                                                               std::string player_id, std::string npc_id,
                                                               Json system_reaction_prompt, Json scene_context,
                                                               std::string message, bool save,
                                                               std::shared_ptr<TurnRecorder> trace) {
  TraceStep search(trace, "search");
  // The message is passed as a copy, since the line analysis and the finished context still need
  // it.
  std::vector<MemoryDoc> memory_docs =
      co_await search_store(store, embedder, message, MEMORY_SEARCH_K, &search);
  search.done();

  const std::string memory_docs_str = get_str_from_docs(memory_docs);
  if (memory_docs_str.empty()) logger()->info("No memories found.");
  if (trace) trace->memory_text(memory_docs_str);

  // The lambdas capture this coroutine's locals by reference, but each call copies the text and
  // the trace into traced_analysis's own parameters.
  std::vector<std::function<boost::asio::awaitable<Json>()>> analyses = {
      [&] { return traced_analysis(client, MemoryInsightsSchema(), memory_docs_str, trace, "memory_insights"); },
      [&] { return traced_analysis(client, SpeechStyleSchema(), memory_docs_str, trace, "speech_style"); },
  };
  if (save) analyses.push_back([&] { return traced_analysis(client, VectorMetadataSchema(), message, trace, "line_metadata"); });
  std::vector<Json> results = co_await run_all<Json>(std::move(analyses));

  // The locals are moved out only now, after run_all has returned, because the lambdas read them
  // through references.
  MessageContext context;
  context.player_id = std::move(player_id);
  context.npc_id = std::move(npc_id);
  context.system_reaction_prompt = std::move(system_reaction_prompt);
  context.scene_context = std::move(scene_context);
  context.message = std::move(message);
  // Results are read in the order of the list above: 0 insights, 1 speech style, 2 the line.
  // Without save the list has only two entries, so at(2) is evaluated only when save is true.
  context.metadata = save ? std::move(results.at(2)) : Json(nullptr);
  context.memory_metadata = std::move(results.at(0));
  context.intonation_metadata = std::move(results.at(1));
  context.memory_docs = std::move(memory_docs);
  co_return context;
}

boost::asio::awaitable<Json> traced_analysis(const OpenAIClient& client, const RecordSchema& schema,
                                             std::string message, std::shared_ptr<TurnRecorder> trace,
                                             const char* step_name) {
  TraceStep step(std::move(trace), step_name);
  Json record = co_await generate_json(client, schema, std::move(message), &step);
  // Reached only when generate_json returns; an exception leaves the step without done().
  step.done();
  co_return record;
}

}  // namespace npc
