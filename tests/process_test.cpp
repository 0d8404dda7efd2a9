// The real binary: the command line, the settings, start-up outcomes, the key's handling, clean
// stops and restarts.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "fake_llm.hpp"
#include "service_process.hpp"
#include "test_http_client.hpp"

namespace npc::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Tests that leave NPC_RECALL_PORT unset send their requests here, so the service must choose 7777
// by itself. As the number is fixed, only one such test can run on a machine at a time.
constexpr unsigned short PORT = 7777;
// Starts with "sk-" so that one search for that prefix finds it in any output, and its middle
// part, "cmdline-key", is searched for on its own to catch a key that was wiped only in part.
const std::string KEY = "sk-cmdline-key-4242";

// A port nothing listens on at the moment of the call.
unsigned short free_port() {
  boost::asio::io_context ioc;
  // Port 0 lets the kernel pick a free port. This constructor opens, binds and listens at once, so
  // the io_context never has to run.
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // The number is read while the acceptor is still open. Returning closes it, which frees the port
  // for the service to bind.
  return acceptor.local_endpoint().port();
}

// The names in `dir`, which the service was started in.
std::set<std::string> entries_of(const std::filesystem::path& dir) {
  // Directory iteration has no fixed order; a set makes the result comparable. Only the top level
  // is listed, so a store root made by mistake shows up as one extra name.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Comparing entries_of(dir_) with this set shows that a refused start left no store root or other
// file behind.
const std::set<std::string> ONLY_THE_OUTPUT = {"stdout.txt", "stderr.txt"};

using Process = ServiceProcess;

// Gives each test an empty directory to start the service in. The default store root,
// "vector_stores", is expected inside it, so what one test stores cannot reach the next.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps two runs of this binary apart. Tests within one run share the path,
    // which is why it is emptied both before and after each of them.
    dir_ = std::filesystem::temp_directory_path() / ("npc-recall-process-" + std::to_string(::getpid()));
    // Removing a path that does not exist is no error here, so the first test needs no special
    // case, and leftovers of a run that died before TearDown go too.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Sends both kinds of model traffic to the fake. The preset key differs from KEY, so a test that
  // passes KEY as the argument and then sees it in the authorization header has also shown that
  // the argument wins over the variable.
  std::vector<std::string> env_for(const FakeLlmServer& fake) {
    return {"OPENAI_BASE_URL=" + fake.openai_base_url(), "OLLAMA_HOST=" + fake.ollama_host(),
            "OPENAI_API_KEY=sk-preset-environment-key"};
  }
  // A chat turn with save, to the smith of the forge.
  static Json chat_body(const std::string& message) {
    // Adds to the save body what a turn needs beyond it, so both kinds of request name the same
    // speaker and model sources.
    Json chat = save_body(message);
    chat["system_reaction_prompt"] = "You are a smith.";
    chat["scene_context"] = "forge";
    chat["responder"] = "npc";
    chat["save"] = true;
    return chat;
  }
  static Json save_body(const std::string& message) {
    return Json{{"speaker", "player"},
                {"message", message},
                {"metadata", {{"interpreter_llm_source", "openai"}, {"response_llm_source", "openai"}}}};
  }
  std::filesystem::path dir_;
};

struct CommandLineCase {
  std::string name;
  std::vector<std::string> args;
  // Also decides which stream is examined: with 0 the text belongs on standard output and standard
  // error must be empty, with anything else the reverse.
  int exit_status;
  std::string first_line;  // of standard output when the status is 0, else of standard error
};

