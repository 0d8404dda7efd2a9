#pragma once
// LlmHandle: one configured response model, and what it answers with.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "clients/models/call_metrics.hpp"
#include "clients/models/model_catalogue.hpp"
#include "clients/models/streamed_answer.hpp"
#include "text/json.hpp"
#include "text/prompts.hpp"

namespace npc {

class OllamaClient;
class OpenAIClient;

// The chat message an OpenAI chat model answers with.
struct ChatMessage {
  std::string role;
  std::optional<std::string> content;  // absent when the API gave null
};

// What a backend gives back: a chat message, plain text, or any other JSON value.
using ModelAnswer = std::variant<ChatMessage, std::string, Json>;

// One configured response model: a backend, a model name and a temperature. Immutable after
// construction and shared by every request that names its source: safe to use from several
// threads at once.
class LlmHandle {
 public:
  // Makes the backend's client: for OpenAI with the key in OPENAI_API_KEY and the API root in
  // OPENAI_BASE_URL, for Ollama with the server in OLLAMA_HOST. Throws std::runtime_error when
  // the OpenAI backend finds OPENAI_API_KEY unset or empty.
  LlmHandle(LlmBackend backend, std::string model, double temperature);
  ~LlmHandle();

  LlmBackend backend() const { return backend_; }
  const std::string& model() const { return model_; }
  double temperature() const { return temperature_; }

  // Sends `messages` (system first, then user) to the backend and completes on the awaiting
  // coroutine's executor with its answer; the caller's thread is free meanwhile.
  // OpenAI: Chat Completions, answering the first choice's message as a ChatMessage (its
  // content absent unless it is text), or the choice itself when it holds no message object.
  // Ollama: one prompt text (join_for_completion), answering plain text.
  // Throws the backend's failure, and std::runtime_error "OpenAI response has no choices" when
  // an OpenAI answer has no object as its first choice. The handle must outlive the call. A
  // `sink` receives the call's record when it ends.
  boost::asio::awaitable<ModelAnswer> async_generate(std::vector<PromptMessage> messages,
                                                     ModelCallSink* sink = nullptr) const;

  // As async_generate with the reply streamed: hands each piece of the reply's text to
  // `on_piece` as the backend generates it (OpenAIClient::async_stream_chat_completion,
  // OllamaClient::async_generate_stream), and completes with the whole text. Runs on a strand
  // (see consume_streamed). Throws the backend's failure, and std::runtime_error
  // "Unexpected LLM output format: chat message without content" when an OpenAI stream brought
  // no text. The handle must outlive the call. A `sink` receives the call's record when it ends.
  boost::asio::awaitable<std::string> async_generate_stream(std::vector<PromptMessage> messages,
                                                            ReplyPieceHandler on_piece,
                                                            ModelCallSink* sink = nullptr) const;

  // As async_generate, blocking the calling thread until the backend answers.
  ModelAnswer generate(const std::vector<PromptMessage>& messages) const;

 private:
  // The Chat Completions request of the OpenAI backend for `messages`.
  Json openai_request(const std::vector<PromptMessage>& messages) const;

  LlmBackend backend_;
  std::string model_;
  double temperature_;
  std::unique_ptr<OpenAIClient> openai_;
  std::unique_ptr<OllamaClient> ollama_;
};

// Returns the Ollama prompt text for `messages`: each message as "<Role>: <content>", the role's
// first letter capitalised, joined by a blank line.
std::string join_for_completion(const std::vector<PromptMessage>& messages);

}  // namespace npc
