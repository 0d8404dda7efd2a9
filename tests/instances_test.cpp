// Two real service processes on one PostgreSQL database, over HTTP on two ports: what one
// acknowledges the other finds, concurrent adds to one pair, equal orders of ties, a return to
// a checkpoint through either, and the database stopped and started again under load.
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_llm.hpp"
#include "postgres_server.hpp"
#include "service_process.hpp"
#include "test_http_client.hpp"

namespace npc::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr unsigned short FIRST_PORT = 7777;
constexpr unsigned short SECOND_PORT = 7778;
// Never needed by the test server (it trusts its socket): it shows that no log line repeats it.
constexpr const char* PASSWORD = "pw-never-shown-5150";

Json save_body(const std::string& message) {
  return Json{{"speaker", "player"},
              {"message", message},
              {"metadata", {{"interpreter_llm_source", "openai"}, {"response_llm_source", "openai"}}}};
}

Json prompt_body(const std::string& message) {
  Json body = save_body(message);
  body["system_reaction_prompt"] = "You are Mara, a miller.";
  body["scene_context"] = "A windy hill.";
  body["save"] = false;
  return body;
}

// The texts of a pair's memories as an instance's inspector lists them, newest first, every page.
std::vector<std::string> memories_on(unsigned short port, const std::string& pair) {
  std::vector<std::string> texts;
  std::string cursor;
  do {
    const TestReply reply = send_request(port, "GET", "/api/pairs/" + pair + "/memories?limit=500" + cursor);
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (reply.status != 200) break;
    const Json page = reply.json();
    for (const Json& memory : page["memories"]) texts.push_back(memory["page_content"].get<std::string>());
    cursor = page["next_cursor"].is_string() ? "&cursor=" + page["next_cursor"].get<std::string>() : "";
  } while (!cursor.empty());
  return texts;
}

class TwoInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = std::filesystem::temp_directory_path() / ("npc-recall-instances-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base_);
    for (unsigned short port : {FIRST_PORT, SECOND_PORT}) {
      const std::filesystem::path dir = base_ / std::to_string(port);
      std::filesystem::create_directories(dir);
      instances_.push_back(std::make_unique<ServiceProcess>(
          dir, std::vector<std::string>{},
          std::vector<std::string>{"OPENAI_BASE_URL=" + fake_.openai_base_url(), "OLLAMA_HOST=" + fake_.ollama_host(),
                                   "OPENAI_API_KEY=sk-instances-key-77", "NPC_RECALL_PORT=" + std::to_string(port),
                                   "NPC_RECALL_DATABASE_URL=" + conninfo_ + " password=" + PASSWORD,
                                   "NPC_RECALL_DATABASE_POOL=4"}));
      ASSERT_TRUE(instances_.back()->wait_until_serving(port)) << instances_.back()->err();
    }
  }
  void TearDown() override {
    instances_.clear();
    std::filesystem::remove_all(base_);
  }

  FakeLlmServer fake_;
  PostgresServer pg_;
  std::string conninfo_ = pg_.fresh_database();
  std::filesystem::path base_;
  std::vector<std::unique_ptr<ServiceProcess>> instances_;
};

// A memory one instance acknowledged is found by the next request on the other; adds to one
// pair from both at once are all kept, once each; equally near memories (the same line saved
// twice) come in the same order from both, so their answers agree byte for byte.
TEST_F(TwoInstances, ShareEveryMemoryAndOrderItAlike) {
  ASSERT_EQ(post_json(FIRST_PORT, "/save/ann/mara", save_body("I found a rusty key.")).status, 200);
  EXPECT_THAT(memories_on(SECOND_PORT, "ann/mara"), ::testing::ElementsAre("I found a rusty key."));
  ASSERT_EQ(post_json(SECOND_PORT, "/save/ann/mara", save_body("I found a rusty key.")).status, 200);
  ASSERT_EQ(post_json(FIRST_PORT, "/save/ann/mara", save_body("The mill burned down.")).status, 200);
  const TestReply on_first = post_json(FIRST_PORT, "/prompt/ann/mara", prompt_body("A rusty key?"));
  const TestReply on_second = post_json(SECOND_PORT, "/prompt/ann/mara", prompt_body("A rusty key?"));
  ASSERT_EQ(on_first.status, 200) << on_first.body;
  EXPECT_EQ(on_first.body, on_second.body);
  const auto searched = [](unsigned short port) {
    return send_request(port, "GET", "/api/pairs/ann/mara/search?q=rusty%20key").body;
  };
  EXPECT_EQ(searched(FIRST_PORT), searched(SECOND_PORT));

  constexpr int kClients = 8;
  constexpr int kSavesEach = 10;
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kSavesEach; ++i) {
        const std::string line = "client " + std::to_string(c) + " line " + std::to_string(i);
        if (post_json(c % 2 ? SECOND_PORT : FIRST_PORT, "/save/bo/mara", save_body(line)).status != 200) ++failed;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(failed, 0);
  const std::vector<std::string> first = memories_on(FIRST_PORT, "bo/mara");
  EXPECT_EQ(first.size(), static_cast<std::size_t>(kClients * kSavesEach));
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), first.size()) << "a memory kept twice";
  EXPECT_EQ(memories_on(SECOND_PORT, "bo/mara"), first);
}

