/*
 * Sends finished lines to standard output, one caller at a time, with the Windows console prepared
 * once, before the first byte is written.
 */
#include "log/console.hpp"

#include <cstdio>
#include <mutex>

#ifdef _WIN32
#include "platform/console_output.hpp"
#endif

namespace npc {

void console_write(std::string_view lines) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
#ifdef _WIN32
  static const bool binary = (prepare_console_output(), true);  // line feeds stay line feeds
  (void)binary;
#endif
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  std::fflush(stdout);
}

}  // namespace npc
