#include "routes/npc_chat.hpp"

#include <stdexcept>

#include "clients/models/model_catalogue.hpp"
#include "log/log.hpp"
#include "routes/chat_stream.hpp"
#include "routes/chat_turn.hpp"
#include "routes/envelope.hpp"
#include "routes/pipeline/memories.hpp"
#include "routes/pipeline/message_context.hpp"
#include "routes/pipeline/reply.hpp"
#include "routes/pipeline/structured_extraction.hpp"
#include "routes/turn_tracing.hpp"
#include "text/json_text.hpp"
#include "text/prompts.hpp"
#include "text/schemas.hpp"
#include "threads/pipeline_threads.hpp"
#include "threads/worker_pool.hpp"

namespace npc {

namespace {

boost::asio::awaitable<MessageContext> context_for(const Envelope& envelope, std::shared_ptr<TurnRecorder> trace) {
  const RequestBody& body = envelope.body;
  return prepare_message_context(client(), *envelope.store, NPCChatRouter::embedding_fn(), envelope.player_id, envelope.npc_id,
                                 body.system_reaction_prompt, body.scene_context, body.message, body.save,
                                 std::move(trace));
}

// A dialogue route answered away from the serving thread, on the group that `run_elsewhere`
// hands the handler to: the handler runs there, envelope and all, and its answer is serialised
// there too, so that the serving thread only reads the request and writes the answer. A failure
// reaches the server as a thrown exception, as from any handler.
template <class RunElsewhere>
http::RawHandler answered_elsewhere(http::Handler handler, RunElsewhere run_elsewhere) {
  return [handler = std::move(handler), run_elsewhere](
             const http::RouteParams& params, const http::Request& request) -> boost::asio::awaitable<http::RawReply> {
    auto answer = [&handler, &params, &request]() -> boost::asio::awaitable<http::RawReply> {
      try {
        const Json body = co_await handler(params, request);
        co_return http::RawReply{.status = 200, .content_type = "application/json", .body = write_json(body)};
      } catch (const PairBeingErased& e) {
        co_return erasure_refusal(e);
      }
    };
    co_return co_await run_elsewhere(std::move(answer));
  };
}

// The dialogue routes run on a pipeline loop, which sends and receives their model calls itself;
// what blocks (a store's open, a durable commit) goes to the worker pool and back.
http::RawHandler on_pipeline_threads(http::Handler handler) {
  return answered_elsewhere(std::move(handler), [](auto task) { return run_on_pipeline_threads(std::move(task)); });
}

// /save computes little beyond its envelope and answer. Where the shared drivers carry every
// model call (Windows), it runs on the worker pool, where its open and its commit happen in
// place, so that each of its calls crosses only once there and back.
http::RawHandler on_save_threads(http::Handler handler) {
#ifdef _WIN32
  return answered_elsewhere(std::move(handler), [](auto task) { return run_request_on_pool(std::move(task)); });
#else
  return on_pipeline_threads(std::move(handler));
#endif
}

// /chat's reply sink: the reply is collected whole for the one answer, and nothing goes out
// before it.
class WholeReply final : public ReplySink {
 public:
  bool streams() const override { return false; }
  boost::asio::awaitable<void> style(const Json&) override { co_return; }
  boost::asio::awaitable<void> piece(std::string) override { co_return; }
};

// The pair key of a route of one pair, for the log lines; nothing for other routes.
std::string quoted_pair(const PairIds& pair) {
  return "player \"" + pair.player_id + "\" and NPC \"" + pair.npc_id + "\"";
}

// Two pairs whose joined ids agree share one store and its memories: said once, when the second
// starts using it, since nothing else shows it.
void warn_of_shared_store(const std::string& memory_key, const PairIds& newcomer, const std::vector<PairIds>& others) {
  std::string holders;
  for (const PairIds& other : others) holders += (holders.empty() ? "" : ", ") + quoted_pair(other);
  logger()->warn("pair key \"{}\" is shared: {} now use the store of {}, since their joined ids agree, and "
                 "recall each other's memories; ids without \"_\" keep pairs apart",
                 memory_key, quoted_pair(newcomer), holders);
}

std::string describe_pair(const http::RouteParams& params) {
  const auto& items = params.items();
  if (items.size() != 2 || items[0].first != "player_id" || items[1].first != "npc_id") return {};
  return "pair key \"" + items[0].second + "_" + items[1].second + "\"";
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
std::unique_ptr<OpenStores> NPCChatRouter::_vector_stores;
std::unique_ptr<ResponseModelCache> NPCChatRouter::_response_llms;
std::unique_ptr<TraceKeeper> NPCChatRouter::_traces;

void NPCChatRouter::setup(std::unique_ptr<OpenAIClient> client, std::unique_ptr<StoreCatalogue> catalogue,
                          OpenStores::Limits limits, TraceLimits trace_limits) {
  router = http::RouteTable();
  _client = std::move(client);
  _embedding_fn = std::make_unique<OpenAIEmbeddingFunction>();
  _vector_stores = std::make_unique<OpenStores>(std::move(catalogue), limits);
  _vector_stores->on_shared_store(warn_of_shared_store);
  _response_llms = std::make_unique<ResponseModelCache>(RESPONSE_MODEL_CACHE_SIZE);
  _traces = std::make_unique<TraceKeeper>(trace_limits);
  namespace bhttp = boost::beast::http;
  router.add_raw(bhttp::verb::post, "/prompt/{player_id}/{npc_id}", on_pipeline_threads(&NPCChatRouter::prompt));
  router.add_raw(bhttp::verb::post, "/chat/{player_id}/{npc_id}", on_pipeline_threads(&NPCChatRouter::chat));
  router.add_raw(bhttp::verb::post, "/save/{player_id}/{npc_id}", on_save_threads(&NPCChatRouter::save));
  router.add_stream(bhttp::verb::post, CHAT_STREAM_PATTERN, chat_stream);
  router.set_failure_context(describe_pair);
}

void NPCChatRouter::get_interpreter_llm(const Json& source) { check_llm_source(source); }

std::shared_ptr<const LlmHandle> NPCChatRouter::get_response_llm(const Json& source) {
  if (!source.is_string()) throw EnvelopeError(unsupported_source_message(source));
  return _response_llms->get(source.get<std::string>());
}

StoreLease NPCChatRouter::get_vector_store(const std::string& memory_key) { return _vector_stores->acquire(memory_key); }

OpenAIEmbeddingFunction& NPCChatRouter::embedding_fn() { return *_embedding_fn; }

OpenStores& NPCChatRouter::vector_stores() { return *_vector_stores; }

TraceKeeper& NPCChatRouter::traces() { return *_traces; }

// GCC 12, once it inlines Asio's coroutine-frame operator new into these handlers, takes the
// frame's release for a mismatched deallocation and warns; Asio's frame operators new and
// delete are a matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Json> NPCChatRouter::prompt(const http::RouteParams& params, const http::Request& request) {
  const Envelope envelope = co_await run_envelope(RouteKind::prompt, params, request.body(), *_vector_stores);
  const RequestBody& body = envelope.body;
  const std::shared_ptr<TurnRecorder> trace = start_trace("prompt", envelope);
  std::exception_ptr failure;
  Json response = Json::object();
  try {
    MessageContext context = co_await context_for(envelope, trace);
    if (body.save) {
      TraceStep step(trace, "save_line");
      co_await save_memory(body.speaker, body.message, context.metadata, *envelope.store, *_embedding_fn, &step);
      step.done();
    }
    // The context carries the request's values unchanged, so this is the prompt a chat turn sends.
    const std::vector<PromptMessage> prompt = render(reaction_prompt(), reaction_values(context, body.message));
    if (trace) trace->reply_prompt(prompt);
    response["reaction_prompt"] = to_json(prompt);
    response["context"] = to_json(context);
  } catch (...) {
    failure = std::current_exception();
  }
  keep_trace(trace, failure);
  if (failure) std::rethrow_exception(failure);
  co_return response;
}

boost::asio::awaitable<Json> NPCChatRouter::chat(const http::RouteParams& params, const http::Request& request) {
  const Envelope envelope = co_await run_envelope(RouteKind::chat, params, request.body(), *_vector_stores);
  WholeReply sink;
  TurnOutcome outcome = co_await run_chat_turn(envelope, sink);
  if (outcome.failed) std::rethrow_exception(outcome.failed->failure);
  co_return Json{{"response", std::move(outcome.reply)}};
}

boost::asio::awaitable<Json> NPCChatRouter::save(const http::RouteParams& params, const http::Request& request) {
  const Envelope envelope = co_await run_envelope(RouteKind::save, params, request.body(), *_vector_stores);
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

#pragma GCC diagnostic pop

}  // namespace npc
