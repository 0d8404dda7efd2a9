/*
 * Turns the process's environment variables into a checked Settings value, and renders such a
 * value as one line for the log. read_settings hands each variable that is set to its own parser;
 * a parser that rejects the text throws SettingsError, so the first bad variable ends the reading.
 * An unset or empty variable leaves its field as Settings initialises it, except the cache size,
 * which is then derived from memory, and the two model server URLs, which are checked either way.
 * store_limits converts the result into bounds for the open stores, and describe reports the pair
 * bound through it.
 */
#include "main/settings.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "clients/http/shown_url.hpp"
#include "clients/models/ollama_client.hpp"
#include "clients/models/openai_client.hpp"
#if NPC_WITH_POSTGRES
#include "clients/store/postgres/pg_connection.hpp"
#endif
#include "platform/system_memory.hpp"

namespace npc {
namespace {

constexpr long long MAX_MODEL_TIMEOUT_S = 86400;
constexpr long long MAX_OPEN_PAIRS = 10'000'000;
// In bytes this is 2^24 * 2^20 = 2^44, so the multiplication in store_limits cannot overflow a
// 64-bit size.
constexpr long long MAX_CACHE_MB = 16'777'216;  // 16 TiB
// An open pair holds no descriptor between writes (a small pool bounds the stores' connections),
// only its memories and a few KiB of its own, so the default bounds the pairs by memory, not by
// the descriptor limit: NPC_RECALL_CACHE_MB bounds their vectors and texts.
constexpr std::size_t DEFAULT_OPEN_PAIRS = 100'000;

// Searched in both directions: parse_log_level looks up the level by name, describe the name by
// level. Names match exactly, so "INFO" is refused.
constexpr std::array<std::pair<std::string_view, spdlog::level::level_enum>, 7> LOG_LEVELS = {{
    {"trace", spdlog::level::trace},
    {"debug", spdlog::level::debug},
    {"info", spdlog::level::info},
    {"warn", spdlog::level::warn},
    {"error", spdlog::level::err},
    {"critical", spdlog::level::critical},
    {"off", spdlog::level::off},
}};

// `value` in single quotes, its control characters escaped, so that a message stays one line.
std::string in_quotes(std::string_view value) {
  std::string out = "'";
  // Taken as unsigned, the bytes of UTF-8 text from 0x80 up are above the control range and pass
  // through unchanged; as negative chars they would be escaped.
  for (unsigned char c : value) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      // An escape takes four characters and the closing null: byte 0x1b becomes \x1b.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

// The reason follows the quoted value directly, so `why` must read on from it, as in
// NPC_RECALL_PORT: '70000' is not a port number. Being noreturn, a call may end a function that
// has to return a value.
[[noreturn]] void refuse(const char* variable, std::string_view value, std::string_view why) {
  throw SettingsError(std::string(variable) + ": " + in_quotes(value) + " " + std::string(why));
}

// The whole of `value` as a decimal number without sign; nothing when it is not one or exceeds
// `max`.
std::optional<long long> whole_number(std::string_view value, long long max) {
  long long number = 0;
  const char* end = value.data() + value.size();
  // An empty value has no front() to read, and from_chars would accept a leading minus sign, so
  // "-5" is turned away here.
  if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
  auto [stop, error] = std::from_chars(value.data(), end, number);
  // from_chars stops at the first character that is no digit without reporting an error: "80x"
  // yields 80 with `stop` short of `end`. A number too large for long long comes back as an error
  // code.
  if (error != std::errc{} || stop != end || number > max) return std::nullopt;
  return number;
}

// `value` as a whole number from 1 to `max` of `unit`s; refused with a message naming both.
long long counted(const char* name, std::string_view value, long long max, std::string_view unit) {
  auto number = whole_number(value, max);
  // whole_number accepts 0, so the lower bound of 1 is enforced here.
  if (!number || *number == 0)
    refuse(name, value, "is not a whole number of " + std::string(unit) + " from 1 to " + std::to_string(max));
  return *number;
}

// The variable's value; nothing when it is unset or empty.
std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  // The view points into the environment's own text, so it holds only while the environment stays
  // unchanged.
  return std::string_view(value);
}

}  // namespace

unsigned short parse_port(std::string_view value) {
  auto number = whole_number(value, 65535);
  if (!number) refuse("NPC_RECALL_PORT", value, "is not a port number from 1 to 65535, or 0 for any free port");
  // whole_number has capped the value at 65535, so the narrowing loses nothing.
  return static_cast<unsigned short>(*number);
}

// Only the characters are checked, not whether the directory exists: main creates it when it takes
// the store lock.
std::filesystem::path parse_store_dir(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) refuse("NPC_RECALL_STORE_DIR", value, "holds a control character");
  return std::filesystem::path(value);
}

