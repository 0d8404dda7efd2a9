#pragma once
// The service's shared logger, named "log", at level info. It writes to standard error so that
// standard output carries only the service's own fixed console lines.
#include <memory>

#include <spdlog/logger.h>

namespace npc {

// Creates the logger "log" on first call and returns it afterwards. Thread-safe: spdlog's
// multi-threaded sink writes every line whole.
std::shared_ptr<spdlog::logger> logger();

}  // namespace npc
