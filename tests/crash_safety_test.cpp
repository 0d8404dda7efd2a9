// Crash safety of the real binary: while several clients save and chat on a few pairs, the
// service is killed with SIGKILL at a random moment and started again. Every memory whose
// request was answered 200 must be on disk, every store file must pass SQLite's integrity
// check, and the restarted service must find what it had acknowledged. A kill between the
// opening of a new store file and the commit of its tables leaves a sound database without
// tables: that passes only while no memory of its pair was acknowledged, and the restarted
// service must then open the pair.
//
// NPC_CRASH_ROUNDS sets the number of rounds (3 by default; scripts/crash-rounds runs many),
// NPC_CRASH_SEED the seed of the kill moments (printed, so a failing run can be repeated).
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_llm.hpp"
#include "service_process.hpp"
#include "test_http_client.hpp"

namespace npc::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr unsigned short PORT = 7777;
constexpr int CLIENTS = 6;

// The pairs the clients talk to: three, or NPC_CRASH_PAIRS of them (with a small
// NPC_RECALL_CACHE_MB, more pairs than the cache holds make it close and reopen them).
const std::vector<std::string> PAIRS = [] {
  const long wanted = from_environment("NPC_CRASH_PAIRS", 0);
  if (wanted <= 0) return std::vector<std::string>{"ann/smith", "ann/guard", "bo/smith"};
  std::vector<std::string> pairs;
  for (long p = 0; p < wanted; ++p) pairs.push_back("p" + std::to_string(p) + "/smith");
  return pairs;
}();

// What one store file holds, read with SQLite alone, as the killed process left it.
struct StoreOnDisk {
  std::string integrity;  // "ok" when sound
  // A sound database with no schema and no header mark: the kill came after the service
  // opened the file and before the transaction that makes the store's tables committed. The
  // service makes the store in such a file on its next open.
  bool without_tables = false;
  std::multiset<std::string> lines;
};

