#pragma once
// The response models that write an NPC's reply: catalogue, handles, their cache, generation.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "text/json.hpp"
#include "text/prompts.hpp"
#include "routes/pipeline/message_context.hpp"

namespace npc {

class OllamaClient;

enum class LlmBackend { ollama, openai };

// The chat message an OpenAI chat model answers with.
struct ChatMessage {
  std::string role;
  std::optional<std::string> content;  // absent when the API gave null
};

// What a backend gives back: a chat message, plain text, or any other JSON value.
using ModelAnswer = std::variant<ChatMessage, std::string, Json>;

// One configured response model. Immutable after construction and shared by every request that
// names its source: safe to use from several threads at once.
class LlmHandle {
 public:
  // Throws std::runtime_error when the OpenAI backend finds OPENAI_API_KEY unset or empty.
  LlmHandle(LlmBackend backend, std::string model, double temperature);
  ~LlmHandle();

  LlmBackend backend() const { return backend_; }
  const std::string& model() const { return model_; }
  double temperature() const { return temperature_; }

  // Sends `messages` (system first, then user) to the backend; the caller waits on its own
  // executor while the backend answers.
  // OpenAI: Chat Completions with the key from OPENAI_API_KEY, answering a ChatMessage.
  // Ollama: one prompt text with each message marked by its role, answering plain text.
  // Throws the backend's failure. The handle must outlive the call.
  boost::asio::awaitable<ModelAnswer> async_generate(std::vector<PromptMessage> messages) const;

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

// The Ollama prompt text for `messages`: each message as "<Role>: <content>", joined by a blank line.
std::string join_for_completion(const std::vector<PromptMessage>& messages);

// A least-recently-used cache of handles by source name. Thread-safe: lookup-or-create is
// serialized, so one name never gets two handles.
class ResponseModelCache {
 public:
  explicit ResponseModelCache(std::size_t capacity) : capacity_(capacity) {}

  // Returns the handle for `source`, building it from the catalogue on first use. Throws
  // std::invalid_argument "Unsupported LLM source: <source>" for a name outside the catalogue;
  // the cache is unchanged then.
  std::shared_ptr<const LlmHandle> get(const std::string& source);
  std::size_t size() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<std::pair<std::string, std::shared_ptr<const LlmHandle>>> entries_;  // most recent first
  std::unordered_map<std::string, decltype(entries_)::iterator> index_;
};

// One row of the response-model catalogue.
struct CatalogueRow {
  const char* source;
  LlmBackend backend;
  const char* model;
  double temperature;
};

// The catalogue row for `source`, compared with mistral, llama and openai in that order by
// exact, case-sensitive equality; nullptr when none matches.
const CatalogueRow* find_catalogue_row(const std::string& source);

// Renders `reaction_prompt` from `context` and `message`, has `llm` answer while the caller
// waits without holding the serving thread, and returns extract_response of the answer. Throws the backend's failure or the format failure.
boost::asio::awaitable<std::string> generate_npc_reaction(std::shared_ptr<const LlmHandle> llm,
                                                          const MessageContext& context, const std::string& message);

// The seven values of `reaction_prompt` for a context and the line to answer.
Json reaction_values(const MessageContext& context, const std::string& message);

// The reply text of an answer: a chat message's content, a mapping's "content", or plain text.
// Throws std::runtime_error "Unexpected LLM output format: <kind>" for any other form.
std::string extract_response(const ModelAnswer& result);

}  // namespace npc
