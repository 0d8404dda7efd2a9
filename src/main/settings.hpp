#pragma once
// Settings: what the service reads from its environment at start, each value checked before
// anything is made. An unset or empty variable keeps its default.
//
//   NPC_RECALL_PORT             7777             the port on 127.0.0.1, 1 to 65535, or 0: any free
//                                                port, announced once listening
//   NPC_RECALL_STORE_DIR        ./vector_stores  the store root, relative to the working directory
//   NPC_RECALL_DATABASE_URL     (unset)          a libpq connection string or URI: every pair
//                                                lives in that PostgreSQL database instead
//   NPC_RECALL_DATABASE_POOL    16               database connections at most, 1 to 1000
//   NPC_RECALL_MODEL_TIMEOUT_S  600              whole seconds a model call may take, 1 to 86400
//   NPC_RECALL_LOG_LEVEL        info             trace, debug, info, warn, error, critical or off
//   NPC_RECALL_LOG_FORMAT       text             text or json
//   NPC_RECALL_TRACE_TURNS      20               turns traced per pair, 0 (off) to 1000
//   NPC_RECALL_MAX_OPEN_PAIRS   100000           pairs whose memories stay loaded at once, 1 to
//                                                10,000,000
//   NPC_RECALL_CACHE_MB         a quarter of     MiB of vectors and texts the open stores may
//                               memory           hold together, 1 to 16,777,216 (default: a
//                                                quarter of the memory the process may use, the
//                                                machine's or its control group's; 1024 when
//                                                neither can be read)
//   NPC_RECALL_READY_FILE       (unset)          a file written whole once listening, with the
//                                                address, port and process id; its directory
//                                                must exist
//   NPC_RECALL_EXIT_WITH_PARENT 0                1: stop as on SIGTERM when standard input ends
//   OPENAI_BASE_URL, OLLAMA_HOST                 read by the model clients; checked here to be
//                                                http or https URLs with a host
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <spdlog/common.h>

#include "clients/store/open_stores.hpp"
#include "clients/store/sqlite/sqlite_catalogue.hpp"
#include "log/log.hpp"
#include "main/serving.hpp"
#include "traces/trace_keeper.hpp"

namespace npc {

// A variable's value was refused. The message is one line: the variable, the value (control
// characters escaped) and what was wrong.
class SettingsError : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

struct Settings {
  unsigned short port = SERVICE_PORT;
  std::filesystem::path store_dir = VECTOR_STORE_DIR;
  // Empty: the SQLite files under store_dir. Holds a password perhaps: never shown as it is.
  std::string database_url{};
  std::size_t database_pool = 16;
  std::chrono::seconds model_timeout{600};
  spdlog::level::level_enum log_level = spdlog::level::info;
  LogFormat log_format = LogFormat::text;
  std::size_t trace_turns = TraceLimits{}.per_pair;
  // Unset: 100,000.
  std::optional<std::size_t> max_open_pairs{};
  std::size_t cache_mb = 1024;
  // True when cache_mb was not given but follows the memory the process may use.
  bool cache_mb_follows_memory = false;
  // Empty: none written.
  std::filesystem::path ready_file{};
  bool exit_with_parent = false;
  // The model clients read OPENAI_BASE_URL and OLLAMA_HOST themselves; these are the URLs they
  // read, kept for the start line. Empty in a default-constructed record.
  std::string openai_base_url{};
  std::string ollama_host{};
};

// Reads and checks every setting from the environment. Throws SettingsError at the first bad one.
Settings read_settings();

// The checked parsers, one per variable, given the variable's non-empty value. Each throws
// SettingsError naming the variable and `value`.
unsigned short parse_port(std::string_view value);
std::filesystem::path parse_store_dir(std::string_view value);
std::chrono::seconds parse_model_timeout(std::string_view value);
// Refuses a string libpq cannot read; the message never repeats the value (it may hold a
// password).
std::string parse_database_url(std::string_view value);
std::size_t parse_database_pool(std::string_view value);
spdlog::level::level_enum parse_log_level(std::string_view value);
LogFormat parse_log_format(std::string_view value);
std::size_t parse_trace_turns(std::string_view value);
std::size_t parse_max_open_pairs(std::string_view value);
std::size_t parse_cache_mb(std::string_view value);
// Refuses a control character, and a path whose directory does not exist (relative paths from
// the working directory).
std::filesystem::path parse_ready_file(std::string_view value);
bool parse_exit_with_parent(std::string_view value);

// NPC_RECALL_CACHE_MB when unset: a quarter of `usable_bytes` in MiB (at least 64), or 1024 when
// the usable memory is unknown.
std::size_t default_cache_mb(std::optional<std::uint64_t> usable_bytes);

// The bounds of the open-store cache that `settings` ask for.
OpenStores::Limits store_limits(const Settings& settings);
// Checks `url`, what the client made of `variable`'s value `raw`: an http or https URL with a
// host. Returns `url`.
std::string check_model_url(const char* variable, std::string_view raw, const std::string& url);

// The start line's text: every setting in use, with a password in a URL hidden. The ready file
// and the exit with the parent are named only when set.
std::string describe(const Settings& settings);

}  // namespace npc
