/*
 * Keeps each group of lines whole by holding one lock through write and flush.
 */
#include "log/console.hpp"

#include <cstdio>
#include <mutex>

namespace npc {

void console_write(std::string_view lines) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  std::fflush(stdout);
}

}  // namespace npc