// Options and a missing key end the program before anything is made or bound.
TEST_F(ProcessTest, CommandLineOptionsAndUsageErrorsStartNothing) {
  // Serves two checks: it is the first line of the help text, and in a usage error it must begin a
  // later line, after the complaint.
  const std::string usage = "usage: npc-recall [OPENAI_API_KEY]";
  const std::vector<CommandLineCase> cases = {
      {"help", {"--help"}, 0, usage},
      {"help after a key", {KEY, "--help"}, 0, usage},
      {"an unknown option after the key", {KEY, "--port", "9000"}, 2, "npc-recall: unknown option --port"},
      {"an option's value is not echoed", {"--key=sk-typed-as-an-option"}, 2, "npc-recall: unknown option --key"},
      {"the first option decides", {"--verbose", "--help"}, 2, "npc-recall: unknown option --verbose"},
      {"the end-of-options marker", {"--", KEY}, 2, "npc-recall: unknown option --"},
      {"no key anywhere", {}, 2, "npc-recall: no OpenAI API key: give it as the argument or in OPENAI_API_KEY"},
  };
  for (const CommandLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, because all cases share dir_ and a file left by an earlier one would
    // be blamed on the current one.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Process program(dir_, c.args, {"OPENAI_API_KEY="});
    const int status = program.wait();
    // WEXITSTATUS means something only after a normal exit. A program killed by a signal stops the
    // test here instead of having a meaningless number compared.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exit_status);
    const std::string shown = c.exit_status == 0 ? program.out() : program.err();
    // If the output has no line feed, find gives npos and substr returns the whole text, so a
    // single unterminated line is still compared correctly.
    EXPECT_EQ(shown.substr(0, shown.find('\n')), c.first_line);
    if (c.exit_status == 0) {
      EXPECT_EQ(program.err(), "");
    } else {
      EXPECT_EQ(program.out(), "");
      EXPECT_THAT(program.err(), HasSubstr("\n" + usage));
    }
    // KEY and the value typed after "--key=" both contain "sk-", so this one check covers an echo
    // of either, on either stream.
    EXPECT_THAT(program.out() + program.err(), Not(HasSubstr("sk-")));
    EXPECT_EQ(entries_of(dir_), ONLY_THE_OUTPUT);
  }
}

