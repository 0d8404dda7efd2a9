#include "platform/input_watch.hpp"

#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace npc {
namespace {

// Blocks until standard input ends.
void read_to_end() {
  char buffer[4096];
#ifdef _WIN32
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return;
  DWORD got = 0;
  // A pipe whose writer is gone fails with ERROR_BROKEN_PIPE; a file reads 0 bytes at its end.
  while (::ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
  }
#else
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    return;
  }
#endif
}

}  // namespace

void when_input_ends(std::function<void()> on_end) {
  std::thread([on_end = std::move(on_end)] {
    read_to_end();
    on_end();
  }).detach();
}

}  // namespace npc
