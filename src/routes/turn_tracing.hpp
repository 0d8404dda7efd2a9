#pragma once
// The dialogue routes' turn traces: a recorder for each turn that passed its envelope, kept in
// NPCChatRouter::traces() once the turn ends.
#include <exception>
#include <memory>
#include <string>

#include "routes/envelope.hpp"
#include "traces/turn_recorder.hpp"

namespace npc {

// The recorder of a turn of `route` ("prompt" or "chat") that passed `envelope`; null when
// traces are off.
std::shared_ptr<TurnRecorder> start_trace(const char* route, const Envelope& envelope);

// Closes a turn's trace, failed with the reason of `failure` when there is one, and keeps it.
// Does nothing for a null trace.
void keep_trace(const std::shared_ptr<TurnRecorder>& trace, std::exception_ptr failure);

// What `failure` says: its what(), or "unknown failure" for a throw of another type.
std::string failure_reason(const std::exception_ptr& failure);

}  // namespace npc
