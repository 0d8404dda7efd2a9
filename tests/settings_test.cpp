// The settings read from the environment: defaults, the accepted forms of each variable and
// the refused ones with their messages, and the start line's text.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/settings.hpp"
#include "platform/system_memory.hpp"

namespace npc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<std::string> VARIABLES = {"NPC_RECALL_PORT",       "NPC_RECALL_STORE_DIR", "NPC_RECALL_MODEL_TIMEOUT_S",
                                            "NPC_RECALL_LOG_LEVEL",  "NPC_RECALL_LOG_FORMAT", "NPC_RECALL_MAX_OPEN_PAIRS",
                                            "NPC_RECALL_CACHE_MB",   "OPENAI_BASE_URL",       "OLLAMA_HOST",
                                            "NPC_RECALL_DATABASE_URL", "NPC_RECALL_DATABASE_POOL", "NPC_RECALL_TRACE_TURNS",
                                            "NPC_RECALL_READY_FILE", "NPC_RECALL_EXIT_WITH_PARENT"};

// Every variable unset during a test, and as it was afterwards.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& name : VARIABLES) {
      const char* value = std::getenv(name.c_str());
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name.c_str());
    }
  }
  void TearDown() override {
    for (size_t i = 0; i < VARIABLES.size(); ++i) {
      if (saved_[i])
        ::setenv(VARIABLES[i].c_str(), saved_[i]->c_str(), 1);
      else
        ::unsetenv(VARIABLES[i].c_str());
    }
  }
  static void set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

 private:
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(SettingsTest, UnsetOrEmptyVariablesKeepTodaysBehaviour) {
  const std::string expected =
      "port 7777, store dir ./vector_stores, model time-out 600 s, log level info, log format text, "
      "traced turns per pair 20, open pairs at most " +
      std::to_string(store_limits(Settings{}).max_pairs) +
      ", store cache " + std::to_string(default_cache_mb(platform::usable_memory_bytes())) + " MiB" +
      (platform::usable_memory_bytes() ? " (a quarter of memory)" : "") +
      ", OpenAI base URL https://api.openai.com/v1, Ollama host http://127.0.0.1:11434";
  EXPECT_EQ(describe(read_settings()), expected);
  for (const std::string& name : VARIABLES) set(name, "");
  const Settings settings = read_settings();
  EXPECT_EQ(describe(settings), expected);
  EXPECT_EQ(settings.port, 7777);
  EXPECT_EQ(settings.store_dir, "./vector_stores");
  EXPECT_EQ(settings.model_timeout, std::chrono::seconds(600));
  EXPECT_EQ(settings.log_level, spdlog::level::info);
  EXPECT_EQ(settings.log_format, LogFormat::text);
  EXPECT_EQ(settings.max_open_pairs, std::nullopt);
  EXPECT_EQ(store_limits(settings).max_bytes, default_cache_mb(platform::usable_memory_bytes()) * 1024 * 1024);
  EXPECT_EQ(store_limits(settings).max_pairs, 100'000u);
  EXPECT_EQ(settings.ready_file, "");
  EXPECT_FALSE(settings.exit_with_parent);
}

// What a game that starts the service sets: any free port, a ready file, the stop with it.
TEST_F(SettingsTest, TheSettingsOfAGameLaunchAreReadAndNamed) {
  set("NPC_RECALL_PORT", "0");
  set("NPC_RECALL_READY_FILE", "/tmp/npc-recall ready.json");
  set("NPC_RECALL_EXIT_WITH_PARENT", "1");
  const Settings settings = read_settings();
  EXPECT_EQ(settings.port, 0);
  EXPECT_EQ(settings.ready_file, "/tmp/npc-recall ready.json");
  EXPECT_TRUE(settings.exit_with_parent);
  const std::string line = describe(settings);
  EXPECT_THAT(line, ::testing::StartsWith("port 0, "));
  EXPECT_THAT(line, ::testing::EndsWith(", ready file /tmp/npc-recall ready.json, stops when standard input ends"));
  // A bare file name is in the working directory, which exists.
  set("NPC_RECALL_READY_FILE", "ready.json");
  set("NPC_RECALL_EXIT_WITH_PARENT", "0");
  EXPECT_EQ(read_settings().ready_file, "ready.json");
  EXPECT_FALSE(read_settings().exit_with_parent);
}

// Unset, the cache takes a quarter of the memory the process may use: a machine with 24 GiB
// gets more than a laptop, and a control group's limit counts where it is lower.
TEST(CacheDefaultTest, FollowsTheMemoryTheProcessMayUse) {
  constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;
  struct Row {
    std::optional<std::uint64_t> usable;
    std::size_t cache_mb;
  };
  const std::vector<Row> rows = {
      {std::nullopt, 1024},    // unknown: the old default
      {24 * GiB, 6144},        // a server
      {8 * GiB, 2048},         // a laptop
      {128ull * 1024 * 1024, 64},  // a tiny container: never below 64 MiB
  };
  for (const Row& row : rows) EXPECT_EQ(default_cache_mb(row.usable), row.cache_mb);

  struct Limit {
    const char* text;
    std::uint64_t usable;
  };
  const std::vector<Limit> limits = {
      {"max", 24 * GiB}, {"2147483648", 2 * GiB}, {"", 24 * GiB}, {"not a number", 24 * GiB},
      {"9223372036854771712", 24 * GiB},  // cgroup v1's "no limit"
  };
  for (const Limit& limit : limits)
    EXPECT_EQ(platform::lower_of_limit(24 * GiB, limit.text), limit.usable) << limit.text;
  ASSERT_TRUE(platform::usable_memory_bytes().has_value());
  EXPECT_GT(*platform::usable_memory_bytes(), 0u);
}

// The store bounds given are taken as they are.
TEST_F(SettingsTest, TheStoreBoundsGivenAreKept) {
  set("NPC_RECALL_MAX_OPEN_PAIRS", "7");
  set("NPC_RECALL_CACHE_MB", "3");
  const OpenStores::Limits limits = store_limits(read_settings());
  EXPECT_EQ(limits.max_pairs, 7u);
  EXPECT_EQ(limits.max_bytes, 3u * 1024 * 1024);
}

struct Accepted {
  std::string variable;
  std::string value;
  std::string shown;  // what the start line says of it
};

TEST_F(SettingsTest, AcceptedValuesReachTheSettingsInUse) {
  const std::vector<Accepted> cases = {
      {"NPC_RECALL_PORT", "1", "port 1,"},
      {"NPC_RECALL_PORT", "65535", "port 65535,"},
      {"NPC_RECALL_PORT", "09000", "port 9000,"},
      {"NPC_RECALL_STORE_DIR", "/var/lib/npc recall/stores", "store dir /var/lib/npc recall/stores,"},
      {"NPC_RECALL_STORE_DIR", "stores", "store dir stores,"},
#if NPC_WITH_POSTGRES
      {"NPC_RECALL_DATABASE_URL", "postgresql://npc@db.example:5433/game",
       "database host=db.example port=5433 dbname=game user=npc (pool of 16),"},
      {"NPC_RECALL_DATABASE_URL", "dbname=npc host=/run/postgresql", "database host=/run/postgresql dbname=npc (pool of 16),"},
#endif
      {"NPC_RECALL_MODEL_TIMEOUT_S", "1", "model time-out 1 s,"},
      {"NPC_RECALL_MODEL_TIMEOUT_S", "86400", "model time-out 86400 s,"},
      {"NPC_RECALL_LOG_LEVEL", "trace", "log level trace,"},
      {"NPC_RECALL_LOG_LEVEL", "debug", "log level debug,"},
      {"NPC_RECALL_LOG_LEVEL", "warn", "log level warn,"},
      {"NPC_RECALL_LOG_LEVEL", "error", "log level error,"},
      {"NPC_RECALL_LOG_LEVEL", "critical", "log level critical,"},
      {"NPC_RECALL_LOG_LEVEL", "off", "log level off,"},
      {"NPC_RECALL_LOG_FORMAT", "json", "log format json,"},
      {"NPC_RECALL_MAX_OPEN_PAIRS", "1", "open pairs at most 1,"},
      {"NPC_RECALL_MAX_OPEN_PAIRS", "10000000", "open pairs at most 10000000,"},
      {"NPC_RECALL_CACHE_MB", "1", "store cache 1 MiB,"},
      {"NPC_RECALL_CACHE_MB", "16777216", "store cache 16777216 MiB,"},
      {"NPC_RECALL_TRACE_TURNS", "0", "traced turns per pair 0,"},
      {"NPC_RECALL_TRACE_TURNS", "1000", "traced turns per pair 1000,"},
      {"OPENAI_BASE_URL", "http://127.0.0.1:8089/v1/", "OpenAI base URL http://127.0.0.1:8089/v1,"},
      {"OPENAI_BASE_URL", "HTTPS://proxy.example/openai", "OpenAI base URL HTTPS://proxy.example/openai,"},
      {"OPENAI_BASE_URL", "http://[::1]:8089/v1", "OpenAI base URL http://[::1]:8089/v1,"},
      {"OLLAMA_HOST", "gpu-box", "Ollama host http://gpu-box:11434"},
      {"OLLAMA_HOST", ":11500", "Ollama host http://127.0.0.1:11500"},
      {"OLLAMA_HOST", "https://ollama.example", "Ollama host https://ollama.example"},
  };
  for (const Accepted& c : cases) {
    set(c.variable, c.value);
    EXPECT_THAT(describe(read_settings()), HasSubstr(c.shown)) << c.variable << "=" << c.value;
    ::unsetenv(c.variable.c_str());
  }
}

struct Refused {
  std::string variable;
  std::string value;
  std::string message;
};

TEST_F(SettingsTest, RefusedValuesNameTheVariableAndTheValueOnOneLine) {
  const std::string port = "is not a port number from 1 to 65535, or 0 for any free port";
  const std::string ready = "NPC_RECALL_READY_FILE: ";
  const std::string timeout = "is not a whole number of seconds from 1 to 86400";
  const std::string levels = "is not one of trace, debug, info, warn, error, critical, off";
  const std::string pairs = "is not a whole number of pairs from 1 to 10000000";
  const std::string megabytes = "is not a whole number of MiB from 1 to 16777216";
  const std::vector<Refused> cases = {
      {"NPC_RECALL_PORT", "00x", "NPC_RECALL_PORT: '00x' " + port},
      {"NPC_RECALL_PORT", "65536", "NPC_RECALL_PORT: '65536' " + port},
      {"NPC_RECALL_PORT", "99999999999999999999999", "NPC_RECALL_PORT: '99999999999999999999999' " + port},
      {"NPC_RECALL_PORT", "-1", "NPC_RECALL_PORT: '-1' " + port},
      {"NPC_RECALL_PORT", "+80", "NPC_RECALL_PORT: '+80' " + port},
      {"NPC_RECALL_PORT", " 80", "NPC_RECALL_PORT: ' 80' " + port},
      {"NPC_RECALL_PORT", "80\n", "NPC_RECALL_PORT: '80\\n' " + port},
      {"NPC_RECALL_PORT", "http", "NPC_RECALL_PORT: 'http' " + port},
      {"NPC_RECALL_STORE_DIR", "stores\x1b[2J", "NPC_RECALL_STORE_DIR: 'stores\\x1b[2J' holds a control character"},
      {"NPC_RECALL_READY_FILE", "/no/such/directory/ready.json",
       ready + "'/no/such/directory/ready.json' is in no existing directory"},
      {"NPC_RECALL_READY_FILE", "/tmp", ready + "'/tmp' names a directory, not a file"},
      {"NPC_RECALL_READY_FILE", "/tmp/", ready + "'/tmp/' names a directory, not a file"},
      {"NPC_RECALL_READY_FILE", "ready\n.json", ready + "'ready\\n.json' holds a control character"},
      {"NPC_RECALL_EXIT_WITH_PARENT", "yes", "NPC_RECALL_EXIT_WITH_PARENT: 'yes' is not 0 or 1"},
      {"NPC_RECALL_EXIT_WITH_PARENT", "true", "NPC_RECALL_EXIT_WITH_PARENT: 'true' is not 0 or 1"},
      {"NPC_RECALL_MODEL_TIMEOUT_S", "0", "NPC_RECALL_MODEL_TIMEOUT_S: '0' " + timeout},
      {"NPC_RECALL_MODEL_TIMEOUT_S", "86401", "NPC_RECALL_MODEL_TIMEOUT_S: '86401' " + timeout},
      {"NPC_RECALL_MODEL_TIMEOUT_S", "1.5", "NPC_RECALL_MODEL_TIMEOUT_S: '1.5' " + timeout},
      {"NPC_RECALL_MODEL_TIMEOUT_S", "30s", "NPC_RECALL_MODEL_TIMEOUT_S: '30s' " + timeout},
      {"NPC_RECALL_LOG_LEVEL", "INFO", "NPC_RECALL_LOG_LEVEL: 'INFO' " + levels},
      {"NPC_RECALL_LOG_LEVEL", "warning", "NPC_RECALL_LOG_LEVEL: 'warning' " + levels},
      {"NPC_RECALL_LOG_FORMAT", "xml", "NPC_RECALL_LOG_FORMAT: 'xml' is not one of text, json"},
      {"NPC_RECALL_DATABASE_POOL", "0", "NPC_RECALL_DATABASE_POOL: '0' is not a whole number from 1 to 1000"},
      {"NPC_RECALL_DATABASE_POOL", "1001", "NPC_RECALL_DATABASE_POOL: '1001' is not a whole number from 1 to 1000"},
#if NPC_WITH_POSTGRES
      {"NPC_RECALL_DATABASE_URL", "host=db password=hunter2 colour=red",
       "NPC_RECALL_DATABASE_URL: libpq cannot read it: invalid connection option \"colour\""},
#else
      // A build without the PostgreSQL backend refuses every database.
      {"NPC_RECALL_DATABASE_URL", "host=db password=hunter2", "NPC_RECALL_DATABASE_URL: this build has no PostgreSQL backend"},
#endif
      {"NPC_RECALL_MAX_OPEN_PAIRS", "0", "NPC_RECALL_MAX_OPEN_PAIRS: '0' " + pairs},
      {"NPC_RECALL_MAX_OPEN_PAIRS", "10000001", "NPC_RECALL_MAX_OPEN_PAIRS: '10000001' " + pairs},
      {"NPC_RECALL_MAX_OPEN_PAIRS", "-5", "NPC_RECALL_MAX_OPEN_PAIRS: '-5' " + pairs},
      {"NPC_RECALL_MAX_OPEN_PAIRS", "many", "NPC_RECALL_MAX_OPEN_PAIRS: 'many' " + pairs},
      {"NPC_RECALL_CACHE_MB", "0", "NPC_RECALL_CACHE_MB: '0' " + megabytes},
      {"NPC_RECALL_CACHE_MB", "1G", "NPC_RECALL_CACHE_MB: '1G' " + megabytes},
      {"NPC_RECALL_CACHE_MB", "16777217", "NPC_RECALL_CACHE_MB: '16777217' " + megabytes},
      {"NPC_RECALL_TRACE_TURNS", "1001", "NPC_RECALL_TRACE_TURNS: '1001' is not a whole number of turns from 0 to 1000"},
      {"NPC_RECALL_TRACE_TURNS", "-1", "NPC_RECALL_TRACE_TURNS: '-1' is not a whole number of turns from 0 to 1000"},
      {"OPENAI_BASE_URL", "not a url", "OPENAI_BASE_URL: 'not a url' is not a URL"},
      {"OPENAI_BASE_URL", "api.openai.com/v1", "OPENAI_BASE_URL: 'api.openai.com/v1' is not a URL"},
      {"OPENAI_BASE_URL", "ftp://files.example/v1", "OPENAI_BASE_URL: 'ftp://files.example/v1' is not an http or https URL"},
      {"OPENAI_BASE_URL", "http:///v1", "OPENAI_BASE_URL: 'http:///v1' has no host"},
      {"OPENAI_BASE_URL", "https://", "OPENAI_BASE_URL: 'https://' has no host (read as 'https:')"},
      {"OLLAMA_HOST", "bad host", "OLLAMA_HOST: 'bad host' is not a URL (read as 'http://bad host:11434')"},
      {"OLLAMA_HOST", "ftp://files.example", "OLLAMA_HOST: 'ftp://files.example' is not an http or https URL"},
  };
  for (const Refused& c : cases) {
    set(c.variable, c.value);
    try {
      read_settings();
      ADD_FAILURE() << c.variable << "=" << c.value << " was accepted";
    } catch (const SettingsError& e) {
      EXPECT_EQ(e.what(), c.message) << c.variable << "=" << c.value;
    }
    ::unsetenv(c.variable.c_str());
  }
}

TEST_F(SettingsTest, TheStartLineHidesAPasswordInAUrl) {
  set("OPENAI_BASE_URL", "https://team:hunter2@proxy.example/v1");
  set("OLLAMA_HOST", "http://gpu:s3cret@gpu-box:11434");
  const std::string line = describe(read_settings());
  EXPECT_THAT(line, HasSubstr("OpenAI base URL https://team:***@proxy.example/v1,"));
  EXPECT_THAT(line, HasSubstr("Ollama host http://gpu:***@gpu-box:11434"));
  EXPECT_THAT(line, Not(HasSubstr("hunter2")));
  EXPECT_THAT(line, Not(HasSubstr("s3cret")));
#if NPC_WITH_POSTGRES
  for (const char* url : {"postgresql://npc:hunter2@db.example/game", "host=db.example password=hunter2 dbname=game"}) {
    set("NPC_RECALL_DATABASE_URL", url);
    set("NPC_RECALL_DATABASE_POOL", "4");
    const std::string database = describe(read_settings());
    EXPECT_THAT(database, HasSubstr("database host=db.example dbname=game"));
    EXPECT_THAT(database, HasSubstr("(pool of 4)"));
    EXPECT_THAT(database, Not(HasSubstr("hunter2")));
  }
#endif
}

}  // namespace
}  // namespace npc
