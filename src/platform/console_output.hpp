#pragma once

namespace npc {

// Makes standard output and standard error carry the service's bytes unchanged: on Windows they
// switch to binary mode (a text-mode stream writes CR LF for each line feed) and a console shows
// them as UTF-8. Nothing on Linux. Call once, at start, before anything is written.
void prepare_console_output();

}  // namespace npc
