#include "routes/chat_stream.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.hpp"
#include "log/console.hpp"
#include "routes/envelope.hpp"
#include "routes/npc_chat.hpp"
#include "routes/pipeline/memories.hpp"
#include "routes/pipeline/message_context.hpp"
#include "routes/pipeline/reply.hpp"
#include "routes/pipeline/run_all.hpp"
#include "routes/pipeline/structured_extraction.hpp"
#include "routes/turn_tracing.hpp"
#include "text/schemas.hpp"
#include "threads/pipeline_threads.hpp"

namespace npc {

namespace {

using boost::asio::awaitable;

// One server-sent event. A reply's text that is not valid UTF-8 is sent with U+FFFD in place
// of the bad bytes rather than failing the turn.
std::string event(std::string_view name, const Json& data) {
  return "event: " + std::string(name) + "\ndata: " + data.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
}

using Step = std::function<awaitable<void>()>;

// Runs `step` and gives what it threw, or null. Callers pass a named Step: GCC 12 mishandles a
// coroutine's by-value parameter made by conversion from another type.
awaitable<std::exception_ptr> failure_of(Step step) {
  try {
    co_await step();
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

awaitable<void> send_piece_event(http::AnswerStream& answer, std::string piece) {
  Json data = Json::object();
  data["text"] = std::move(piece);
  co_await answer.send(event("piece", data));
}

// The turn past its envelope, on the request's strand. Returns the failed step's name and its
// failure, or nothing when both lines are stored (or the line is not saved) and the reply was
// sent whole.
struct Failed {
  const char* step;
  std::exception_ptr failure;
};

awaitable<std::optional<Failed>> run_turn(const Envelope& envelope, std::shared_ptr<const LlmHandle> llm,
                                          http::AnswerStream& answer, const std::shared_ptr<TurnRecorder>& trace) {
  const RequestBody& body = envelope.body;
  OpenAIEmbeddingFunction& embedder = NPCChatRouter::embedding_fn();
  MessageContext context;
  Step gather = [&]() -> awaitable<void> {
    context = co_await prepare_message_context(client(), *envelope.store, embedder, envelope.player_id,
                                               envelope.npc_id, body.system_reaction_prompt, body.scene_context,
                                               body.message, body.save, trace);
  };
  if (auto failure = co_await failure_of(std::move(gather))) co_return Failed{"context", failure};

  // The reply prompt does not read the player's stored line, so the line is embedded and
  // stored while the reply is written. A client that went away makes send() return false at
  // once: the turn goes on, and stores what it started.
  std::string reply;
  ReplyPieceHandler send_piece = [&answer](std::string piece) { return send_piece_event(answer, std::move(piece)); };
  Step write_reply = [&]() -> awaitable<void> {
    TraceStep step(trace, "reply");
    reply = co_await generate_npc_reaction_stream(llm, context, body.message, send_piece, &step);
    step.done();
  };
  Step store_line = [&]() -> awaitable<void> {
    TraceStep step(trace, "save_line");
    co_await save_memory(body.speaker, body.message, context.metadata, *envelope.store, embedder, &step);
    step.done();
  };
  std::vector<std::function<awaitable<std::exception_ptr>()>> steps;
  steps.push_back([&write_reply] { return failure_of(write_reply); });
  if (body.save) steps.push_back([&store_line] { return failure_of(store_line); });
  // Neither step throws, so run_all waits for both.
  const std::vector<std::exception_ptr> outcomes = co_await run_all<std::exception_ptr>(std::move(steps));
  if (body.save && outcomes[1]) co_return Failed{"save_line", outcomes[1]};
  if (outcomes[0]) co_return Failed{"reply", outcomes[0]};

  if (body.save) {
    Json reply_metadata;
    Step analyse_reply = [&]() -> awaitable<void> {
      reply_metadata = co_await traced_analysis(client(), VectorMetadataSchema(), reply, trace, "reply_metadata");
    };
    if (auto failure = co_await failure_of(std::move(analyse_reply))) co_return Failed{"reply_metadata", failure};
    Step store_reply = [&]() -> awaitable<void> {
      TraceStep step(trace, "save_reply");
      co_await save_memory(body.responder, reply, reply_metadata, *envelope.store, embedder, &step);
      step.done();
    };
    if (auto failure = co_await failure_of(std::move(store_reply))) co_return Failed{"save_reply", failure};
  }
  console_write("NPC response: " + reply + "\n");
  Json done = Json::object();
  done["response"] = reply;
  co_await answer.send(event("done", done));
  co_return std::nullopt;
}

awaitable<void> stream_turn(const http::RouteParams& params, const http::Request& request,
                            http::AnswerStream& answer) {
  std::optional<Envelope> envelope;
  std::optional<http::RawReply> refusal;
  try {
    envelope = co_await run_envelope(RouteKind::chat, params, request.body(), NPCChatRouter::vector_stores());
  } catch (const PairBeingErased& e) {
    refusal = erasure_refusal(e);
  }
  if (refusal) {
    co_await answer.refuse(std::move(*refusal));
    co_return;
  }
  std::shared_ptr<const LlmHandle> llm = NPCChatRouter::get_response_llm(envelope->body.response_llm_source);
  std::string event_stream = "text/event-stream";  // a named string: see failure_of
  co_await answer.open(std::move(event_stream));

  const std::shared_ptr<TurnRecorder> trace = start_trace("chat", *envelope);
  const std::optional<Failed> failed = co_await run_turn(*envelope, std::move(llm), answer, trace);
  keep_trace(trace, failed ? failed->failure : nullptr);
  if (!failed) co_return;
  const std::string step = failed->step;
  http::log_request_failure(request.method_string(), CHAT_STREAM_PATTERN, NPCChatRouter::router.failure_context(params),
                            step + ": " + failure_reason(failed->failure));
  Json error = Json::object();
  error["error"] = step + " failed";
  error["step"] = step;
  co_await answer.send(event("error", error));
}

}  // namespace

awaitable<void> chat_stream(const http::RouteParams& params, const http::Request& request,
                            http::AnswerStream& answer) {
  // The turn runs on the pipeline threads; the serving thread only writes what it sends.
  co_await run_on_pipeline_threads([&params, &request, &answer]() { return stream_turn(params, request, answer); });
}

}  // namespace npc
