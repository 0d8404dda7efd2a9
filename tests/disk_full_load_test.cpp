// A disk that fills while 64 clients save and chat, on each backend: the store root on a small
// tmpfs of its own, or a PostgreSQL server whose data directory is on one. Every failure
// answers 500 (or 503), the log names the cause about once a second rather than once a
// request, /readyz says not ready while the disk is full, and once the file system grows the
// service serves again without a restart, every acknowledged memory in its pair once.
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clients/store/sqlite/store_file.hpp"
#include "service_fixture.hpp"

namespace npc::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 64;
constexpr int kPairs = 16;

std::string pair_key(int pair) { return "player" + std::to_string(pair) + "_npc"; }

// A tmpfs mounted at a directory for the test's length, unmounted (detached) at the end.
class SmallTmpfs {
 public:
  // Mounts a tmpfs of `size` ("4m") at `at`; why it cannot, or "".
  std::string mount(const fs::path& at, const std::string& size) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
      return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    at_ = at;
    return "";
  }
  // Grows (or shrinks) the mounted file system to `size`.
  bool resize(const std::string& size) {
    return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
  }
  std::uintmax_t free_bytes() const {
    struct statvfs stats {};
    if (::statvfs(at_.c_str(), &stats) != 0) return 0;
    return static_cast<std::uintmax_t>(stats.f_bavail) * stats.f_frsize;
  }
  void unmount() {
    if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
    at_.clear();
  }
  ~SmallTmpfs() { unmount(); }

 private:
  fs::path at_;
};

// What the clients saw.
struct LoadOutcome {
  std::mutex mutex;
  std::map<std::string, std::set<std::string>> acknowledged;  // pair key: texts saved with 200
  std::map<int, std::size_t> statuses;                        // status: answers
  std::size_t requests = 0;
};

class DiskFullUnderLoad : public ServiceFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root; the disk-full test is skipped";
    ServiceFixture::SetUp();
  }

  // 64 clients, each saving its own lines to one of kPairs pairs (every fourth request a
  // saved chat turn), until `stop` is set.
  void run_clients(LoadOutcome& outcome, const std::atomic<bool>& stop) {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        const int pair = c % kPairs;
        const std::string target = "player" + std::to_string(pair) + "/npc";
        for (int i = 0; !stop; ++i) {
          const std::string text = "client " + std::to_string(c) + " line " + std::to_string(i) + " by the old mill";
          const bool chat = i % 4 == 3;
          const TestReply reply = chat ? post("/chat/" + target, chat_body(text, true)) : post("/save/" + target, save_body(text));
          std::lock_guard lock(outcome.mutex);
          ++outcome.requests;
          ++outcome.statuses[reply.status];
          if (reply.status == 200) outcome.acknowledged[pair_key(pair)].insert(text);
        }
      });
    }
    for (std::thread& client : clients) client.join();
  }

  // Every memory of each pair, by text, with how many times it is stored.
  static std::map<std::string, std::map<std::string, int>> stored_texts() {
    std::map<std::string, std::map<std::string, int>> out;
    for (int pair = 0; pair < kPairs; ++pair) {
      const std::string key = pair_key(pair);
      if (NPCChatRouter::vector_stores().catalogue().find(key) == StoreCatalogue::PairState::unknown) continue;
      auto store = NPCChatRouter::get_vector_store(key);
      for (const auto& placed : store->newest(store->size(), store->size())) ++out[key][placed.doc.page_content];
    }
    return out;
  }

  // Loads the service until its answers fail for `full_for`, checks what it answers and logs
  // while full, grows the file system with `make_room`, and checks that it serves again with
  // every acknowledged memory. `cause` is a part of the log's line for the failure.
  void fill_and_recover(SmallTmpfs& disk, const std::function<void()>& make_room, const std::string& cause) {
    LoadOutcome outcome;
    std::atomic<bool> stop{false};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::thread load([&] { run_clients(outcome, stop); });
    // Full once nineteen answers in twenty fail over half a second; then held full for 3 s.
    const auto started = Clock::now();
    std::optional<Clock::time_point> full_since;
    std::optional<Clock::time_point> failing_since;  // the first failure: the log may name the cause from then on
    std::size_t ok_before = 0;
    std::size_t failed_before = 0;
    while (Clock::now() - started < std::chrono::seconds(90)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      std::lock_guard lock(outcome.mutex);
      const std::size_t ok = outcome.statuses[200];
      const std::size_t failed = outcome.requests - ok;
      if (!failing_since && failed > 0) failing_since = Clock::now();
      if (!full_since && failed > failed_before && 20 * (ok - ok_before) <= failed - failed_before)
        full_since = Clock::now();
      ok_before = ok;
      failed_before = failed;
      if (full_since && Clock::now() - *full_since > std::chrono::seconds(3)) break;
    }
    const TestReply ready_while_full = send_request(port_, "GET", "/readyz", "", {});
    stop = true;
    load.join();
    const double full_seconds =
        full_since ? std::chrono::duration<double>(Clock::now() - *full_since).count() : 0.0;
    // Saves that still fit in a log's spare pages keep succeeding for a while as the disk
    // fills, so the failures begin before the disk counts as full.
    const double failing_seconds =
        failing_since ? std::chrono::duration<double>(Clock::now() - *failing_since).count() : 0.0;
    const std::string log = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();

    ASSERT_TRUE(full_since) << "the disk never filled: " << outcome.requests << " requests, "
                               << disk.free_bytes() << " bytes free";
    std::size_t failed = 0;
    for (const auto& [status, count] : outcome.statuses) {
      if (status != 200) failed += count;
      EXPECT_TRUE(status == 200 || status == 500 || status == 503) << count << " answers of status " << status;
    }
    // DISK_FULL_LOG=<file> keeps the service's log of the load, to see what it said while full.
    if (const char* keep = std::getenv("DISK_FULL_LOG")) std::ofstream(keep) << log;
    std::size_t cause_lines = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
      if (line.find(cause) != std::string::npos) ++cause_lines;
    std::printf("[ figures ] %zu requests, %zu failed over %.1f s full (%.1f s failing); %zu log lines name the cause\n",
                outcome.requests, failed, full_seconds, failing_seconds, cause_lines);
    EXPECT_GT(cause_lines, 0u) << "the log never names the cause:\n" << log.substr(0, 4000);
    // About once a second, for each route that fails (save, chat and its stream differ).
    EXPECT_LE(cause_lines, static_cast<std::size_t>(3 * (failing_seconds + 2))) << "of " << failed << " failures";
    EXPECT_EQ(ready_while_full.status, 503) << ready_while_full.body;

    make_room();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    TestReply ready = send_request(port_, "GET", "/readyz", "", {});
    while (ready.status != 200 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ready = send_request(port_, "GET", "/readyz", "", {});
    }
    EXPECT_EQ(ready.status, 200) << ready.body;
    ::testing::internal::CaptureStdout();
    for (int pair = 0; pair < kPairs; ++pair) {
      const std::string text = "after the disk grew, pair " + std::to_string(pair);
      TestReply saved = post("/save/player" + std::to_string(pair) + "/npc", save_body(text));
      for (int tries = 0; saved.status != 200 && tries < 50; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        saved = post("/save/player" + std::to_string(pair) + "/npc", save_body(text));
      }
      EXPECT_EQ(saved.status, 200) << pair << ": " << saved.body;
      if (saved.status == 200) outcome.acknowledged[pair_key(pair)].insert(text);
    }
    ::testing::internal::GetCapturedStdout();

    const auto stored = stored_texts();
    std::size_t acknowledged = 0;
    for (const auto& [key, texts] : outcome.acknowledged) {
      for (const std::string& text : texts) {
        ++acknowledged;
        const auto pair = stored.find(key);
        const int times = pair == stored.end() || !pair->second.contains(text) ? 0 : pair->second.at(text);
        EXPECT_EQ(times, 1) << key << ": \"" << text << "\" was acknowledged";
      }
    }
    for (const auto& [key, texts] : stored)
      for (const auto& [text, times] : texts) EXPECT_LE(times, 1) << key << ": \"" << text << "\" stored twice";
    std::printf("[ figures ] %zu memories acknowledged, all checked after the disk grew\n", acknowledged);
  }
};

