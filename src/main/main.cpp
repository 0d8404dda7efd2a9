// npc-recall: long-term memory and in-character replies for the NPCs of a game.
//
// Usage: npc-recall [OPENAI_API_KEY] | --help | --version (the key may come in OPENAI_API_KEY).
// Exit status: 0 clean stop, --help or --version; 1 a refused setting or a failed set-up;
// 2 usage (an unknown option, or no key); 3 the port cannot be bound.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <sqlite3.h>

#include "log/log.hpp"
#include "main/announce.hpp"
#include "main/serving.hpp"
#include "main/settings.hpp"
#include "main/startup.hpp"
#include "platform/store_lock.hpp"
#include "platform/console_output.hpp"

#ifndef NPC_RECALL_VERSION
#define NPC_RECALL_VERSION "unknown"
#endif

namespace {

constexpr int EXIT_SETUP = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_LISTEN = 3;

constexpr const char* USAGE =
    "usage: npc-recall [OPENAI_API_KEY]\n"
    "       npc-recall --help | --version\n"
    "Without the argument, the key is read from OPENAI_API_KEY, else from the systemd\n"
    "credential openai_api_key ($CREDENTIALS_DIRECTORY/openai_api_key).\n";

constexpr const char* HELP =
    "\n"
    "Serves long-term memory and in-character replies for the NPCs of a game on\n"
    "http://127.0.0.1:<port>, until SIGINT or SIGTERM (on Windows: Ctrl+C, Ctrl+Break, closing\n"
    "its console, log-off or shut-down). The OpenAI API key is the one argument or,\n"
    "better, the variable OPENAI_API_KEY: an argument lands in shell history and shows in the\n"
    "process list until the service hides it. The key is never printed, logged or stored.\n"
    "\n"
    "Settings (environment variables; unset or empty keeps the default):\n"
    "  NPC_RECALL_PORT             the port on 127.0.0.1, 1 to 65535; 0: any free  7777\n"
    "  NPC_RECALL_STORE_DIR        the directory of the pair stores                ./vector_stores\n"
    "  NPC_RECALL_DATABASE_URL     a PostgreSQL database for every pair instead    (unset)\n"
#if !NPC_WITH_POSTGRES
    "                              (not in this build: it has no PostgreSQL backend)\n"
#endif
    "  NPC_RECALL_DATABASE_POOL    database connections at most, 1 to 1000         16\n"
    "  NPC_RECALL_MODEL_TIMEOUT_S  seconds one model call may take, 1 to 86400     600\n"
    "  NPC_RECALL_LOG_LEVEL        trace, debug, info, warn, error, critical, off  info\n"
    "  NPC_RECALL_LOG_FORMAT       text, or json (one JSON object a line)          text\n"
    "  NPC_RECALL_TRACE_TURNS      turns traced per pair, in memory, 0 (off)-1000  20\n"
    "  NPC_RECALL_MAX_OPEN_PAIRS   pairs whose memories stay loaded at once        100000\n"
    "  NPC_RECALL_CACHE_MB         MiB of vectors and texts the open stores hold   a quarter of memory\n"
    "  NPC_RECALL_READY_FILE       a file written whole once listening             (unset)\n"
    "  NPC_RECALL_EXIT_WITH_PARENT 1: stop as on SIGTERM when standard input ends  0\n"
    "  OPENAI_BASE_URL             the OpenAI API root, http or https              https://api.openai.com/v1\n"
    "  OLLAMA_HOST                 the Ollama server; host:port works too          http://127.0.0.1:11434\n"
    "\n"
    "Once listening, the service writes one line to standard error, whatever the log's level:\n"
    "  {\"event\":\"listening\",\"address\":\"127.0.0.1\",\"port\":<port>,\"pid\":<process id>}\n"
    "and the same line to NPC_RECALL_READY_FILE when it is set (removed again at a clean stop).\n"
    "Only one service at a time may use a store directory (the lock file .npc-recall.lock in it).\n"
    "\n"
    "Exit status:\n"
    "  0  stopped cleanly on SIGINT, SIGTERM or the end of standard input; --help and --version\n"
    "  1  a setting was refused, or set-up failed (the store directory cannot be made or another\n"
    "     service uses it, the database cannot be reached or holds a newer schema, the ready\n"
    "     file cannot be written)\n"
    "  2  usage: an unknown option, or no key\n"
    "  3  the port cannot be bound\n";

// Overwrites the key's characters in the process's argument area, so that it no longer shows in
// the process list (/proc/<pid>/cmdline, ps).
void hide_argument(char* argument) { std::memset(argument, 'x', std::strlen(argument)); }

// The credential `name` that systemd handed the service (LoadCredential= in its unit): the
// file of that name in $CREDENTIALS_DIRECTORY, without the line feed that ends it. Nothing when
// the variable is unset or the file cannot be read or is empty.
std::optional<std::string> systemd_credential(const char* name) {
  const char* directory = std::getenv("CREDENTIALS_DIRECTORY");
  if (directory == nullptr || *directory == '\0') return std::nullopt;
  std::ifstream file(std::filesystem::path(directory) / name, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!file.good() && !file.eof()) return std::nullopt;
  if (text.empty()) return std::nullopt;
  return text;
}

int fail(const std::string& message, int status) {
  std::fprintf(stderr, "npc-recall: %s\n", message.c_str());
  return status;
}

// The lock of the store directory `directory`, made first when missing. Nothing when it cannot
// be made: set-up then fails with the store root's own message.
std::unique_ptr<npc::StoreDirectoryLock> lock_store_directory(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (!std::filesystem::is_directory(directory, ec)) return nullptr;
  return std::make_unique<npc::StoreDirectoryLock>(directory);
}

int usage_error(const std::string& message) {
  fail(message, EXIT_USAGE);
  std::fputs(USAGE, stderr);
  return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  npc::prepare_console_output();
  // SQLite's memory statistics take one process-wide mutex on every allocation, which the
  // workers' concurrent commits contend for; nothing in the service reads them. Set before
  // SQLite's first use.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  // An API key never begins with "--": every such argument is an option, and the first decides.
  // The key is the first other argument.
  char* key_argument = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (!argument.starts_with("--")) {
      if (key_argument == nullptr) key_argument = argv[i];
      continue;
    }
    if (argument == "--help") {
      std::fputs(USAGE, stdout);
      std::fputs(HELP, stdout);
      return 0;
    }
    if (argument == "--version") {
      std::puts("npc-recall " NPC_RECALL_VERSION);
      return 0;
    }
    // Only the option's name: a value after '=' might be a secret.
    return usage_error("unknown option " + std::string(argument.substr(0, argument.find('='))));
  }

