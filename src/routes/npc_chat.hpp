#pragma once
// NPCChatRouter: the dialogue service's class-wide state, its route table and its handlers.
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "clients/models/llm_handle.hpp"
#include "clients/models/openai_client.hpp"
#include "clients/models/response_model_cache.hpp"
#include "clients/store/open_stores.hpp"
#include "clients/store/store_catalogue.hpp"
#include "clients/store/vector_store.hpp"
#include "http/route_table.hpp"
#include "text/json.hpp"
#include "traces/trace_keeper.hpp"

namespace npc {

// Room in the response-model cache.
inline constexpr std::size_t RESPONSE_MODEL_CACHE_SIZE = 16;

// The process-wide OpenAI client of the structured extractions, NPCChatRouter::_client; throws
// std::logic_error before NPCChatRouter::setup.
const OpenAIClient& client();

// The dialogue service. Never instantiated: it holds only class-wide state, made once by
// `setup` before serving and alive until the process ends (or the next setup). The route
// handlers run on the pipeline loops, each request on one (/save's, on Windows, on the worker
// pool), so requests run in parallel; the registry and the cache are safe to use from any thread.
class NPCChatRouter {
 public:
  NPCChatRouter() = delete;

  // Makes the class-wide state in order (route table, the extractions' `client`, embedding
  // client, the registry of stores over `catalogue` within `limits`, response-model cache, the
  // keeper of turn traces under `trace_limits`) and enters the routes prompt, chat and save.
  // The stores and traces of an earlier setup go. A request for a pair under erasure is
  // answered 503 with {"error": reason}, having read and written nothing.
  static void setup(std::unique_ptr<OpenAIClient> client, std::unique_ptr<StoreCatalogue> catalogue,
                    OpenStores::Limits limits = {}, TraceLimits trace_limits = {});

  static http::RouteTable router;

  // The class-wide objects that other modules use, each made by `setup` (call none before it).
  // The one embedding client, shared by every store and the inspector's search.
  static OpenAIEmbeddingFunction& embedding_fn();
  // The registry of open stores and the catalogue of pairs under it.
  static OpenStores& vector_stores();
  // The traces of the last prompt and chat turns of each pair.
  static TraceKeeper& traces();

  // Refuses a source that is not an LlmSource name with "Unsupported LLM source: <name>".
  static void get_interpreter_llm(const Json& source);

  // The cached handle of a response source; same failure as get_interpreter_llm.
  static std::shared_ptr<const LlmHandle> get_response_llm(const Json& source);

  // A lease of the pair's store, opened when it is not open (blocking). Lookup-or-create is
  // indivisible; a failed open registers nothing and throws.
  static StoreLease get_vector_store(const std::string& memory_key);

  // The route handlers.
  static boost::asio::awaitable<Json> prompt(const http::RouteParams& params, const http::Request& request);
  static boost::asio::awaitable<Json> chat(const http::RouteParams& params, const http::Request& request);
  static boost::asio::awaitable<Json> save(const http::RouteParams& params, const http::Request& request);

 private:
  friend const OpenAIClient& client();

  static std::unique_ptr<OpenAIClient> _client;
  static std::unique_ptr<OpenAIEmbeddingFunction> _embedding_fn;
  static std::unique_ptr<OpenStores> _vector_stores;
  static std::unique_ptr<ResponseModelCache> _response_llms;
  static std::unique_ptr<TraceKeeper> _traces;
};

}  // namespace npc
