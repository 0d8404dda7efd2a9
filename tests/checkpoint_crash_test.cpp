// Checkpoints and returns to them under a crash: while clients save lines to a player's pairs,
// one client records checkpoints and returns to them, and the real binary is killed with
// SIGKILL at a random moment and started again. Afterwards every acknowledged line is stored;
// each checkpoint is whole (a view of each pair it counts) or absent, and every acknowledged one
// is there; the pairs' views are those of one return to a checkpoint (or of none), never a
// mix; and returning to an acknowledged checkpoint recalls the lines it was sure to hold.
//
// NPC_CRASH_ROUNDS sets the number of rounds (3 by default), NPC_CRASH_SEED the seed of the
// kill moments (printed, so a failing run can be repeated).
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "clients/store/memory_view.hpp"
#include "fake_llm.hpp"
#include "service_process.hpp"
#include "test_http_client.hpp"

namespace npc::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr unsigned short PORT = 7777;
constexpr int kSavers = 3;
const std::vector<std::string> kNpcs = {"smith", "guard", "bard"};

Json save_body(const std::string& line) {
  return Json{{"speaker", "player"},
              {"message", line},
              {"metadata", {{"interpreter_llm_source", "openai"}, {"response_llm_source", "openai"}}}};
}

// Rows of an SQLite file, read as the killed process left it: each row's columns as text.
std::vector<std::vector<std::string>> rows_of(const fs::path& file, const char* sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << file << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << file << ": " << sql << ": " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const auto* text = sqlite3_column_text(statement, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// A logical clock shared by the clients: what began after what was answered.
std::atomic<long> ticks{0};

// A line the service acknowledged, with the ticks at its request's start and at its answer.
struct Said {
  std::string npc;
  std::string line;
  long began = 0;
  long answered = 0;
};

// A checkpoint the service acknowledged, with the ticks of its request.
struct Saved {
  std::string name;
  long began = 0;
  long answered = 0;
  long last_return = 0;  // when the return to a checkpoint before it was answered
};

class Record {
 public:
  void said(Said s) {
    std::lock_guard lock(mutex_);
    said_.push_back(std::move(s));
  }
  void saved(Saved s) {
    std::lock_guard lock(mutex_);
    saved_.push_back(std::move(s));
  }
  std::vector<Said> lines() const {
    std::lock_guard lock(mutex_);
    return said_;
  }
  std::vector<Saved> checkpoints() const {
    std::lock_guard lock(mutex_);
    return saved_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Said> said_;
  std::vector<Saved> saved_;
};

void saver(int id, int round, const std::atomic<bool>& stop, Record& record) {
  for (int i = 0; !stop; ++i) {
    const std::string& npc = kNpcs[static_cast<std::size_t>(id + i) % kNpcs.size()];
    const std::string line = "r" + std::to_string(round) + " c" + std::to_string(id) + " l" + std::to_string(i);
    Said said{npc, line, ++ticks};
    try {
      if (post_json(PORT, "/save/ann/" + npc, save_body(line)).status != 200) continue;
      said.answered = ++ticks;
      record.said(std::move(said));
    } catch (const std::exception&) {
      if (stop) return;
      std::this_thread::sleep_for(5ms);
    }
  }
}

// Records checkpoints and returns to them, one request at a time.
void player(int round, const std::atomic<bool>& stop, Record& record, long& last_return, std::mt19937& random) {
  for (int i = 0; !stop; ++i) {
    try {
      const std::vector<Saved> saved = record.checkpoints();
      if (i % 3 == 2 && !saved.empty()) {
        const Saved& target = saved[std::uniform_int_distribution<std::size_t>(0, saved.size() - 1)(random)];
        const long began = ++ticks;
        const TestReply reply = send_request(PORT, "POST", "/api/players/ann/checkpoints/" + target.name + "/restore");
        if (reply.status == 200) last_return = ++ticks;
        else last_return = began;  // refused: it may still have taken effect
        continue;
      }
      Saved checkpoint{"r" + std::to_string(round) + "-" + std::to_string(i), ++ticks};
      checkpoint.last_return = last_return;
      if (send_request(PORT, "POST", "/api/players/ann/checkpoints/" + checkpoint.name).status != 200) continue;
      checkpoint.answered = ++ticks;
      record.saved(checkpoint);
    } catch (const std::exception&) {
      if (stop) return;
      last_return = ticks;  // a request the kill cut may have taken effect
      std::this_thread::sleep_for(5ms);
    }
  }
}

std::multiset<std::string> listed(const std::string& npc) {
  std::multiset<std::string> texts;
  std::string cursor;
  do {
    const TestReply reply = send_request(PORT, "GET", "/api/pairs/ann/" + npc + "/memories?limit=500" + cursor);
    if (reply.status == 404) break;
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (reply.status != 200) break;
    const Json page = reply.json();
    for (const Json& memory : page["memories"]) texts.insert(memory["page_content"].get<std::string>());
    cursor = page["next_cursor"].is_string() ? "&cursor=" + page["next_cursor"].get<std::string>() : "";
  } while (!cursor.empty());
  return texts;
}

// The pairs' views as the book holds them are those a return to one checkpoint (or to none)
// gives: each its kept view opened again at some count.
bool views_of_one_return(const fs::path& book, const std::map<std::string, std::size_t>& counts) {
  std::map<std::string, MemoryView> now;
  for (const auto& row : rows_of(book, "SELECT memory_key, view FROM views")) now[row[0]] = MemoryView::parse(row[1]);
  std::map<std::string, std::map<std::string, MemoryView>> kept;  // by checkpoint, then key
  // A checkpoint made before any pair had a memory keeps no views; a return to it leaves every
  // pair's view empty up to its count.
  for (const auto& row : rows_of(book, "SELECT name FROM checkpoints WHERE player_id = 'ann'")) kept[row[0]];
  for (const auto& row : rows_of(book, "SELECT name, memory_key, view FROM checkpoint_views WHERE player_id = 'ann'"))
    kept[row[0]][row[1]] = MemoryView::parse(row[2]);
  const auto view_now = [&](const std::string& key) { return now.contains(key) ? now[key] : MemoryView(); };
  const auto matches = [&](const std::map<std::string, MemoryView>& checkpoint) {
    for (const auto& [key, count] : counts) {
      const MemoryView old = checkpoint.contains(key) ? checkpoint.at(key) : MemoryView::nothing();
      bool found = false;
      for (std::size_t at = 0; at <= count && !found; ++at) found = old.reopened_at(at) == view_now(key);
      if (!found) return false;
    }
    return true;
  };
  if (now.empty()) return true;  // never returned to a checkpoint (or every view is whole)
  for (const auto& [name, checkpoint] : kept)
    if (matches(checkpoint)) return true;
  return false;
}

TEST(CheckpointCrashRounds, CheckpointsAndReturnsAreWholeOrAbsent) {
  const long rounds = from_environment("NPC_CRASH_ROUNDS", 3);
  const auto seed = static_cast<unsigned>(from_environment("NPC_CRASH_SEED", std::random_device{}()));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> kill_after_ms(100, 1200);
  const fs::path dir = fs::temp_directory_path() / ("npc-recall-checkpoint-crash-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  FakeLlmServer fake{0, std::chrono::milliseconds{0}, 64};
  fake.set_recording(false);
  const std::vector<std::string> env = {"OPENAI_BASE_URL=" + fake.openai_base_url(), "OLLAMA_HOST=" + fake.ollama_host()};
  const fs::path root = dir / "vector_stores";
  const fs::path book = root / ".checkpoints.sqlite3";

  Record record;
  std::size_t returns_checked = 0;
  for (long round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    for (int i = 0; i < 600 && port_answers(PORT); ++i) std::this_thread::sleep_for(100ms);
    {
      ServiceProcess service(dir, {"sk-crash-test-key"}, env,
                             ServiceLaunch{.launcher = {}, .discard_stdout = true, .input = ServiceLaunch::Input::inherited});
      ASSERT_TRUE(service.wait_until_serving()) << service.err();

      // Returning to the two newest acknowledged checkpoints recalls what each was sure to
      // hold: the lines answered after the return before it and before it began.
      const std::vector<Saved> saved = record.checkpoints();
      const std::vector<Said> lines = record.lines();
      for (std::size_t i = saved.size() > 2 ? saved.size() - 2 : 0; i < saved.size(); ++i) {
        const Saved& checkpoint = saved[i];
        const TestReply reply = send_request(PORT, "POST", "/api/players/ann/checkpoints/" + checkpoint.name + "/restore");
        ASSERT_EQ(reply.status, 200) << checkpoint.name << ": " << reply.body;
        std::map<std::string, std::multiset<std::string>> recalled;
        for (const std::string& npc : kNpcs) recalled[npc] = listed(npc);
        for (const Said& said : lines) {
          if (said.began > checkpoint.last_return && said.answered < checkpoint.began)
            EXPECT_EQ(recalled[said.npc].count(said.line), 1u) << checkpoint.name << " lost " << said.line;
          if (said.began > checkpoint.answered)
            EXPECT_EQ(recalled[said.npc].count(said.line), 0u) << checkpoint.name << " holds the later " << said.line;
        }
        ++returns_checked;
      }

      std::atomic<bool> stop{false};
      long last_return = ++ticks;  // the returns just made
      std::vector<std::thread> clients;
      for (int id = 0; id < kSavers; ++id)
        clients.emplace_back(saver, id, static_cast<int>(round), std::cref(stop), std::ref(record));
      std::mt19937 player_random(seed + static_cast<unsigned>(round));
      clients.emplace_back(player, static_cast<int>(round), std::cref(stop), std::ref(record), std::ref(last_return),
                           std::ref(player_random));
      std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms(random)));
      service.kill();
      stop = true;
      for (std::thread& client : clients) client.join();
    }

    // Every acknowledged line is stored, on whichever branch.
    std::map<std::string, std::multiset<std::string>> stored;
    std::map<std::string, std::size_t> counts;
    for (const std::string& npc : kNpcs) {
      const fs::path file = root / ("ann_" + npc) / "memories.sqlite3";
      if (!fs::exists(file)) continue;
      for (const auto& row : rows_of(file, "SELECT page_content FROM memories")) stored[npc].insert(row[0]);
      counts["ann_" + npc] = stored[npc].size();
    }
    for (const Said& said : record.lines())
      EXPECT_EQ(stored[said.npc].count(said.line), 1u) << "acknowledged but not stored: " << said.line;
    ASSERT_TRUE(fs::exists(book));
    // Each checkpoint is whole, and every acknowledged one is there.
    std::set<std::string> names;
    for (const auto& row : rows_of(book,
                                   "SELECT c.name, c.pairs, (SELECT count(*) FROM checkpoint_views v"
                                   " WHERE v.player_id = c.player_id AND v.name = c.name) FROM checkpoints c")) {
      EXPECT_EQ(row[1], row[2]) << "checkpoint " << row[0] << " counts " << row[1] << " pairs and keeps " << row[2];
      names.insert(row[0]);
    }
    for (const Saved& saved : record.checkpoints()) EXPECT_TRUE(names.contains(saved.name)) << "lost " << saved.name;
    EXPECT_TRUE(views_of_one_return(book, counts)) << "the pairs' views mix returns";
  }
  std::printf("checkpoint crash rounds: %ld rounds, %zu lines and %zu checkpoints acknowledged, %zu returns checked; "
              "seed %u\n",
              rounds, record.lines().size(), record.checkpoints().size(), returns_checked, seed);
  EXPECT_GT(record.checkpoints().size(), 0u);
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace npc::testing
