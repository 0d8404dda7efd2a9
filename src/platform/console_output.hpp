#pragma once

namespace npc {

// Makes standard output and standard error carry the service's bytes unchanged: on Windows they
// switch to binary mode (a text-mode stream writes CR LF for each line feed) and a console shows
// them as UTF-8. Nothing on Linux. Call at start, before anything is written; calling it again
// does no harm.
void prepare_console_output();

}  // namespace npc