// The path is checked while settings are read, because the file itself is written only once the
// server has started.
std::filesystem::path parse_ready_file(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) refuse("NPC_RECALL_READY_FILE", value, "holds a control character");
  const std::filesystem::path path(value);
  // A path that ends in a separator, such as "run/", has no file name.
  if (!path.has_filename()) refuse("NPC_RECALL_READY_FILE", value, "names a directory, not a file");
  std::error_code ec;
  // A bare name such as "ready.json" has an empty parent path, which is_directory would not find;
  // it means the working directory.
  const std::filesystem::path directory = path.parent_path().empty() ? "." : path.parent_path();
  // With the error_code overload, a path that cannot be examined counts as no directory and gets
  // this message instead of a filesystem_error.
  if (!std::filesystem::is_directory(directory, ec)) refuse("NPC_RECALL_READY_FILE", value, "is in no existing directory");
  if (std::filesystem::is_directory(path, ec)) refuse("NPC_RECALL_READY_FILE", value, "names a directory, not a file");
  return path;
}

bool parse_exit_with_parent(std::string_view value) {
  if (value == "1") return true;
  if (value == "0") return false;
  refuse("NPC_RECALL_EXIT_WITH_PARENT", value, "is not 0 or 1");
}

std::chrono::seconds parse_model_timeout(std::string_view value) {
  return std::chrono::seconds(counted("NPC_RECALL_MODEL_TIMEOUT_S", value, MAX_MODEL_TIMEOUT_S, "seconds"));
}

std::string parse_database_url(std::string_view value) {
  const std::string url(value);
#if NPC_WITH_POSTGRES
  try {
    check_conninfo(url);
  } catch (const StoreError& e) {
    // refuse would quote the whole value, and a connection string can carry a password, so only
    // the checker's message is passed on.
    throw SettingsError(std::string("NPC_RECALL_DATABASE_URL: ") + e.what());
  }
#else
  throw SettingsError("NPC_RECALL_DATABASE_URL: this build has no PostgreSQL backend");
#endif
  return url;
}

std::size_t parse_database_pool(std::string_view value) {
  auto number = whole_number(value, 1000);
  if (!number || *number == 0) refuse("NPC_RECALL_DATABASE_POOL", value, "is not a whole number from 1 to 1000");
  return static_cast<std::size_t>(*number);
}

spdlog::level::level_enum parse_log_level(std::string_view value) {
  for (const auto& [name, level] : LOG_LEVELS)
    if (value == name) return level;
  refuse("NPC_RECALL_LOG_LEVEL", value, "is not one of trace, debug, info, warn, error, critical, off");
}

LogFormat parse_log_format(std::string_view value) {
  if (value == "text") return LogFormat::text;
  if (value == "json") return LogFormat::json;
  refuse("NPC_RECALL_LOG_FORMAT", value, "is not one of text, json");
}

std::size_t parse_trace_turns(std::string_view value) {
  // The bound is taken from TraceLimits while the message spells out 1000, so a change to one
  // needs the other. 0 is accepted and turns tracing off.
  auto number = whole_number(value, TraceLimits{}.total);
  if (!number) refuse("NPC_RECALL_TRACE_TURNS", value, "is not a whole number of turns from 0 to 1000");
  return static_cast<std::size_t>(*number);
}

std::size_t parse_max_open_pairs(std::string_view value) {
  return static_cast<std::size_t>(counted("NPC_RECALL_MAX_OPEN_PAIRS", value, MAX_OPEN_PAIRS, "pairs"));
}

std::size_t parse_cache_mb(std::string_view value) {
  return static_cast<std::size_t>(counted("NPC_RECALL_CACHE_MB", value, MAX_CACHE_MB, "MiB"));
}

std::size_t default_cache_mb(std::optional<std::uint64_t> usable_bytes) {
  if (!usable_bytes) return 1024;
  // 16 GiB usable gives 17,179,869,184 / 4 / 1,048,576 = 4096 MiB; 128 MiB gives 32, which the
  // clamp raises to 64.
  const std::uint64_t quarter_mib = *usable_bytes / 4 / (1024 * 1024);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(quarter_mib, 64, static_cast<std::uint64_t>(MAX_CACHE_MB)));
}

OpenStores::Limits store_limits(const Settings& settings) {
  OpenStores::Limits limits;
  // The default is filled in here and not in Settings, so code that needs the bound in force must
  // come through this function, as describe does.
  limits.max_pairs = settings.max_open_pairs.value_or(DEFAULT_OPEN_PAIRS);
  limits.max_bytes = settings.cache_mb * 1024 * 1024;
  return limits;
}

