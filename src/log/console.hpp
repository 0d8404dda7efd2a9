#pragma once
// The one writer of the service's fixed lines on standard output.
#include <string>
#include <string_view>

namespace npc {

// Writes `lines` (one or more lines, each ending in a line feed) to standard output as one
// group: under a process-wide lock, then flushed, so that groups written by requests running
// at the same time never mix. Thread-safe.
void console_write(std::string_view lines);

}  // namespace npc
