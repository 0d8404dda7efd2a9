#pragma once
// Watching standard input for its end: a game that starts the service as its child holds the
// write end of the service's standard input, and the system closes it when the game exits or
// crashes.
#include <functional>

namespace npc {

// Starts a thread that reads standard input to its end, discarding what it reads, then calls
// `on_end` once, on that thread. The end is end of file, or a read error other than an
// interruption (a closed pipe on Windows). Standard input that is already at its end (/dev/null,
// a closed descriptor) calls `on_end` at once. The thread is detached and lives until then.
void when_input_ends(std::function<void()> on_end);

}  // namespace npc