std::string check_model_url(const char* variable, std::string_view raw, const std::string& url) {
  // The message names the value as given, and what the client made of it when that differs.
  const std::string read_as = raw == url ? "" : " (read as " + in_quotes(url) + ")";
  // The result refers to the characters of `url` and does not copy them, so `url` must outlive
  // `parsed`.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) refuse(variable, raw, "is not a URL" + read_as);
  const auto scheme = parsed->scheme_id();
  // The text before the first colon is read as the scheme, so "localhost:11434" parses, with
  // scheme localhost, and is refused here.
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
    refuse(variable, raw, "is not an http or https URL" + read_as);
  if (!parsed->has_authority() || parsed->encoded_host().empty())
    refuse(variable, raw, "has no host" + read_as);
  return url;
}

Settings read_settings() {
  Settings settings;
  if (auto value = variable("NPC_RECALL_PORT")) settings.port = parse_port(*value);
  if (auto value = variable("NPC_RECALL_STORE_DIR")) settings.store_dir = parse_store_dir(*value);
  if (auto value = variable("NPC_RECALL_DATABASE_URL")) settings.database_url = parse_database_url(*value);
  if (auto value = variable("NPC_RECALL_DATABASE_POOL")) settings.database_pool = parse_database_pool(*value);
  if (auto value = variable("NPC_RECALL_MODEL_TIMEOUT_S")) settings.model_timeout = parse_model_timeout(*value);
  if (auto value = variable("NPC_RECALL_LOG_LEVEL")) settings.log_level = parse_log_level(*value);
  if (auto value = variable("NPC_RECALL_LOG_FORMAT")) settings.log_format = parse_log_format(*value);
  if (auto value = variable("NPC_RECALL_TRACE_TURNS")) settings.trace_turns = parse_trace_turns(*value);
  if (auto value = variable("NPC_RECALL_MAX_OPEN_PAIRS")) settings.max_open_pairs = parse_max_open_pairs(*value);
  if (auto value = variable("NPC_RECALL_CACHE_MB")) {
    settings.cache_mb = parse_cache_mb(*value);
  } else {
    const std::optional<std::uint64_t> usable = platform::usable_memory_bytes();
    settings.cache_mb = default_cache_mb(usable);
    // Stays false for the fixed 1024 MiB fallback, so that describe does not call it a quarter of
    // memory.
    settings.cache_mb_follows_memory = usable.has_value();
  }
  if (auto value = variable("NPC_RECALL_READY_FILE")) settings.ready_file = parse_ready_file(*value);
  if (auto value = variable("NPC_RECALL_EXIT_WITH_PARENT"))
    settings.exit_with_parent = parse_exit_with_parent(*value);
  // What is checked and kept is the address the client's own function makes of the variable; the
  // raw text, empty when unset, serves only the message.
  settings.openai_base_url = check_model_url("OPENAI_BASE_URL", variable("OPENAI_BASE_URL").value_or(""),
                                             openai_base_url_from_env());
  settings.ollama_host = check_model_url("OLLAMA_HOST", variable("OLLAMA_HOST").value_or(""), ollama_host_from_env());
  return settings;
}

std::string describe(const Settings& settings) {
  std::string level_name;
  for (const auto& [name, level] : LOG_LEVELS)
    if (level == settings.log_level) level_name = name;
  // The preprocessor chooses the middle of a single expression: either variant stops at "pool of
  // ", which the line after #endif completes. As + binds tighter than ?:, the pool size belongs to
  // the database branch alone.
  const std::string store = settings.database_url.empty()
                                ? "store dir " + settings.store_dir.string()
#if NPC_WITH_POSTGRES
                                : "database " + shown_conninfo(settings.database_url) + " (pool of " +
#else
                                : "database (pool of " +
#endif
                                      std::to_string(settings.database_pool) + ")";
  // This line goes to the log, hence the URLs pass through url_without_password. main hands in a
  // copy of the settings holding the port in use, so a configured 0 appears as the port the system
  // chose.
  return "port " + std::to_string(settings.port) + ", " + store +
         ", model time-out " + std::to_string(settings.model_timeout.count()) + " s, log level " + level_name +
         ", log format " + (settings.log_format == LogFormat::json ? "json" : "text") + ", traced turns per pair " +
         std::to_string(settings.trace_turns) + ", open pairs at most " +
         std::to_string(store_limits(settings).max_pairs) + ", store cache " + std::to_string(settings.cache_mb) +
         " MiB" + (settings.cache_mb_follows_memory ? " (a quarter of memory)" : "") + ", OpenAI base URL " +
         url_without_password(settings.openai_base_url) + ", Ollama host " + url_without_password(settings.ollama_host) +
         (settings.ready_file.empty() ? "" : ", ready file " + settings.ready_file.string()) +
         (settings.exit_with_parent ? ", stops when standard input ends" : "");
}

}  // namespace npc
