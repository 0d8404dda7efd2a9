#pragma once
// The service's shared logger, named "log", at level info in plain text until start-up
// configures it. It writes to standard error so that standard output carries only the
// service's own fixed console lines.
#include <memory>

#include <spdlog/common.h>
#include <spdlog/logger.h>

namespace npc {

// Creates the logger "log" on first call and returns it afterwards. Thread-safe: spdlog's
// multi-threaded sink writes every line whole.
std::shared_ptr<spdlog::logger> logger();

enum class LogFormat {
  text,  // spdlog's default line: [time] [log] [level] message
  json,  // one JSON object a line: {"time":"<UTC, ISO 8601, ms>","level":"<name>","message":"<text>"}
};

// Sets the level and the line format of the logger "log". In JSON, the message is escaped and
// any byte that is not UTF-8 becomes U+FFFD, so each line is one valid JSON object.
void configure_logger(spdlog::level::level_enum level, LogFormat format);

}  // namespace npc