TEST_F(DiskFullUnderLoad, SqliteStoreRoot) {
  SmallTmpfs disk;
  if (const std::string why = disk.mount(fs::absolute("vector_stores"), "6m"); !why.empty()) GTEST_SKIP() << why;
  fill_and_recover(disk, [&] { ASSERT_TRUE(disk.resize("64m")); }, "full");
  // What a restart would read: each store's file alone, whole.
  for (int pair = 0; pair < kPairs; ++pair) {
    const fs::path dir = fs::absolute("vector_stores") / pair_key(pair);
    if (!fs::exists(StoreFile::in(dir))) continue;
    EXPECT_EQ(open_outside(dir, pair_key(pair))->size(), NPCChatRouter::get_vector_store(pair_key(pair))->size());
  }
}

// The PostgreSQL server's data directory on a small tmpfs: copied there from the cluster the
// server was made with, a few MiB left over.
TEST_F(DiskFullUnderLoad, PostgresDataDirectory) {
  PostgresServer server;
  const fs::path data = server.dir() / "data";
  server.stop();
  const fs::path copy = server.dir() / "data-copy";
  fs::rename(data, copy);
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(copy))
    if (entry.is_regular_file()) bytes += entry.file_size();
  SmallTmpfs disk;
  const std::string size = std::to_string(bytes / 1024 + 6 * 1024) + "k";
  if (const std::string why = disk.mount(data, size); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(std::system(("cp -a " + copy.string() + "/. " + data.string() + " && chown -R postgres:postgres " +
                         data.string() + " && chmod 700 " + data.string()).c_str()),
            0);
  fs::remove_all(copy);
  server.start();
  Settings settings;
  settings.database_url = server.fresh_database();
  serve_anew(settings);

  fill_and_recover(
      disk,
      [&] {
        ASSERT_TRUE(disk.resize("1g"));
        // A server that stopped for want of space is started again, as its operator would.
        if (std::system(("runuser -u postgres -- " + (POSTGRES_BIN / "pg_ctl").string() + " -D " + data.string() +
                         " status >/dev/null").c_str()) != 0)
          server.start();
      },
      "No space left on device");
  // The stores are PostgreSQL's: stop the server before its data directory goes.
  ioc_.stop();
  server.stop("immediate");
  disk.unmount();
}

}  // namespace
}  // namespace npc::testing
