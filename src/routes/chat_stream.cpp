#include "routes/chat_stream.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "http/server.hpp"
#include "routes/chat_turn.hpp"
#include "routes/envelope.hpp"
#include "routes/npc_chat.hpp"
#include "routes/turn_tracing.hpp"
#include "threads/pipeline_threads.hpp"

namespace npc {

namespace {

using boost::asio::awaitable;

// One server-sent event. A reply's text that is not valid UTF-8 is sent with U+FFFD in place
// of the bad bytes rather than failing the turn.
std::string event(std::string_view name, const Json& data) {
  return "event: " + std::string(name) + "\ndata: " + data.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
}

// The streamed route's reply sink: the speech style goes out first as a `style` event, then
// each piece of the reply as a `piece` event as the model writes it. A client that went away
// makes every send return at once: the turn goes on.
class ReplyEvents final : public ReplySink {
 public:
  explicit ReplyEvents(http::AnswerStream& answer) : answer_(answer) {}

  bool streams() const override { return true; }

  awaitable<void> style(const Json& speech_style) override { co_await answer_.send(event("style", speech_style)); }

  awaitable<void> piece(std::string text) override {
    Json data = Json::object();
    data["text"] = std::move(text);
    co_await answer_.send(event("piece", data));
  }

 private:
  http::AnswerStream& answer_;
};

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
  // A named string: GCC 12 mishandles a coroutine's by-value parameter made by conversion.
  std::string event_stream = "text/event-stream";
  co_await answer.open(std::move(event_stream));
  // A stream the service's stop cuts off ends with the stop as its error, never looking done.
  Json stopping = Json::object();
  stopping["error"] = "the service is stopping";
  stopping["step"] = "shutdown";
  answer.end_cut_off_with(event("error", stopping));

  ReplyEvents sink(answer);
  const TurnOutcome outcome = co_await run_chat_turn(*envelope, sink);
  if (!outcome.failed) {
    Json done = Json::object();
    done["response"] = outcome.reply;
    co_await answer.send(event("done", done));
    co_return;
  }
  const std::string step = outcome.failed->step;
  http::log_request_failure(request.method_string(), CHAT_STREAM_PATTERN, NPCChatRouter::router.failure_context(params),
                            step + ": " + failure_reason(outcome.failed->failure));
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