TEST_F(ProcessTest, HelpNamesEverySettingAndExitStatusAndVersionIsOneLine) {
  Process help(dir_, {"--help"}, {});
  // The raw wait status is compared, not WEXITSTATUS: it is 0 only for a normal exit with status
  // 0, so death by a signal fails as well.
  ASSERT_EQ(help.wait(), 0);
  for (const char* name : {"OPENAI_API_KEY", "NPC_RECALL_PORT", "NPC_RECALL_STORE_DIR", "NPC_RECALL_MODEL_TIMEOUT_S",
                           "NPC_RECALL_LOG_LEVEL", "NPC_RECALL_LOG_FORMAT", "OPENAI_BASE_URL", "OLLAMA_HOST",
                           "Exit status", "0  stopped cleanly", "1  a setting was refused", "2  usage",
                           "3  the port cannot be bound"})
    EXPECT_THAT(help.out(), HasSubstr(name));

  // A directory of its own keeps the output files of this second program apart from those of the
  // help run, whose object is still alive.
  std::filesystem::create_directories(dir_ / "version");
  Process version(dir_ / "version", {"--version"}, {});
  ASSERT_EQ(version.wait(), 0);
  // regex_match must cover the whole output, so a second line or a missing final line feed fails,
  // which a search would let pass.
  EXPECT_TRUE(std::regex_match(version.out(), std::regex("npc-recall [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out();
}

struct BadSetting {
  std::string setting;  // NAME=value
  std::string message;  // the whole of standard error
};

// One refused value of each variable stops the start, before the store root is made, with one line.
TEST_F(ProcessTest, ABadSettingStopsTheStartWithOneLineAndExitStatus1) {
  // Each message quotes the refused value. The store directory case holds a real line feed and
  // expects it shown as a backslash and an "n", which keeps the error on one line.
  const std::vector<BadSetting> cases = {
      {"NPC_RECALL_PORT=99999", "NPC_RECALL_PORT: '99999' is not a port number from 1 to 65535, or 0 for any free port"},
      {"NPC_RECALL_STORE_DIR=stores\nelsewhere", "NPC_RECALL_STORE_DIR: 'stores\\nelsewhere' holds a control character"},
      {"NPC_RECALL_MODEL_TIMEOUT_S=ten",
       "NPC_RECALL_MODEL_TIMEOUT_S: 'ten' is not a whole number of seconds from 1 to 86400"},
      {"NPC_RECALL_LOG_LEVEL=verbose",
       "NPC_RECALL_LOG_LEVEL: 'verbose' is not one of trace, debug, info, warn, error, critical, off"},
      {"NPC_RECALL_LOG_FORMAT=logfmt", "NPC_RECALL_LOG_FORMAT: 'logfmt' is not one of text, json"},
      {"OPENAI_BASE_URL=not a url", "OPENAI_BASE_URL: 'not a url' is not a URL"},
      {"OLLAMA_HOST=ftp://ollama.example", "OLLAMA_HOST: 'ftp://ollama.example' is not an http or https URL"},
  };
  for (const BadSetting& c : cases) {
    SCOPED_TRACE(c.setting);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // A valid key is given, so the setting is the only reason left to refuse the start. No fake
    // model server is needed, since the program must end before it calls a model.
    Process service(dir_, {KEY}, {c.setting});
    const int status = service.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // Equality instead of a substring: any log line before or after the message would fail the
    // case.
    EXPECT_EQ(service.err(), "npc-recall: " + c.message + "\n");
    EXPECT_EQ(service.out(), "");
    EXPECT_EQ(entries_of(dir_), ONLY_THE_OUTPUT);
  }
}

// Every setting away from its default at once, the key from OPENAI_API_KEY, JSON log lines.
TEST_F(ProcessTest, TheSettingsInUseAreNamedAtStartAndFollowed) {
  FakeLlmServer fake;
  const unsigned short port = free_port();
  // A store directory whose name needs escaping in JSON, with a byte that is not UTF-8.
  const std::string store_name = "stores \"quoted\" back\\slash \xff";
  // The test makes neither "elsewhere" nor the directory under it, so the service has to create
  // the missing parent too.
  const std::filesystem::path store = dir_ / "elsewhere" / store_name;
  const std::string env_key = "sk-environment-key-5151";
  Process service(dir_, {},
                  {"OPENAI_BASE_URL=" + fake.openai_base_url(), "OLLAMA_HOST=" + fake.ollama_host(),
                   "OPENAI_API_KEY=" + env_key, "NPC_RECALL_PORT=" + std::to_string(port),
                   "NPC_RECALL_STORE_DIR=" + store.string(), "NPC_RECALL_MODEL_TIMEOUT_S=42",
                   "NPC_RECALL_LOG_LEVEL=debug", "NPC_RECALL_LOG_FORMAT=json", "NPC_RECALL_MAX_OPEN_PAIRS=500",
                   "NPC_RECALL_CACHE_MB=64"});
  ASSERT_TRUE(service.wait_until_serving(port)) << service.err();
  EXPECT_TRUE(listens_on_port(service.pid(), port));
  // Shows that the chosen port replaces the default one and is not opened beside it.
  EXPECT_FALSE(listens_on_port(service.pid(), PORT));

  const std::string body = save_body("the well is dry").dump();
  // Sends the same save each time and varies only the Origin header, so a different status can
  // come only from the origin check.
  auto save_from = [&](const std::string& origin) {
    return send_request(port, "POST", "/save/alice/smith", body, {{"Content-Type", "application/json"}, {"Origin", origin}});
  };
  // The service's own origin follows its port.
  EXPECT_EQ(save_from("http://127.0.0.1:" + std::to_string(port)).status, 200);
  EXPECT_EQ(save_from("http://localhost:" + std::to_string(port)).status, 200);
  // 7777 would be the service's own origin by default. With another port in use it is a foreign
  // one and must be refused.
  EXPECT_EQ(save_from("http://127.0.0.1:7777").status, 403);
  EXPECT_TRUE(std::filesystem::is_directory(store));
  EXPECT_FALSE(std::filesystem::is_empty(store));
  // The default root must not appear next to the configured one.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "vector_stores"));
  // at() throws when the header is missing, so a model request sent without any key fails the test
  // just as one with a wrong key does.
  for (const auto& request : fake.requests()) EXPECT_EQ(request.headers.at("authorization"), "Bearer " + env_key);
  // Kept while the service runs, to be compared with the pid in its listening record once the log
  // is read.
  const pid_t pid = service.pid();
  // The service is stopped before its log is read, so the lines checked below include those
  // written during the stop.
  EXPECT_EQ(WEXITSTATUS(service.terminate()), 0);

  std::vector<std::string> messages;
  std::istringstream lines(service.err());
  for (std::string line; std::getline(lines, line);) {
    Json entry = Json::parse(line);  // throws on a line that is not one JSON value
    // The one record of the listening service, beside the log's entries.
    if (entry.contains("event")) {
      // The whole object is compared, so a missing, changed or additional member fails.
      EXPECT_EQ(entry, (Json{{"event", "listening"}, {"address", "127.0.0.1"}, {"port", port}, {"pid", pid}}));
      continue;
    }
    ASSERT_TRUE(entry.is_object()) << line;
    // Exactly three members are allowed: time, level and message, each checked below. A new member
    // in the log entries needs a change here.
    EXPECT_EQ(entry.size(), 3u) << line;
    EXPECT_TRUE(std::regex_match(entry["time"].get<std::string>(),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z")))
        << line;
    EXPECT_TRUE(entry["level"].is_string()) << line;
    messages.push_back(entry["message"].get<std::string>());
  }
  std::string shown_store = store.string();
  // A JSON string cannot carry the lone byte 0xFF, so the log shows the three-byte replacement
  // character in its place. The quotes and the backslash need no such step: parsing the line has
  // already undone their escapes.
  shown_store.replace(shown_store.find('\xff'), 1, "\xEF\xBF\xBD");  // U+FFFD
  // Every value set above must appear in this one line. The 20 traced turns are not set by this
  // test, so that is the figure the service reports when left alone.
  const std::string start_line = "settings: port " + std::to_string(port) + ", store dir " + shown_store +
                                 ", model time-out 42 s, log level debug, log format json, traced turns per pair 20, "
                                 "open pairs at most 500, store cache 64 MiB, OpenAI base URL " +
                                 fake.openai_base_url() + ", Ollama host " + fake.ollama_host();
  EXPECT_THAT(messages, ::testing::Contains(start_line));
  EXPECT_THAT(messages, ::testing::Contains("listening on http://127.0.0.1:" + std::to_string(port)));
  EXPECT_THAT(service.out() + service.err(), Not(HasSubstr(env_key)));
}

// A model call longer than the time-out fails the request; warn hides the info lines.
TEST_F(ProcessTest, TheModelTimeOutAndTheLogLevelApply) {
  FakeLlmServer fake;
  // Four seconds against a time-out of one: the fake's answer cannot arrive in time, and the
  // margin keeps a slow machine from changing the outcome.
  fake.set_delay(std::chrono::seconds(4));
  std::vector<std::string> env = env_for(fake);
  env.push_back("NPC_RECALL_MODEL_TIMEOUT_S=1");
  // warn must drop the two start-up lines, which are info, yet keep the report of the failed call.
  // The checks at the end look for both effects.
  env.push_back("NPC_RECALL_LOG_LEVEL=warn");
  Process service(dir_, {KEY}, env);
  ASSERT_TRUE(service.wait_until_serving()) << service.err();
  EXPECT_EQ(post_json(PORT, "/save/alice/smith", save_body("quick, please")).status, 500);
  EXPECT_EQ(WEXITSTATUS(service.terminate()), 0);
  EXPECT_THAT(service.err(), HasSubstr("timed out"));
  EXPECT_THAT(service.err(), Not(HasSubstr("settings:")));
  EXPECT_THAT(service.err(), Not(HasSubstr("listening on")));
}

TEST_F(ProcessTest, StoreRootThatIsAFileFailsBeforeListening) {
  // A plain file takes the name of the default store root, so the directory cannot be created
  // there.
  std::ofstream(dir_ / "vector_stores") << "not a directory";
  Process service(dir_, {KEY}, {});
  int status = service.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  EXPECT_THAT(service.err(), HasSubstr("store root"));
}

TEST_F(ProcessTest, PortInUseFailsAfterTheStoreRootWasCreated) {
  boost::asio::io_context ioc;
  // Listens on the service's port until the test ends, so the service's own bind must fail.
  boost::asio::ip::tcp::acceptor holder(ioc, {boost::asio::ip::make_address("127.0.0.1"), PORT});
  Process service(dir_, {KEY}, {});
  int status = service.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  // Pins the order of the start: the store root is made first and the port bound after it.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "vector_stores"));
  EXPECT_THAT(service.err(), HasSubstr("7777"));
}

TEST_F(ProcessTest, WithoutArgumentOrVariableTheKeyComesFromTheSystemdCredential) {
  FakeLlmServer fake;
  const std::string credential_key = "sk-credential-key-5151";
  std::filesystem::create_directories(dir_ / "credentials");
  // The file ends with a line feed, but the header expected below is "Bearer
  // sk-credential-key-5151" without one, so the service has to strip it when it reads the key.
  std::ofstream(dir_ / "credentials" / "openai_api_key") << credential_key << "\n";
  // Written out instead of taken from env_for, which would put a preset key in OPENAI_API_KEY and
  // so hide the credential file.
  std::vector<std::string> env = {"OPENAI_BASE_URL=" + fake.openai_base_url(), "OLLAMA_HOST=" + fake.ollama_host(),
                                  "OPENAI_API_KEY=", "CREDENTIALS_DIRECTORY=" + (dir_ / "credentials").string()};
  Process service(dir_, {}, env);
  ASSERT_TRUE(service.wait_until_serving()) << service.err();
  EXPECT_EQ(post_json(PORT, "/save/alice/smith", save_body("hello there")).status, 200);
  // Without this, the loop below would pass with no requests to look at.
  ASSERT_FALSE(fake.requests().empty());
  for (const auto& request : fake.requests()) EXPECT_EQ(request.headers.at("authorization"), "Bearer " + credential_key);
  EXPECT_EQ(WEXITSTATUS(service.terminate()), 0);
  EXPECT_THAT(service.out() + service.err(), Not(HasSubstr(credential_key)));
}

TEST_F(ProcessTest, HealthAndMetricsOfTheRealProgramAfterAKnownSetOfRequests) {
  FakeLlmServer fake;
  Process service(dir_, {KEY}, env_for(fake));
  ASSERT_TRUE(service.wait_until_serving()) << service.err();
  EXPECT_EQ(send_request(PORT, "GET", "/healthz", "").json(), (Json{{"status", "ok"}}));
  EXPECT_EQ(send_request(PORT, "GET", "/readyz", "").json(), (Json{{"status", "ready"}}));
  EXPECT_EQ(send_request(PORT, "HEAD", "/", "").status, 200);

  // Two saves and one chat turn with save: two embeddings and one extraction per stored line,
  // two analyses of the memories and one reply per turn.
  ASSERT_EQ(post_json(PORT, "/save/alice/smith", save_body("hello there")).status, 200);
  ASSERT_EQ(post_json(PORT, "/save/alice/smith", save_body("the forge is hot")).status, 200);
  const Json chat = chat_body("what do you sell?");
  ASSERT_EQ(post_json(PORT, "/chat/alice/smith", chat).status, 200);

  // Read after the replies above have come back. The figures agree with each other: two saves and
  // the chat turn's two lines give 4 memories of one pair, 4 extractions plus 2 analyses give 6
  // gpt-4-turbo calls, and 6 calls of 10 prompt tokens give 60.
  const TestReply metrics = send_request(PORT, "GET", "/metrics", "");
  ASSERT_EQ(metrics.status, 200);
  for (const char* line : {
           "npc_recall_requests_total{route=\"/save/{player_id}/{npc_id}\",status=\"200\"} 2\n",
           "npc_recall_requests_total{route=\"/chat/{player_id}/{npc_id}\",status=\"200\"} 1\n",
           "npc_recall_requests_total{route=\"/healthz\",status=\"200\"} 1\n",
           "npc_recall_model_calls_total{kind=\"embedding\",model=\"text-embedding-3-small\",outcome=\"ok\"} 5\n",
           "npc_recall_model_calls_total{kind=\"extraction\",model=\"gpt-4-turbo\",outcome=\"ok\"} 6\n",
           "npc_recall_model_calls_total{kind=\"reply\",model=\"gpt-4o\",outcome=\"ok\"} 1\n",
           // 10 prompt tokens per chat completion of the fake, one per embedded word
           "npc_recall_model_tokens_total{model=\"gpt-4-turbo\",type=\"prompt\"} 60\n",
           "npc_recall_open_pairs 1\n",
           "npc_recall_open_pair_memories 4\n",
       }) {
    // Each expected text ends in a line feed, so the full value is matched: a count of 1 is not
    // found in a line that says 10.
    EXPECT_NE(metrics.body.find(line), std::string::npos) << line << metrics.body;
  }
  EXPECT_EQ(WEXITSTATUS(service.terminate()), 0);
}

TEST_F(ProcessTest, CommandLineKeyIsUsedEverywhereAndShownNowhere) {
  FakeLlmServer fake;
  Process service(dir_, {KEY, "ignored-second-argument"}, env_for(fake));
  ASSERT_TRUE(service.wait_until_serving()) << service.err();

  // Linux shows the argument memory of the running process here, so the key is absent only if the
  // service has overwritten it in place by the time it serves.
  const std::string cmdline = read_file("/proc/" + std::to_string(service.pid()) + "/cmdline");
  EXPECT_THAT(cmdline, Not(HasSubstr(KEY)));
  EXPECT_THAT(cmdline, Not(HasSubstr("cmdline-key")));

  EXPECT_EQ(post_json(PORT, "/save/alice/smith", save_body("hello there")).status, 200);
  const Json chat = chat_body("what do you sell?");
  EXPECT_EQ(post_json(PORT, "/chat/alice/smith", chat).status, 200);
  // A failing request too: its log line must not carry the key.
  fake.on_chat([](const RecordedRequest&) { return FakeLlmServer::error_answer(400, "invalid_request_error"); });
  // Comes after the two successful requests because the handler just installed makes every later
  // chat completion fail with 400.
  EXPECT_EQ(post_json(PORT, "/save/alice/smith", save_body("again")).status, 500);

  // Taken after the failed save, so the key is checked on the requests of that one as well.
  const auto requests = fake.requests();
  ASSERT_GE(requests.size(), 8u);  // embeddings, extractions and the reply
  for (const auto& request : requests) EXPECT_EQ(request.headers.at("authorization"), "Bearer " + KEY) << request.target;

  EXPECT_EQ(WEXITSTATUS(service.terminate()), 0);
  EXPECT_THAT(service.out() + service.err(), Not(HasSubstr(KEY)));
  // Stored files are searched too, at any depth. The iterator throws if the store root does not
  // exist, so the loop cannot pass by finding nothing to open.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "vector_stores"))
    if (entry.is_regular_file()) {
      EXPECT_THAT(read_file(entry.path()), Not(HasSubstr(KEY))) << entry.path();
    }
}

TEST_F(ProcessTest, SigtermWithAModelCallHeldAnswersTheRequest503AndExitsCleanly) {
  FakeLlmServer fake;
  fake.set_delay(std::chrono::seconds(60));  // the save's analysis never comes back in time
  Process service(dir_, {KEY}, env_for(fake));
  ASSERT_TRUE(service.wait_until_serving()) << service.err();
  // post_json returns only when the reply is there, so the request needs its own thread while this
  // one sends the signal.
  auto held = std::async(std::launch::async, [] { return post_json(PORT, "/save/bob/guard", save_body("held")); });
  // Once the fake has received a request, the save is known to be inside a model call. A signal
  // sent earlier could meet the service before it had taken the request.
  ASSERT_TRUE(fake.wait_for_requests(1, std::chrono::seconds(10)));
  // Stopping comes before held.get(): the fake holds its answer for 60 seconds, so it is the stop
  // that ends the wait.
  const int status = service.terminate();
  const TestReply reply = held.get();
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.json(), (Json{{"error", "the service is stopping"}}));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ProcessTest, SigtermEndsABegunStreamWithAnErrorEventAndAnswersTheOthers503) {
  FakeLlmServer fake;
  fake.set_delay(std::chrono::seconds(60));  // every model call is held past the stop grace
  std::vector<std::string> env = env_for(fake);
  env.push_back("NPC_RECALL_MAX_OPEN_PAIRS=1");  // so a second pair waits for room in its envelope
  Process service(dir_, {KEY}, env);
  ASSERT_TRUE(service.wait_until_serving()) << service.err();
  auto chat = std::async(std::launch::async, [] { return post_json(PORT, "/chat/bob/guard", chat_body("held")); });
  // The requests are started one at a time, each after the fake has seen the one before. That way
  // a count of 1 means the chat is held, and a count of 2 means the stream has begun.
  ASSERT_TRUE(fake.wait_for_requests(1, std::chrono::seconds(10)));
  auto begun = std::async(std::launch::async,
                          [] { return post_json(PORT, "/chat/bob/guard/stream", chat_body("held as well")); });
  ASSERT_TRUE(fake.wait_for_requests(2, std::chrono::seconds(10)));
  // With room for one pair and bob's in use, ann's request cannot reach a model. The fake never
  // sees it, which is why a short sleep has to stand in for wait_for_requests.
  auto unbegun = std::async(std::launch::async,
                            [] { return post_json(PORT, "/chat/ann/guard/stream", chat_body("no room yet")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // it reaches its wait for room
  const int status = service.terminate();

  // The stream that had begun ends whole, with the stop as its last event, never looking done.
  const TestReply stream = begun.get();
  // The status had already been sent when the stop came, so it stays 200 and the failure can be
  // told only by an event in the body.
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.headers.at("content-type"), "text/event-stream");
  // The whole body is compared, so the error event must be the only one, closed by its empty line.
  EXPECT_EQ(stream.body, "event: error\ndata: {\"error\":\"the service is stopping\",\"step\":\"shutdown\"}\n\n");
  // /chat, and a stream still in its envelope, are answered 503 alike.
  const Json stopping = {{"error", "the service is stopping"}};
  // A future hands over its value only once, so both replies are taken here and then held to the
  // same three checks.
  for (const TestReply& reply : {chat.get(), unbegun.get()}) {
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.headers.at("content-type"), "application/json");
    EXPECT_EQ(reply.json(), stopping);
  }
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Each access line names its route and pair.
  const std::string log = service.out() + service.err();
  // The braces are escaped because the route is logged as its pattern, with literal braces, not
  // with the names filled in. The duration varies, so any digits and dots are accepted.
  EXPECT_THAT(log, ContainsRegex(R"(POST /chat/\{player_id\}/\{npc_id\} 503 [0-9.]+ ms pair key "bob_guard")"));
  EXPECT_THAT(log, ContainsRegex(R"(POST /chat/\{player_id\}/\{npc_id\}/stream 200 [0-9.]+ ms pair key "bob_guard")"));
  EXPECT_THAT(log, ContainsRegex(R"(POST /chat/\{player_id\}/\{npc_id\}/stream 503 [0-9.]+ ms pair key "ann_guard")"));
  // A request cut off by the stop must still be logged under its route, not with a dash in its
  // place.
  EXPECT_THAT(log, Not(HasSubstr("POST - 503")));
}

TEST_F(ProcessTest, StopsCleanlyOnSigtermAndARestartFindsTheMemories) {
  FakeLlmServer fake;
  {
    // The inner block ends the first service object before the second starts, since both use the
    // same directory and port. The fake outlives both.
    Process service(dir_, {KEY}, env_for(fake));
    ASSERT_TRUE(service.wait_until_serving()) << service.err();
    ASSERT_EQ(post_json(PORT, "/save/bob/guard", save_body("the north gate is locked at night")).status, 200);
    int status = service.terminate();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  Process service(dir_, {KEY}, env_for(fake));
  ASSERT_TRUE(service.wait_until_serving()) << service.err();
  Json prompt = save_body("is the north gate locked?");
  prompt["system_reaction_prompt"] = "You are a guard.";
  prompt["scene_context"] = "gatehouse";
  // The question itself is not to be stored, which leaves the line saved before the restart as the
  // only memory to find.
  prompt["save"] = false;
  TestReply reply = post_json(PORT, "/prompt/bob/guard", prompt);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json docs = reply.json()["context"]["memory_docs"];
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["page_content"], "the north gate is locked at night");
  // Metadata keeps its order and its integer after the restart.
  std::vector<std::string> names;
  for (const auto& [name, value] : docs[0]["metadata"].items()) names.push_back(name);
  // Comparing lists of names checks their order as well as their presence.
  EXPECT_EQ(names, (std::vector<std::string>{"speaker", "timestamp", "emotion", "importance", "type", "tags"}));
  // A number that came back from the store as 3.0 instead of 3 would fail here, although the two
  // compare equal.
  EXPECT_TRUE(docs[0]["metadata"]["importance"].is_number_integer());
}

}  // namespace
}  // namespace npc::testing
