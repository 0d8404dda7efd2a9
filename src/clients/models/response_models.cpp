/*
 * Turns role-tagged messages into reply text through one of two model backends. A handle settles
 * its backend at construction; generation then sends either one flattened prompt to Ollama or a
 * messages array to OpenAI, and both results travel as a ModelAnswer that extract_response reduces
 * to a string. The cache builds handles from catalogue rows and shares them under a mutex, while
 * generate_npc_reaction runs the path from message context to text.
 */
#include "clients/models/response_models.hpp"

#include <array>
#include <stdexcept>

#include "clients/models/chat_completion.hpp"
#include "clients/models/ollama_client.hpp"
#include "clients/models/openai_client.hpp"
#include "threads/blocking_wait.hpp"

namespace npc {

namespace {

constexpr std::array<CatalogueRow, 3> CATALOGUE = {{
    {"mistral", LlmBackend::ollama, "dolphin-mixtral", 0.7},
    {"llama", LlmBackend::ollama, "llama3", 0.7},
    {"openai", LlmBackend::openai, "gpt-4o", 0.7},
}};

// Raises only an ASCII a-z first letter, whatever the locale: "user" becomes "User".
std::string role_label(const std::string& role) {
  if (role.empty()) return role;
  std::string label = role;
  if (label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
  return label;
}

}  // namespace

// The match is exact, case included. The returned pointer refers to a static array, so it stays
// valid for the whole run.
const CatalogueRow* find_catalogue_row(const std::string& source) {
  for (const CatalogueRow& row : CATALOGUE)
    if (source == row.source) return &row;
  return nullptr;
}

LlmHandle::LlmHandle(LlmBackend backend, std::string model, double temperature)
    : backend_(backend), model_(std::move(model)), temperature_(temperature) {
  // Only the chosen backend's client is created, so a missing OPENAI_API_KEY makes construction
  // throw for openai rows alone.
  if (backend_ == LlmBackend::openai)
    openai_ = std::make_unique<OpenAIClient>(openai_api_key_from_env());
  else
    ollama_ = std::make_unique<OllamaClient>();
}

// Defaulted here, where the included headers make both client types complete, as deleting them
// through unique_ptr requires.
LlmHandle::~LlmHandle() = default;

// A system message "Be brief" and a user message "Hi" give "System: Be brief", a blank line, then
// "User: Hi"; no messages give an empty string.
std::string join_for_completion(const std::vector<PromptMessage>& messages) {
  std::string prompt;
  for (const PromptMessage& message : messages) {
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

namespace {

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
  // Missing or null content leaves the field unset, which extract_response later reports as an
  // error.
  if (auto content = message.find("content"); content != message.end() && content->is_string())
    answer.content = content->get<std::string>();
  return answer;
}

}  // namespace

// The messages are taken by value so that the coroutine owns them across suspension; the handle
// itself must outlive the call.
boost::asio::awaitable<ModelAnswer> LlmHandle::async_generate(std::vector<PromptMessage> messages) const {
  if (backend_ == LlmBackend::ollama)
    co_return ModelAnswer(co_await ollama_->async_generate(model_, join_for_completion(messages), temperature_));
  OpenAIClient::Response response = co_await openai_->async_create_chat_completion(openai_request(messages));
  co_return chat_answer(response.body);
}

ModelAnswer LlmHandle::generate(const std::vector<PromptMessage>& messages) const {
  return blocking_wait(async_generate(messages));
}

std::shared_ptr<const LlmHandle> ResponseModelCache::get(const std::string& source) {
  std::lock_guard lock(mutex_);
  if (auto found = index_.find(source); found != index_.end()) {
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->second;
  }
  const CatalogueRow* row = find_catalogue_row(source);
  if (row == nullptr) throw std::invalid_argument("Unsupported LLM source: " + source);
  auto handle = std::make_shared<const LlmHandle>(row->backend, row->model, row->temperature);
  if (entries_.size() >= capacity_) {
    // The index entry goes first because its key is read from the node about to be popped. With
    // capacity 2 and order b, a, asking for c drops a and leaves c, b.
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
  entries_.emplace_front(source, handle);
  index_[source] = entries_.begin();
  return handle;
}

std::size_t ResponseModelCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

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

// Holding the shared_ptr by value keeps the handle alive even if the cache evicts it meanwhile.
// The two references are read when the coroutine starts running, so their targets must live until
// then.
boost::asio::awaitable<std::string> generate_npc_reaction(std::shared_ptr<const LlmHandle> llm,
                                                          const MessageContext& context, const std::string& message) {
  std::vector<PromptMessage> prompt = render(reaction_prompt(), reaction_values(context, message));
  ModelAnswer answer = co_await llm->async_generate(std::move(prompt));
  co_return extract_response(answer);
}

std::string extract_response(const ModelAnswer& result) {
  if (const auto* message = std::get_if<ChatMessage>(&result)) {
    // Empty text counts as an answer; only absent content throws.
    if (message->content) return *message->content;
    throw std::runtime_error("Unexpected LLM output format: chat message without content");
  }
  if (const auto* text = std::get_if<std::string>(&result)) return *text;
  const Json& value = std::get<Json>(result);
  if (value.is_object()) {
    // Content that is not a string is returned as its JSON text, so {"content": 5} yields "5" and
    // a null yields "null".
    if (auto content = value.find("content"); content != value.end())
      return content->is_string() ? content->get<std::string>() : content->dump();
  }
  if (value.is_string()) return value.get<std::string>();
  throw std::runtime_error(std::string("Unexpected LLM output format: ") + value.type_name());
}

}  // namespace npc
