/*
 * Sets up the one shared logger on first use and later changes its level and line format in place.
 * configure_logger() goes through logger(), so it may itself be the first call, and holders of the
 * pointer see the change.
 */
#include "log/log.hpp"

#include <chrono>
#include <ctime>
#include <string>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>
#include <spdlog/formatter.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace npc {
namespace {

// A JSON string of `text`, escaped, with bytes that are not UTF-8 replaced.
std::string json_string(spdlog::string_view_t text) {
  // An indent of -1 keeps the result on one line; the default error handler would throw on bytes
  // that are not UTF-8.
  return nlohmann::json(std::string(text.data(), text.size()))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

class JsonFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const auto since_epoch = msg.time.time_since_epoch();
    // floor rounds down even before the epoch, so the milliseconds stay within 0 to 999: 12.345 s
    // splits into 12 and 345.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
    const std::tm utc = fmt::gmtime(static_cast<std::time_t>(seconds.count()));
    const auto level = spdlog::level::to_string_view(msg.level);
    // Doubled braces print as single ones. The message's placeholder has no quotes around it
    // because json_string() already adds them.
    fmt::format_to(std::back_inserter(dest), R"({{"time":"{:%Y-%m-%dT%H:%M:%S}.{:03}Z","level":"{}","message":{}}})",
                   utc, millis, std::string_view(level.data(), level.size()), json_string(msg.payload));
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<JsonFormatter>(); }
};

}  // namespace

std::shared_ptr<spdlog::logger> logger() {
  static const std::shared_ptr<spdlog::logger> instance = [] {
    // Creating a second logger under a registered name makes spdlog throw, so an existing "log" is
    // reused.
    auto made = spdlog::get("log");
    if (!made) made = spdlog::stderr_logger_mt("log");
    made->set_level(spdlog::level::info);
    made->flush_on(spdlog::level::info);
    return made;
  }();
  return instance;
}

void configure_logger(spdlog::level::level_enum level, LogFormat format) {
  const auto& log = logger();
  log->set_level(level);
  if (format == LogFormat::json)
    log->set_formatter(std::make_unique<JsonFormatter>());
  else
    log->set_formatter(std::make_unique<spdlog::pattern_formatter>());
}

}  // namespace npc
