// The real binary: start-up outcomes, the key's handling, clean stops and restarts.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_llm.hpp"
#include "service_process.hpp"
#include "test_http_client.hpp"

namespace npc::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr unsigned short PORT = 7777;
const std::string KEY = "sk-cmdline-key-4242";

// One run of build/npc-recall in its own working directory, its output kept in files.
class Process {
 public:
  Process(const std::filesystem::path& dir, std::vector<std::string> args, std::vector<std::string> extra_env)
      : dir_(dir) {
    std::vector<std::string> env = environment_with(std::move(extra_env));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), NPC_RECALL_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (posix_spawn(&pid_, NPC_RECALL_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0)
      throw std::runtime_error("cannot start npc-recall");
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  // Waits until the service answers on its port; false if it exited first.
  bool wait_until_serving() {
    for (int i = 0; i < 500; ++i) {
      if (port_answers(PORT)) return true;
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_status_ = status;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  int wait() {
    if (pid_ > 0) {
      ::waitpid(pid_, &exit_status_, 0);
      pid_ = -1;
    }
    return exit_status_;
  }
  int terminate() {
    ::kill(pid_, SIGTERM);
    return wait();
  }
  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(dir_ / "stdout.txt"); }
  std::string err() const { return read_file(dir_ / "stderr.txt"); }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("npc-recall-process-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::vector<std::string> env_for(const FakeLlmServer& fake) {
    return {"OPENAI_BASE_URL=" + fake.openai_base_url(), "OLLAMA_HOST=" + fake.ollama_host(),
            "OPENAI_API_KEY=sk-preset-environment-key"};
  }
  static Json save_body(const std::string& message) {
    return Json{{"speaker", "player"},
                {"message", message},
                {"metadata", {{"interpreter_llm_source", "openai"}, {"response_llm_source", "openai"}}}};
  }
  std::filesystem::path dir_;
};

TEST_F(ProcessTest, WithoutAnArgumentExitsNonZeroCreatingNothing) {
  Process service(dir_, {}, {});
  int status = service.wait();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "vector_stores"));
  EXPECT_THAT(service.err(), HasSubstr("usage"));
  EXPECT_FALSE(port_answers(PORT));
}

TEST_F(ProcessTest, StoreRootThatIsAFileFailsBeforeListening) {
  std::ofstream(dir_ / "vector_stores") << "not a directory";
  Process service(dir_, {KEY}, {});
  int status = service.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  EXPECT_THAT(service.err(), HasSubstr("store root"));
}

TEST_F(ProcessTest, PortInUseFailsAfterTheStoreRootWasCreated) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor holder(ioc, {boost::asio::ip::make_address("127.0.0.1"), PORT});
  Process service(dir_, {KEY}, {});
  int status = service.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "vector_stores"));
  EXPECT_THAT(service.err(), HasSubstr("7777"));
}

TEST_F(ProcessTest, CommandLineKeyIsUsedEverywhereAndShownNowhere) {
  FakeLlmServer fake;
  Process service(dir_, {KEY, "ignored-second-argument"}, env_for(fake));
  ASSERT_TRUE(service.wait_until_serving()) << service.err();

  const std::string cmdline = read_file("/proc/" + std::to_string(service.pid()) + "/cmdline");
  EXPECT_THAT(cmdline, Not(HasSubstr(KEY)));
  EXPECT_THAT(cmdline, Not(HasSubstr("cmdline-key")));

  EXPECT_EQ(post_json(PORT, "/save/alice/smith", save_body("hello there")).status, 200);
  Json chat = save_body("what do you sell?");
  chat["system_reaction_prompt"] = "You are a smith.";
  chat["scene_context"] = "forge";
  chat["responder"] = "npc";
  chat["save"] = true;
  EXPECT_EQ(post_json(PORT, "/chat/alice/smith", chat).status, 200);
  // A failing request too: its log line must not carry the key.
  fake.on_chat([](const RecordedRequest&) { return FakeLlmServer::error_answer(400, "invalid_request_error"); });
  EXPECT_EQ(post_json(PORT, "/save/alice/smith", save_body("again")).status, 500);

  const auto requests = fake.requests();
  ASSERT_GE(requests.size(), 8u);  // embeddings, extractions and the reply
  for (const auto& request : requests) EXPECT_EQ(request.headers.at("authorization"), "Bearer " + KEY) << request.target;

  EXPECT_EQ(WEXITSTATUS(service.terminate()), 0);
  EXPECT_THAT(service.out() + service.err(), Not(HasSubstr(KEY)));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "vector_stores"))
    if (entry.is_regular_file()) EXPECT_THAT(read_file(entry.path()), Not(HasSubstr(KEY))) << entry.path();
}

TEST_F(ProcessTest, StopsCleanlyOnSigtermAndARestartFindsTheMemories) {
  FakeLlmServer fake;
  {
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
  prompt["save"] = false;
  TestReply reply = post_json(PORT, "/prompt/bob/guard", prompt);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json docs = reply.json()["context"]["memory_docs"];
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["page_content"], "the north gate is locked at night");
  // Metadata keeps its order and its integer after the restart.
  std::vector<std::string> names;
  for (const auto& [name, value] : docs[0]["metadata"].items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"speaker", "timestamp", "emotion", "importance", "type", "tags"}));
  EXPECT_TRUE(docs[0]["metadata"]["importance"].is_number_integer());
}

}  // namespace
}  // namespace npc::testing