// A checkpoint taken through one instance and returned to through the other holds for both at
// once: the next requests on either recall only its memories, and lines said afterwards on
// either join the new branch for both.
TEST_F(TwoInstances, AReturnToACheckpointThroughOneHoldsForBoth) {
  ASSERT_EQ(post_json(FIRST_PORT, "/save/ann/mara", save_body("I found a rusty key.")).status, 200);
  const TestReply saved = send_request(FIRST_PORT, "POST", "/api/players/ann/checkpoints/slot-1");
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_EQ(post_json(SECOND_PORT, "/save/ann/mara", save_body("I lost the rusty key.")).status, 200);
  EXPECT_EQ(memories_on(FIRST_PORT, "ann/mara").size(), 2u);
  const TestReply loaded = send_request(SECOND_PORT, "POST", "/api/players/ann/checkpoints/slot-1/restore");
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  for (unsigned short port : {FIRST_PORT, SECOND_PORT})
    EXPECT_THAT(memories_on(port, "ann/mara"), ::testing::ElementsAre("I found a rusty key.")) << port;
  const TestReply on_first = post_json(FIRST_PORT, "/prompt/ann/mara", prompt_body("A rusty key?"));
  ASSERT_EQ(on_first.status, 200) << on_first.body;
  EXPECT_EQ(on_first.body, post_json(SECOND_PORT, "/prompt/ann/mara", prompt_body("A rusty key?")).body);
  EXPECT_THAT(send_request(FIRST_PORT, "GET", "/api/pairs/ann/mara/search?q=lost").body, Not(HasSubstr("I lost")));
  ASSERT_EQ(post_json(FIRST_PORT, "/save/ann/mara", save_body("The mill burned down.")).status, 200);
  EXPECT_THAT(memories_on(SECOND_PORT, "ann/mara"), ::testing::ElementsAre("The mill burned down.", "I found a rusty key."));
  EXPECT_EQ(send_request(SECOND_PORT, "GET", "/api/players/ann/checkpoints").json()["checkpoints"].size(), 1u);
}

// While the database is down every request is answered 500 (none hangs) and the log says the
// database is the cause, never with the password; once it is back both instances serve again
// by themselves, and every acknowledged save is there.
TEST_F(TwoInstances, AnswerFailuresWhileTheDatabaseIsDownAndRecoverByThemselves) {
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0};
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  std::vector<std::string> acknowledged[2];
  std::vector<std::thread> load;
  for (int c = 0; c < 2; ++c) {
    load.emplace_back([&, c] {
      for (int i = 0; !stop; ++i) {
        const std::string line = "load " + std::to_string(c) + " line " + std::to_string(i);
        const int status = post_json(c ? SECOND_PORT : FIRST_PORT, "/save/cy/mara", save_body(line)).status;
        if (status == 200) {
          acknowledged[c].push_back(line);
          ++ok;
        } else {
          ++(status == 500 ? refused : other);
        }
      }
    });
  }
  while (ok < 20) std::this_thread::yield();
  pg_.stop("fast");
  while (refused < 10) std::this_thread::yield();  // answered, not hung: the loop goes on
  pg_.start();
  const int ok_after_restart = ok;
  while (ok < ok_after_restart + 20) std::this_thread::yield();
  stop = true;
  for (std::thread& client : load) client.join();
  EXPECT_EQ(other, 0);

  for (const auto& instance : instances_) {
    const std::string log = instance->err() + instance->out();
    EXPECT_THAT(log, HasSubstr("500"));
    EXPECT_THAT(log, HasSubstr("the database host="));
    EXPECT_THAT(log, Not(HasSubstr(PASSWORD)));
  }
  std::set<std::string> kept;
  for (const std::string& text : memories_on(FIRST_PORT, "cy/mara")) kept.insert(text);
  for (const auto& lines : acknowledged)
    for (const std::string& line : lines) EXPECT_TRUE(kept.contains(line)) << line << " was lost";
}

}  // namespace
}  // namespace npc::testing
