#include "routes/npc_chat.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "clients/models/model_catalogue.hpp"
#include "log/console.hpp"
#include "log/log.hpp"
#include "threads/pipeline_threads.hpp"
#include "text/prompts.hpp"
#include "routes/envelope.hpp"
#include "routes/pipeline/memories.hpp"
#include "routes/pipeline/message_context.hpp"
#include "routes/pipeline/reply.hpp"
#include "routes/pipeline/structured_extraction.hpp"
#include "text/schemas.hpp"

namespace npc {

namespace {

// What the envelope hands to an operation once its steps have passed.
struct Envelope {
  RequestBody body;
  std::string player_id;
  std::string npc_id;
  std::string memory_key;
  VectorStore* store = nullptr;
};

// Steps of the envelope after the body is read: the key, the pair directory, the store and,
// for prompt and chat, the two source tests. Runs without waiting.
Envelope run_envelope(RouteKind route, const http::RouteParams& params, const http::Request& request) {
  Envelope envelope;
  envelope.body = read_request_body(route, request.body());
  envelope.player_id = params.at("player_id");
  envelope.npc_id = params.at("npc_id");
  if (route == RouteKind::chat) console_write("Received message: " + envelope.body.message + "\n");
  envelope.memory_key = make_memory_key(envelope.player_id, envelope.npc_id);
  std::filesystem::create_directories(VECTOR_STORE_DIR / envelope.memory_key);
  envelope.store = &NPCChatRouter::get_vector_store(envelope.memory_key);
  if (route != RouteKind::save) {
    NPCChatRouter::get_interpreter_llm(envelope.body.interpreter_llm_source);
    NPCChatRouter::get_interpreter_llm(envelope.body.response_llm_source);
  }
  return envelope;
}

boost::asio::awaitable<MessageContext> context_for(const Envelope& envelope) {
  const RequestBody& body = envelope.body;
  return prepare_message_context(client(), *envelope.store, *NPCChatRouter::_embedding_fn, envelope.player_id, envelope.npc_id,
                                 body.system_reaction_prompt, body.scene_context, body.message, body.save);
}

// A dialogue route answered on the pipeline threads: the handler runs there, envelope and all,
// and its answer is serialised there too, so that the serving thread only reads the request and
// writes the answer. A failure reaches the server as a thrown exception, as from any handler.
http::RawHandler on_pipeline_threads(http::Handler handler) {
  return [handler = std::move(handler)](const http::RouteParams& params,
                                        const http::Request& request) -> boost::asio::awaitable<http::RawReply> {
    auto answer = [&handler, &params, &request]() -> boost::asio::awaitable<http::RawReply> {
      const Json body = co_await handler(params, request);
      co_return http::RawReply{.status = 200, .content_type = "application/json", .body = body.dump()};
    };
    co_return co_await run_on_pipeline_threads(std::move(answer));
  };
}

std::string describe_pair(const http::RouteParams& params) {
  std::string key;
  for (const auto& [name, value] : params.items()) key += (key.empty() ? "" : "_") + value;
  return "pair key \"" + key + "\"";
}

}  // namespace

const OpenAIClient& client() {
  const std::unique_ptr<OpenAIClient>& process_client = NPCChatRouter::_client;
  if (!process_client) throw std::logic_error("the OpenAI client is not set up");
  return *process_client;
}

http::RouteTable NPCChatRouter::router;
std::unique_ptr<OpenAIClient> NPCChatRouter::_client;
std::unique_ptr<OpenAIEmbeddingFunction> NPCChatRouter::_embedding_fn;
std::mutex NPCChatRouter::_registry_mutex;
std::map<std::string, std::unique_ptr<VectorStore>> NPCChatRouter::_vector_stores;
std::map<std::string, std::shared_ptr<std::mutex>> NPCChatRouter::_opening_locks;
std::unique_ptr<ResponseModelCache> NPCChatRouter::_response_llms;

void NPCChatRouter::setup(std::unique_ptr<OpenAIClient> client) {
  router = http::RouteTable();
  _client = std::move(client);
  _embedding_fn = std::make_unique<OpenAIEmbeddingFunction>();
  {
    std::lock_guard lock(_registry_mutex);
    _vector_stores.clear();
    _opening_locks.clear();
  }
  _response_llms = std::make_unique<ResponseModelCache>(RESPONSE_MODEL_CACHE_SIZE);
  namespace bhttp = boost::beast::http;
  router.add_raw(bhttp::verb::post, "/prompt/{player_id}/{npc_id}", on_pipeline_threads(&NPCChatRouter::prompt));
  router.add_raw(bhttp::verb::post, "/chat/{player_id}/{npc_id}", on_pipeline_threads(&NPCChatRouter::chat));
  router.add_raw(bhttp::verb::post, "/save/{player_id}/{npc_id}", on_pipeline_threads(&NPCChatRouter::save));
  router.set_failure_context(describe_pair);
}

void NPCChatRouter::get_interpreter_llm(const Json& source) {
  if (!is_llm_source(source)) throw EnvelopeError(unsupported_source_message(source));
}

std::shared_ptr<const LlmHandle> NPCChatRouter::get_response_llm(const Json& source) {
  if (!source.is_string()) throw EnvelopeError(unsupported_source_message(source));
  return _response_llms->get(source.get<std::string>());
}

VectorStore& NPCChatRouter::get_vector_store(const std::string& memory_key) {
  std::shared_ptr<std::mutex> opening;
  {
    std::lock_guard lock(_registry_mutex);
    if (auto found = _vector_stores.find(memory_key); found != _vector_stores.end()) return *found->second;
    auto& slot = _opening_locks[memory_key];
    if (!slot) slot = std::make_shared<std::mutex>();
    opening = slot;
  }
  // One opener per key; the others for the key wait here and then find the store registered.
  std::lock_guard open_lock(*opening);
  {
    std::lock_guard lock(_registry_mutex);
    if (auto found = _vector_stores.find(memory_key); found != _vector_stores.end()) return *found->second;
  }
  const std::filesystem::path directory = VECTOR_STORE_DIR / memory_key;
  std::filesystem::create_directories(directory);
  auto store = VectorStore::open(directory, memory_key, *_embedding_fn);
  VectorStore& opened = *store;
  std::lock_guard lock(_registry_mutex);
  _vector_stores.emplace(memory_key, std::move(store));
  // Later requests find the store first; waiters still hold the lock they share.
  _opening_locks.erase(memory_key);
  return opened;
}

std::size_t NPCChatRouter::open_store_count() {
  std::lock_guard lock(_registry_mutex);
  return _vector_stores.size();
}

boost::asio::awaitable<Json> NPCChatRouter::prompt(const http::RouteParams& params, const http::Request& request) {
  const Envelope envelope = run_envelope(RouteKind::prompt, params, request);
  const RequestBody& body = envelope.body;
  MessageContext context = co_await context_for(envelope);
  if (body.save) co_await save_memory(body.speaker, body.message, context.metadata, *envelope.store, *_embedding_fn);

  // The context carries the request's values unchanged, so this is the prompt a chat turn sends.
  Json response = Json::object();
  response["reaction_prompt"] = to_json(render(reaction_prompt(), reaction_values(context, body.message)));
  response["context"] = to_json(context);
  co_return response;
}

boost::asio::awaitable<Json> NPCChatRouter::chat(const http::RouteParams& params, const http::Request& request) {
  const Envelope envelope = run_envelope(RouteKind::chat, params, request);
  const RequestBody& body = envelope.body;
  std::shared_ptr<const LlmHandle> llm = get_response_llm(body.response_llm_source);
  MessageContext context = co_await context_for(envelope);
  if (body.save) co_await save_memory(body.speaker, body.message, context.metadata, *envelope.store, *_embedding_fn);

  std::string npc_response = co_await generate_npc_reaction(llm, context, body.message);
  if (body.save) {
    Json reply_metadata = co_await generate_json(client(), VectorMetadataSchema(), npc_response);
    co_await save_memory(body.responder, npc_response, reply_metadata, *envelope.store, *_embedding_fn);
  }
  console_write("NPC response: " + npc_response + "\n");
  co_return Json{{"response", npc_response}};
}

boost::asio::awaitable<Json> NPCChatRouter::save(const http::RouteParams& params, const http::Request& request) {
  const Envelope envelope = run_envelope(RouteKind::save, params, request);
  const RequestBody& body = envelope.body;
  Json metadata = co_await generate_json(client(), VectorMetadataSchema(), body.message);
  MemoryDoc doc = co_await save_memory(body.speaker, body.message, metadata, *envelope.store, *_embedding_fn);

  Json response = Json::object();
  response["status"] = "success";
  response["message"] = "Memory saved successfully.";
  response["metadata"] = std::move(metadata);
  response["doc"] = to_json(doc);
  co_return response;
}

}  // namespace npc
