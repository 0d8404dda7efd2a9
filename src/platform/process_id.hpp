#pragma once
// This process's id, as the system's tools show it.
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace npc {

inline long this_process_id() {
#ifdef _WIN32
  return static_cast<long>(::GetCurrentProcessId());
#else
  return static_cast<long>(::getpid());
#endif
}

}  // namespace npc
