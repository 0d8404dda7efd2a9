// The real binary started as a game starts it: on a port the system picks, announced on
// standard error and in a ready file; stopped by the end of its standard input; refused on a
// store directory another service holds.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_llm.hpp"
#include "service_process.hpp"
#include "test_http_client.hpp"

namespace npc::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Input = ServiceProcess::Input;

const std::string KEY = "sk-game-launch-key";

// The lines of `text` that hold `part`.
std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find(part) != std::string::npos) found.push_back(line);
  return found;
}

// Waits until `path` exists or the service exits; its content, empty if it never came.
std::string wait_for_file(ServiceProcess& service, const std::filesystem::path& path) {
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(path)) return read_file(path);
    if (::kill(service.pid(), 0) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

// The port of the listening record on `service`'s standard error, waiting for it; 0 if none came.
unsigned short announced_port(ServiceProcess& service) {
  for (int i = 0; i < 500; ++i) {
    const auto records = lines_with(service.err(), "\"event\":\"listening\"");
    if (!records.empty()) return static_cast<unsigned short>(Json::parse(records.front())["port"].get<int>());
    int status;
    if (::waitpid(service.pid(), &status, WNOHANG) != 0) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

Json save_body(const std::string& message) {
  return Json{{"speaker", "player"},
              {"message", message},
              {"metadata", {{"interpreter_llm_source", "openai"}, {"response_llm_source", "openai"}}}};
}

class GameLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("npc-recall-launch-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::vector<std::string> env(std::vector<std::string> more) const {
    more.push_back("OPENAI_BASE_URL=" + fake_.openai_base_url());
    more.push_back("OLLAMA_HOST=" + fake_.ollama_host());
    more.push_back("OPENAI_API_KEY=" + KEY);
    return more;
  }
  FakeLlmServer fake_;
  std::filesystem::path dir_;
};

struct LogCase {
  std::string name;
  std::vector<std::string> settings;
};

// Whatever the log's level and format, one record names the port the system chose, the ready
// file holds the same line and nothing else is left beside it, and a clean stop removes it.
TEST_F(GameLaunchTest, PortZeroIsAnnouncedOnceOnStandardErrorAndInTheReadyFile) {
  const std::vector<LogCase> cases = {
      {"text log", {}},
      {"log off", {"NPC_RECALL_LOG_LEVEL=off"}},
      {"json log", {"NPC_RECALL_LOG_FORMAT=json"}},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path ready_dir = dir_ / c.name;
    std::filesystem::create_directories(ready_dir);
    std::vector<std::string> settings = c.settings;
    settings.push_back("NPC_RECALL_PORT=0");
    settings.push_back("NPC_RECALL_READY_FILE=" + (ready_dir / "ready.json").string());
    ServiceProcess service(ready_dir, {}, env(settings));
    const std::string ready = wait_for_file(service, ready_dir / "ready.json");
    ASSERT_FALSE(ready.empty()) << service.err();
    ASSERT_EQ(ready.back(), '\n');
    const Json record = Json::parse(ready);
    const int port = record["port"].get<int>();
    EXPECT_EQ(ready, "{\"event\":\"listening\",\"address\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
                         ",\"pid\":" + std::to_string(service.pid()) + "}\n");
    ASSERT_GT(port, 0);
    EXPECT_NE(port, 7777);
    EXPECT_TRUE(listens_on_port(service.pid(), static_cast<unsigned short>(port)));
    EXPECT_EQ(post_json(static_cast<unsigned short>(port), "/save/alice/smith", save_body("hello")).status, 200);
    // The only file beside it: no temporary one left over.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(ready_dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ready.json", "stderr.txt", "stdout.txt", "vector_stores"}));

    EXPECT_EQ(WEXITSTATUS(service.terminate()), 0);
    EXPECT_FALSE(std::filesystem::exists(ready_dir / "ready.json"));
    const std::string err = service.err();
    EXPECT_EQ(lines_with(err, "\"event\":\"listening\""), std::vector<std::string>{ready.substr(0, ready.size() - 1)});
    if (c.settings.empty()) {
      // The start line names the port in use, not 0.
      EXPECT_THAT(err, HasSubstr("settings: port " + std::to_string(port) + ", "));
      EXPECT_THAT(err, HasSubstr(", ready file " + (ready_dir / "ready.json").string()));
    }
    if (c.name == "json log") {
      std::istringstream lines(err);
      for (std::string line; std::getline(lines, line);) EXPECT_TRUE(Json::parse(line).is_object()) << line;
    }
    EXPECT_THAT(err, Not(HasSubstr(KEY)));
  }
}

// A ready file that cannot be written stops the start, at the settings when its directory is
// missing, else once listening: a game would wait for it forever.
TEST_F(GameLaunchTest, AReadyFileThatCannotBeWrittenStopsTheService) {
  const std::string missing_path = (dir_ / "nowhere" / "ready.json").string();
  ServiceProcess missing(dir_, {}, env({"NPC_RECALL_PORT=0", "NPC_RECALL_READY_FILE=" + missing_path}));
  const int missing_status = missing.wait();
  ASSERT_TRUE(WIFEXITED(missing_status));
  EXPECT_EQ(WEXITSTATUS(missing_status), 1);
  EXPECT_EQ(missing.err(), "npc-recall: NPC_RECALL_READY_FILE: '" + missing_path + "' is in no existing directory\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "vector_stores"));

  // A directory no one may make files in, root included.
  std::filesystem::create_directories(dir_ / "refused");
  ServiceProcess refused(dir_ / "refused", {}, env({"NPC_RECALL_PORT=0", "NPC_RECALL_READY_FILE=/proc/npc-recall-ready"}));
  const int refused_status = refused.wait();
  ASSERT_TRUE(WIFEXITED(refused_status));
  EXPECT_EQ(WEXITSTATUS(refused_status), 1);
  const std::string err = refused.err();
  EXPECT_THAT(err, HasSubstr("\nnpc-recall: cannot write /proc/npc-recall-ready: "));
  EXPECT_EQ(lines_with(err, "npc-recall: ").size(), 1u) << err;
}

// The end of standard input stops the service as SIGTERM does: a request held by a model call
// is answered 503 at the end of the grace, and the exit is clean.
TEST_F(GameLaunchTest, WithExitWithParentTheEndOfInputStopsTheServiceCleanly) {
  fake_.set_delay(std::chrono::seconds(60));
  ServiceProcess service(dir_, {}, env({"NPC_RECALL_PORT=0", "NPC_RECALL_EXIT_WITH_PARENT=1"}), Input::pipe);
  const unsigned short port = announced_port(service);
  ASSERT_NE(port, 0) << service.err();
  auto held = std::async(std::launch::async, [port] { return post_json(port, "/save/bob/guard", save_body("held")); });
  ASSERT_TRUE(fake_.wait_for_requests(1, std::chrono::seconds(10)));
  const auto closed_at = std::chrono::steady_clock::now();
  service.close_input();
  const TestReply reply = held.get();
  const int status = service.wait();
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, std::chrono::seconds(4));  // the grace of 5 s
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.json(), (Json{{"error", "the service is stopping"}}));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(service.err(), HasSubstr("stopping: standard input ended"));
}

// Without the setting, the input's end changes nothing; with it, input that is read and
// discarded does not stop the service either.
TEST_F(GameLaunchTest, TheEndOfInputStopsOnlyWhenAskedAndInputBeforeItIsIgnored) {
  ServiceProcess deaf(dir_, {}, env({"NPC_RECALL_PORT=0"}), Input::pipe);
  const unsigned short deaf_port = announced_port(deaf);
  ASSERT_NE(deaf_port, 0) << deaf.err();
  deaf.close_input();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(send_request(deaf_port, "GET", "/healthz", "").status, 200);
  EXPECT_EQ(WEXITSTATUS(deaf.terminate()), 0);

  std::filesystem::create_directories(dir_ / "second");
  ServiceProcess child(dir_ / "second", {}, env({"NPC_RECALL_PORT=0", "NPC_RECALL_EXIT_WITH_PARENT=1"}), Input::pipe);
  const unsigned short port = announced_port(child);
  ASSERT_NE(port, 0) << child.err();
  child.write_input("status?\nmore lines a game might send\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(send_request(port, "GET", "/healthz", "").status, 200);
  child.close_input();
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A second service on a held store directory stops at once with one line, touching nothing;
// the lock ends with its holder however the holder ends, killed included.
TEST_F(GameLaunchTest, ASecondServiceOnTheSameStoreDirectoryIsRefusedUntilTheFirstEnds) {
  for (int stop_signal : {SIGTERM, SIGKILL}) {
    const std::string name = stop_signal == SIGTERM ? "first stopped" : "first killed";
    SCOPED_TRACE(name);
    const std::filesystem::path run = dir_ / name;
    for (const char* place : {"first", "second", "third"}) std::filesystem::create_directories(run / place);
    ServiceProcess first(run / "first", {}, env({"NPC_RECALL_PORT=0", "NPC_RECALL_STORE_DIR=../stores"}));
    const unsigned short port = announced_port(first);
    ASSERT_NE(port, 0) << first.err();
    ASSERT_EQ(post_json(port, "/save/alice/smith", save_body("the well is dry")).status, 200);

    // The same directory by another path.
    ServiceProcess second(run / "second", {}, env({"NPC_RECALL_PORT=0", "NPC_RECALL_STORE_DIR=" + (run / "stores").string()}));
    const int refused = second.wait();
    ASSERT_TRUE(WIFEXITED(refused));
    EXPECT_EQ(WEXITSTATUS(refused), 1);
    EXPECT_EQ(second.err(), "npc-recall: the store directory " + (run / "stores").string() + " is in use by another npc-recall (process " +
                                std::to_string(first.pid()) +
                                "); stop it, or give this one another NPC_RECALL_STORE_DIR\n");
    EXPECT_EQ(second.out(), "");
    // The first serves on, its memory there.
    EXPECT_EQ(post_json(port, "/save/alice/smith", save_body("and the mill is closed")).status, 200);

    ::kill(first.pid(), stop_signal);
    first.wait();
    ServiceProcess third(run / "third", {}, env({"NPC_RECALL_PORT=0", "NPC_RECALL_STORE_DIR=../stores"}));
    const unsigned short third_port = announced_port(third);
    ASSERT_NE(third_port, 0) << third.err();
    Json prompt = save_body("is the well dry?");
    prompt["system_reaction_prompt"] = "You are a smith.";
    prompt["scene_context"] = "forge";
    prompt["save"] = false;
    const TestReply reply = post_json(third_port, "/prompt/alice/smith", prompt);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json()["context"]["memory_docs"].size(), 2u);
    EXPECT_EQ(WEXITSTATUS(third.terminate()), 0);
  }
}

}  // namespace
}  // namespace npc::testing