  std::string key;
  if (key_argument != nullptr) {
    key = key_argument;
    hide_argument(key_argument);
  } else if (const char* from_environment = std::getenv("OPENAI_API_KEY"); from_environment && *from_environment) {
    key = from_environment;
  } else if (std::optional<std::string> credential = systemd_credential("openai_api_key")) {
    key = std::move(*credential);
  } else {
    return usage_error("no OpenAI API key: give it as the argument or in OPENAI_API_KEY");
  }

  // First: the default bound on open pairs follows the limit in force.
  npc::raise_descriptor_limit();
  npc::Settings settings;
  // Held until the process ends: a second service on the same store directory is refused.
  std::unique_ptr<npc::StoreDirectoryLock> store_lock;
  try {
    settings = npc::read_settings();
    if (settings.database_url.empty()) store_lock = lock_store_directory(settings.store_dir);
    npc::setup_dialogue_service(key, settings);
  } catch (const std::exception& e) {
    return fail(e.what(), EXIT_SETUP);
  }

  npc::ServeHooks hooks;
  hooks.stop_when_input_ends = settings.exit_with_parent;
  hooks.on_listening = [&settings](unsigned short port) {
    npc::Settings in_use = settings;
    in_use.port = port;
    npc::logger()->info("settings: {}", npc::describe(in_use));
    npc::announce_listening(settings, port);
  };
  int status = 0;
  try {
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(npc::SERVICE_HOST), settings.port);
    status = npc::serve(endpoint, hooks);
  } catch (const boost::system::system_error& e) {
    return fail(std::string("cannot listen on ") + npc::SERVICE_HOST + ":" + std::to_string(settings.port) + ": " +
                    e.code().message(),
                EXIT_LISTEN);
  } catch (const std::exception& e) {
    return fail(e.what(), EXIT_SETUP);
  }
  // A ready file left behind would announce a port nobody listens on.
  if (!settings.ready_file.empty()) {
    std::error_code ignored;
    std::filesystem::remove(settings.ready_file, ignored);
  }
  // Outbound calls may still be in flight on worker threads; every acknowledged memory is on
  // disk already, so the process ends here without waiting for them or running destructors.
  std::fflush(stdout);
  npc::logger()->flush();
  std::_Exit(status);
}
