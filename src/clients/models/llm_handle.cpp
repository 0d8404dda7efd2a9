/*
 * Sends a list of role-tagged messages to either an Ollama or an OpenAI client and brings the
 * reply back. The constructor fills one of the two client pointers according to backend_, and the
 * generate coroutines branch on that same value, so they dereference the pointer that was filled.
 * Ollama receives the messages flattened into one prompt, while OpenAI receives them as a JSON
 * request whose answer is reduced to its first choice.
 */
#include "clients/models/llm_handle.hpp"

#include "clients/models/chat_completion.hpp"
#include "clients/models/ollama_client.hpp"
#include "clients/models/call_metrics.hpp"
#include "clients/models/openai_client.hpp"
#include "threads/blocking_wait.hpp"

#include <stdexcept>

namespace npc {

namespace {

// Changes a leading ASCII letter only: "system" gives "System". The empty test guards label[0].
std::string role_label(const std::string& role) {
  if (role.empty()) return role;
  std::string label = role;
  if (label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
  return label;
}

// The answer of a Chat Completions response: the first choice's message, or the choice itself
// when it holds no message object.
ModelAnswer chat_answer(const Json& body) {
  const FirstChoice first = first_choice(body, NonObjectChoice::refused);
  if (first.message == nullptr) return *first.choice;
  const Json& message = *first.message;
  ChatMessage answer;
  // The role is not used; a role that is not text must not lose the reply.
  const auto role = message.find("role");
  answer.role = role != message.end() && role->is_string() ? role->get<std::string>() : "assistant";
  // Null or missing content leaves the optional unset, which callers can tell apart from an empty
  // text.
  if (auto content = message.find("content"); content != message.end() && content->is_string())
    answer.content = content->get<std::string>();
  return answer;
}

}  // namespace

LlmHandle::LlmHandle(LlmBackend backend, std::string model, double temperature)
    : backend_(backend), model_(std::move(model)), temperature_(temperature) {
  if (backend_ == LlmBackend::openai)
    openai_ = std::make_unique<OpenAIClient>(openai_api_key_from_env(), openai_base_url_from_env(), RetryPolicy{}, CALL_REPLY);
  else
    ollama_ = std::make_unique<OllamaClient>();
}

// Defined here, where both client classes are complete; the header only forward-declares them, and
// unique_ptr needs the full type to delete.
LlmHandle::~LlmHandle() = default;

std::string join_for_completion(const std::vector<PromptMessage>& messages) {
  std::string prompt;
  for (const PromptMessage& message : messages) {
    // The separator goes in front of each message but the first. An empty prompt marks the first
    // reliably, because a message adds at least ": " even with no role and no content.
    if (!prompt.empty()) prompt += "\n\n";
    prompt += role_label(message.role) + ": " + message.content;
  }
  return prompt;
}

Json LlmHandle::openai_request(const std::vector<PromptMessage>& messages) const {
  Json request = Json::object();
  request["model"] = model_;
  request["messages"] = Json::array();
  for (const PromptMessage& message : messages)
    request["messages"].push_back(Json{{"role", message.role}, {"content", message.content}});
  request["temperature"] = temperature_;
  return request;
}

boost::asio::awaitable<ModelAnswer> LlmHandle::async_generate(std::vector<PromptMessage> messages, ModelCallSink* sink) const {
  if (backend_ == LlmBackend::ollama)
    co_return ModelAnswer(co_await ollama_->async_generate(model_, join_for_completion(messages), temperature_, sink));
  // The handle keeps no conversation state, so the request is built anew from the messages of this
  // call.
  OpenAIClient::Response response = co_await openai_->async_create_chat_completion(openai_request(messages), sink);
  co_return chat_answer(response.body);
}

boost::asio::awaitable<std::string> LlmHandle::async_generate_stream(std::vector<PromptMessage> messages,
                                                                    ReplyPieceHandler on_piece,
                                                                    ModelCallSink* sink) const {
  if (backend_ == LlmBackend::ollama)
    co_return co_await ollama_->async_generate_stream(model_, join_for_completion(messages), temperature_,
                                                      std::move(on_piece), sink);
  OpenAIClient::StreamedChat chat = co_await openai_->async_stream_chat_completion(openai_request(messages),
                                                                                 std::move(on_piece), sink);
  // Tests for presence, not length: a stream that brought an empty text returns "".
  if (!chat.content) throw std::runtime_error("Unexpected LLM output format: chat message without content");
  co_return std::move(*chat.content);
}

ModelAnswer LlmHandle::generate(const std::vector<PromptMessage>& messages) const {
  return blocking_wait(async_generate(messages));
}

}  // namespace npc
