#pragma once
// One chat turn past its envelope, shared by /chat and its streamed form: the steps, their
// order and their failures, with where the reply goes left to a ReplySink.
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "routes/envelope.hpp"
#include "text/json.hpp"

namespace npc {

// Where a chat turn's reply goes: collected whole for one answer, or sent piece by piece as
// the model writes it. Used by one turn from its request's pipeline loop, one call at a time.
class ReplySink {
 public:
  virtual ~ReplySink() = default;

  // True when the reply goes out piece by piece as it is written; the player's line is then
  // stored while the reply is written, instead of before it.
  virtual bool streams() const = 0;

  // The speech style the reply is to take (the NPCSpeechStyle mapping, {} when its answer did
  // not parse), given once the context is built and before the reply starts.
  virtual boost::asio::awaitable<void> style(const Json& speech_style) = 0;

  // The next piece of the reply; called only when streams().
  virtual boost::asio::awaitable<void> piece(std::string text) = 0;
};

// The step at which a turn failed, named as in its trace ("reply_model", "context",
// "save_line", "reply", "reply_metadata" or "save_reply"), and what it threw.
struct TurnFailure {
  const char* step;
  std::exception_ptr failure;
};

// What a turn came to: the reply when every step passed, else the failed step.
struct TurnOutcome {
  std::string reply;
  std::optional<TurnFailure> failed;
};

// Runs the chat turn of `envelope` on the caller's pipeline loop: resolves the response model, builds
// the message context, hands its speech style to `sink`, then writes the reply and, when the
// line is saved, stores the line (before the reply, or while a streamed reply is written),
// analyses the reply and stores it. A failed step ends the turn: what it stored stays, nothing
// after it runs. The turn's trace is kept either way; on success "NPC response: " and the reply
// are printed. Never throws a step's failure: it is in the outcome. Requires
// NPCChatRouter::setup.
boost::asio::awaitable<TurnOutcome> run_chat_turn(const Envelope& envelope, ReplySink& sink);

}  // namespace npc