StoreOnDisk read_store(const fs::path& file) {
  StoreOnDisk out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    out.integrity = std::string("cannot open: ") + sqlite3_errmsg(db);
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    out.integrity = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  else
    out.integrity = sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  statement = nullptr;
  if (out.integrity == "ok" &&
      sqlite3_prepare_v2(db,
                         "SELECT (SELECT count(*) FROM sqlite_schema) = 0 AND "
                         "(SELECT application_id FROM pragma_application_id) = 0",
                         -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    out.without_tables = sqlite3_column_int(statement, 0) != 0;
  sqlite3_finalize(statement);
  statement = nullptr;
  // A store without tables holds no memories; whether that is right depends on what the
  // service acknowledged for its pair.
  if (!out.without_tables) {
    if (sqlite3_prepare_v2(db, "SELECT page_content FROM memories", -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW)
        out.lines.emplace(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                          static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
    } else {
      out.integrity += std::string("; cannot read memories: ") + sqlite3_errmsg(db);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return out;
}

std::string key_of(const std::string& pair) { return pair.substr(0, pair.find('/')) + "_" + pair.substr(pair.find('/') + 1); }
std::string pair_of(const std::string& key) { return key.substr(0, key.find('_')) + "/" + key.substr(key.find('_') + 1); }

Json save_body(const std::string& line) {
  return Json{{"speaker", "player"},
              {"message", line},
              {"metadata", {{"interpreter_llm_source", "openai"}, {"response_llm_source", "openai"}}}};
}

Json chat_body(const std::string& line) {
  Json body = save_body(line);
  body["system_reaction_prompt"] = "You are a smith.";
  body["scene_context"] = "the forge";
  body["responder"] = "npc";
  body["save"] = true;
  return body;
}

// Memories the service acknowledged, by pair key. Thread-safe.
class Acknowledged {
 public:
  void add(const std::string& key, const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_[key].push_back(line);
  }
  std::map<std::string, std::vector<std::string>> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> lines_;
};

// Sends saves and chats until `stop`, recording what was answered 200.
void client(int id, int round, const std::atomic<bool>& stop, Acknowledged& acknowledged, std::atomic<int>& sent,
            std::atomic<int>& cut) {
  for (int i = 0; !stop; ++i) {
    // Each client's own pairs in turn: with three pairs, always the same one.
    const std::string pair = PAIRS[static_cast<std::size_t>(id + CLIENTS * i) % PAIRS.size()];
    const std::string key = key_of(pair);
    // Words of their own for each number, so that no two lines share all their words.
    const std::string line =
        "r" + std::to_string(round) + " c" + std::to_string(id) + " l" + std::to_string(i) + " by the anvil";
    const bool chat = i % 3 == 2;
    ++sent;
    try {
      TestReply reply = chat ? post_json(PORT, "/chat/" + pair, chat_body(line)) : post_json(PORT, "/save/" + pair, save_body(line));
      if (reply.status != 200) continue;
      acknowledged.add(key, line);
      if (chat) acknowledged.add(key, reply.json().at("response").get<std::string>());
    } catch (const std::exception&) {
      ++cut;  // the service is gone, or went in the middle of this request
      if (stop) return;
      std::this_thread::sleep_for(5ms);
    }
  }
}

class CrashRounds : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("npc-recall-crash-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fake_.set_recording(false);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }
  std::vector<std::string> env() const {
    return {"OPENAI_BASE_URL=" + fake_.openai_base_url(), "OLLAMA_HOST=" + fake_.ollama_host()};
  }
  // Wide embeddings keep every line's vector apart from the others', so a restarted service
  // finds a line it acknowledged among the five nearest to that same line.
  FakeLlmServer fake_{0, std::chrono::milliseconds{0}, 512};
  fs::path dir_;
};

TEST_F(CrashRounds, AcknowledgedMemoriesSurviveSigkill) {
  const long rounds = from_environment("NPC_CRASH_ROUNDS", 3);
  const auto seed = static_cast<unsigned>(from_environment("NPC_CRASH_SEED", std::random_device{}()));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> kill_after_ms(50, 1500);

  Acknowledged acknowledged;
  std::size_t checked = 0, losses = 0, integrity_failures = 0, found_by_service = 0, left_without_tables = 0;
  double evictions = 0;  // pairs the service's cache closed, up to each kill
  std::atomic<int> sent{0}, cut{0};
  std::set<std::string> without_tables;  // pairs whose store file the last kill left without tables
  for (long round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    // Another program may still hold the port for a moment; the service would fail to bind.
    for (int i = 0; i < 600 && port_answers(PORT); ++i) std::this_thread::sleep_for(100ms);
    ServiceProcess service(dir_, {"sk-crash-test-key"}, env(), ServiceLaunch{.launcher = {}, .discard_stdout = true, .input = ServiceLaunch::Input::inherited});
    ASSERT_TRUE(service.wait_until_serving()) << service.err();

    // The restarted service finds the last line it acknowledged for each pair.
    for (const auto& [key, lines] : acknowledged.all()) {
      Json prompt = chat_body(lines.back());
      prompt["save"] = false;
      TestReply reply = post_json(PORT, "/prompt/" + pair_of(key), prompt);
      ASSERT_EQ(reply.status, 200) << reply.body;
      const Json docs = reply.json()["context"]["memory_docs"];
      // A lambda may not capture a structured binding under clang 14: a plain reference instead.
      const std::string& newest = lines.back();
      const bool found = std::any_of(docs.begin(), docs.end(), [&](const Json& doc) { return doc["page_content"] == newest; });
      EXPECT_TRUE(found) << key << ": " << lines.back();
      found_by_service += found ? 1 : 0;
    }
    // A store file left without tables is made into a store when the restarted service opens it.
    for (const std::string& key : without_tables) {
      Json prompt = chat_body("is anyone there");
      prompt["save"] = false;
      TestReply reply = post_json(PORT, "/prompt/" + pair_of(key), prompt);
      EXPECT_EQ(reply.status, 200) << key << " (left without tables): " << reply.body;
    }
    without_tables.clear();

    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int id = 0; id < CLIENTS; ++id)
      clients.emplace_back(client, id, static_cast<int>(round), std::cref(stop), std::ref(acknowledged), std::ref(sent),
                           std::ref(cut));
    std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms(random)));
    // How many pairs the open-store cache closed this round (NPC_RECALL_CACHE_MB small makes it
    // close and reopen them under the kill).
    try {
      const std::string metrics = send_request(PORT, "GET", "/metrics", "", {}).body;
      const std::string name = "npc_recall_store_cache_evictions_total ";
      if (const std::size_t at = metrics.find("\n" + name); at != std::string::npos)
        evictions += std::stod(metrics.substr(at + 1 + name.size()));
    } catch (const std::exception&) {
    }
    service.kill();
    stop = true;
    for (std::thread& c : clients) c.join();

    std::map<std::string, StoreOnDisk> disk;
    const auto answered = acknowledged.all();
    for (const std::string& pair : PAIRS) {
      const std::string key = key_of(pair);
      const fs::path file = dir_ / "vector_stores" / key / "memories.sqlite3";
      if (!fs::exists(file)) continue;
      StoreOnDisk store = read_store(file);
      if (store.integrity != "ok") {
        ++integrity_failures;
        ADD_FAILURE() << file << ": " << store.integrity;
      } else if (store.without_tables) {
        // Sound only while nothing of the pair was acknowledged: the tables commit before any
        // add to the pair can be answered.
        const auto lines = answered.find(key);
        if (lines != answered.end() && !lines->second.empty()) {
          ++integrity_failures;
          ADD_FAILURE() << file << ": ok, but holds no tables although " << lines->second.size()
                        << " memories of " << key << " were acknowledged";
        } else {
          ++left_without_tables;
          without_tables.insert(key);
        }
      }
      disk[key] = std::move(store);
    }
    for (const auto& [key, lines] : answered) {
      for (const std::string& line : lines) {
        ++checked;
        if (disk[key].lines.count(line) == 0) {
          ++losses;
          ADD_FAILURE() << "acknowledged but not on disk in " << key << ": " << line;
        }
      }
    }
  }

  std::size_t distinct = 0;
  for (const auto& [key, lines] : acknowledged.all()) distinct += lines.size();
  std::printf("crash rounds: %ld rounds, %zu acknowledged memories checked (%zu checks), %zu losses, %zu integrity "
              "failures; %d requests sent, %d cut by a kill, %zu restarts found their last line, %zu store files "
              "left without tables before any acknowledged memory, %.0f pairs closed by the cache; seed %u\n",
              rounds, distinct, checked, losses, integrity_failures, sent.load(), cut.load(), found_by_service,
              left_without_tables, evictions, seed);
  EXPECT_GT(distinct, 0u);
  EXPECT_EQ(losses, 0u);
  EXPECT_EQ(integrity_failures, 0u);
}

}  // namespace
}  // namespace npc::testing
