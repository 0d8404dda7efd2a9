/*
 * Opens a recorder for a dialogue turn and files its finished trace with the router's shared
 * keeper. A null recorder means tracing is off, and keep_trace accepts it, so callers need no
 * check.
 */
#include "routes/turn_tracing.hpp"

#include "routes/npc_chat.hpp"

namespace npc {

std::shared_ptr<TurnRecorder> start_trace(const char* route, const Envelope& envelope) {
  TraceKeeper& traces = NPCChatRouter::traces();
  if (!traces.enabled()) return nullptr;
  const RequestBody& body = envelope.body;
  TracedRequest request{body.speaker, body.message, body.responder, body.interpreter_llm_source,
                        body.response_llm_source, body.save};
  return std::make_shared<TurnRecorder>(traces.next_id(), route, envelope.player_id, envelope.npc_id,
                                        std::move(request));
}

void keep_trace(const std::shared_ptr<TurnRecorder>& trace, std::exception_ptr failure) {
  if (!trace) return;
  // `failure` is tested first because rethrowing a null exception_ptr is undefined; a turn without
  // one finishes with an empty reason.
  NPCChatRouter::traces().keep(trace->finish(failure ? failure_reason(failure) : std::string()));
}

std::string failure_reason(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace npc
