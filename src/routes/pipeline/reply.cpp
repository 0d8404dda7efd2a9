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
  values["message"] = message;
  return values;
}

boost::asio::awaitable<std::string> generate_npc_reaction(std::shared_ptr<const LlmHandle> llm,
                                                          const MessageContext& context, const std::string& message) {
  std::vector<PromptMessage> prompt = render(reaction_prompt(), reaction_values(context, message));
  ModelAnswer answer = co_await llm->async_generate(std::move(prompt));
  co_return extract_response(answer);
}

boost::asio::awaitable<std::string> generate_npc_reaction_stream(std::shared_ptr<const LlmHandle> llm,
                                                                 const MessageContext& context,
                                                                 const std::string& message,
                                                                 ReplyPieceHandler on_piece) {
  std::vector<PromptMessage> prompt = render(reaction_prompt(), reaction_values(context, message));
  co_return co_await llm->async_generate_stream(std::move(prompt), std::move(on_piece));
}

std::string extract_response(const ModelAnswer& result) {
  if (const auto* message = std::get_if<ChatMessage>(&result)) {
    if (message->content) return *message->content;
    throw std::runtime_error("Unexpected LLM output format: chat message without content");
  }
  if (const auto* text = std::get_if<std::string>(&result)) return *text;
  const Json& value = std::get<Json>(result);
  if (value.is_object()) {
    if (auto content = value.find("content"); content != value.end())
      return content->is_string() ? content->get<std::string>() : content->dump();
  }
  if (value.is_string()) return value.get<std::string>();
  throw std::runtime_error(std::string("Unexpected LLM output format: ") + value.type_name());
}

}  // namespace npc
