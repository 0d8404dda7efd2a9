/*
 * Turns a gathered context into the NPC's reply. Both generators render the same prompt from
 * reaction_values and record prompt and reply when a recorder is present. They differ in the model
 * call: one waits for a whole answer, which extract_response reduces to text, while the other
 * hands a piece handler to the model and gets the text back directly.
 */
#include "routes/pipeline/reply.hpp"

#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "text/prompts.hpp"

namespace npc {

Json reaction_values(const MessageContext& context, const std::string& message) {
  Json values = Json::object();
  values["system_prompt"] = context.system_reaction_prompt;
  values["player_name"] = context.player_id;
  values["npc_name"] = context.npc_id;
  values["scene_context"] = context.scene_context;
  values["memory_metadata"] = context.memory_metadata;
  values["intonation_metadata"] = context.intonation_metadata;
  // The line comes from the argument; context.message is not read here.
  values["message"] = message;
  return values;
}

boost::asio::awaitable<std::string> generate_npc_reaction(std::shared_ptr<const LlmHandle> llm,
                                                          const MessageContext& context, const std::string& message,
                                                          TraceStep* step) {
  std::vector<PromptMessage> prompt = render(reaction_prompt(), reaction_values(context, message));
  TurnRecorder* recorder = step ? step->recorder() : nullptr;
  // Recorded before the call because the prompt is moved into it; a call that throws still leaves
  // the prompt recorded.
  if (recorder) recorder->reply_prompt(prompt);
  ModelAnswer answer = co_await llm->async_generate(std::move(prompt), step ? step->sink() : nullptr);
  std::string reply = extract_response(answer);
  if (recorder) recorder->reply(reply);
  co_return reply;
}

boost::asio::awaitable<std::string> generate_npc_reaction_stream(std::shared_ptr<const LlmHandle> llm,
                                                                 const MessageContext& context,
                                                                 const std::string& message,
                                                                 ReplyPieceHandler on_piece, TraceStep* step) {
  std::vector<PromptMessage> prompt = render(reaction_prompt(), reaction_values(context, message));
  TurnRecorder* recorder = step ? step->recorder() : nullptr;
  if (recorder) recorder->reply_prompt(prompt);
  std::string reply =
      co_await llm->async_generate_stream(std::move(prompt), std::move(on_piece), step ? step->sink() : nullptr);
  if (recorder) recorder->reply(reply);
  co_return reply;
}

std::string extract_response(const ModelAnswer& result) {
  if (const auto* message = std::get_if<ChatMessage>(&result)) {
    // Content that is present but empty counts as a reply and returns an empty string; only
    // missing content throws.
    if (message->content) return *message->content;
    throw std::runtime_error("Unexpected LLM output format: chat message without content");
  }
  if (const auto* text = std::get_if<std::string>(&result)) return *text;
  const Json& value = std::get<Json>(result);
  if (value.is_object()) {
    // Content that is not a string is returned as its JSON text, so {"content": 42} gives "42". An
    // object without content falls through to the last throw, which names the type as object.
    if (auto content = value.find("content"); content != value.end())
      return content->is_string() ? content->get<std::string>() : content->dump();
  }
  if (value.is_string()) return value.get<std::string>();
  throw std::runtime_error(std::string("Unexpected LLM output format: ") + value.type_name());
}

}  // namespace npc
