#include "routes/chat_turn.hpp"

#include <functional>
#include <memory>
#include <vector>

#include "log/console.hpp"
#include "routes/npc_chat.hpp"
#include "routes/pipeline/memories.hpp"
#include "routes/pipeline/message_context.hpp"
#include "routes/pipeline/reply.hpp"
#include "routes/pipeline/run_all.hpp"
#include "routes/turn_tracing.hpp"
#include "text/schemas.hpp"

namespace npc {

namespace {

using boost::asio::awaitable;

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

// The steps of the turn, writing the reply into `reply`; the failed step, or nothing.
awaitable<std::optional<TurnFailure>> run_steps(const Envelope& envelope, ReplySink& sink,
                                                const std::shared_ptr<TurnRecorder>& trace, std::string& reply) {
  const RequestBody& body = envelope.body;
  OpenAIEmbeddingFunction& embedder = NPCChatRouter::embedding_fn();

  std::shared_ptr<const LlmHandle> llm;
  Step resolve_model = [&]() -> awaitable<void> {
    TraceStep step(trace, "reply_model");
    llm = NPCChatRouter::get_response_llm(body.response_llm_source);
    step.done();
    co_return;
  };
  if (auto failure = co_await failure_of(std::move(resolve_model))) co_return TurnFailure{"reply_model", failure};

  MessageContext context;
  Step gather = [&]() -> awaitable<void> {
    context = co_await prepare_message_context(client(), *envelope.store, embedder, envelope.player_id,
                                               envelope.npc_id, body.system_reaction_prompt, body.scene_context,
                                               body.message, body.save, trace);
  };
  if (auto failure = co_await failure_of(std::move(gather))) co_return TurnFailure{"context", failure};
  co_await sink.style(context.intonation_metadata);

  Step store_line = [&]() -> awaitable<void> {
    TraceStep step(trace, "save_line");
    co_await save_memory(body.speaker, body.message, context.metadata, *envelope.store, embedder, &step);
    step.done();
  };
  Step write_reply = [&]() -> awaitable<void> {
    TraceStep step(trace, "reply");
    if (sink.streams()) {
      ReplyPieceHandler send_piece = [&sink](std::string piece) { return sink.piece(std::move(piece)); };
      reply = co_await generate_npc_reaction_stream(llm, context, body.message, send_piece, &step);
    } else {
      reply = co_await generate_npc_reaction(llm, context, body.message, &step);
    }
    step.done();
  };
  if (sink.streams()) {
    // The reply prompt does not read the player's stored line, so a streamed reply is written
    // while the line is embedded and stored. A client that went away does not stop either.
    std::vector<std::function<awaitable<std::exception_ptr>()>> steps;
    steps.push_back([&write_reply] { return failure_of(write_reply); });
    if (body.save) steps.push_back([&store_line] { return failure_of(store_line); });
    // Neither step throws, so run_all waits for both.
    const std::vector<std::exception_ptr> outcomes = co_await run_all<std::exception_ptr>(std::move(steps));
    if (body.save && outcomes[1]) co_return TurnFailure{"save_line", outcomes[1]};
    if (outcomes[0]) co_return TurnFailure{"reply", outcomes[0]};
  } else {
    // A collected reply follows the stored line: a line that could not be stored gets no reply.
    if (body.save) {
      if (auto failure = co_await failure_of(store_line)) co_return TurnFailure{"save_line", failure};
    }
    if (auto failure = co_await failure_of(write_reply)) co_return TurnFailure{"reply", failure};
  }

  if (body.save) {
    Json reply_metadata;
    Step analyse_reply = [&]() -> awaitable<void> {
      reply_metadata = co_await traced_analysis(client(), VectorMetadataSchema(), reply, trace, "reply_metadata");
    };
    if (auto failure = co_await failure_of(std::move(analyse_reply))) co_return TurnFailure{"reply_metadata", failure};
    Step store_reply = [&]() -> awaitable<void> {
      TraceStep step(trace, "save_reply");
      co_await save_memory(body.responder, reply, reply_metadata, *envelope.store, embedder, &step);
      step.done();
    };
    if (auto failure = co_await failure_of(std::move(store_reply))) co_return TurnFailure{"save_reply", failure};
  }
  co_return std::nullopt;
}

}  // namespace

awaitable<TurnOutcome> run_chat_turn(const Envelope& envelope, ReplySink& sink) {
  const std::shared_ptr<TurnRecorder> trace = start_trace("chat", envelope);
  TurnOutcome outcome;
  outcome.failed = co_await run_steps(envelope, sink, trace, outcome.reply);
  keep_trace(trace, outcome.failed ? outcome.failed->failure : nullptr);
  if (!outcome.failed) console_write("NPC response: " + outcome.reply + "\n");
  co_return outcome;
}

}  // namespace npc
