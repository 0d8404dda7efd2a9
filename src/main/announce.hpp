#pragma once
// Announcing where the service listens, for a game that started it with NPC_RECALL_PORT=0 and
// needs the port without parsing the log's prose.
#include <string>

#include "main/settings.hpp"

namespace npc {

// The one-line JSON record of the listening service, without a line feed, members in this
// order: {"event":"listening","address":"127.0.0.1","port":54321,"pid":4242}
std::string listening_record(const std::string& address, unsigned short port, long pid);

// Replaces settings.ready_file, when it is set, with the record of this process on `port` and a
// line feed, then writes the same line to standard error, whatever the log's level and format
// (the log's lines are flushed first, so none cuts into it). Throws std::runtime_error, having
// written nothing to standard error, when the ready file cannot be written.
void announce_listening(const Settings& settings, unsigned short port);

}  // namespace npc
