/*
 * Measures how many one-row SQLite transactions per second several threads can commit, each to its
 * own file. All threads open and prepare their databases first, then meet the measuring thread at
 * a barrier, so set-up stays outside the timed span. An atomic flag ends the loops, and their
 * counts are summed as the threads finish. A failing thread hands its exception to the measuring
 * thread, which rethrows it after joining and removing the files.
 */
#include "commit_ceiling.hpp"

#include <sqlite3.h>

#include <atomic>
#include <barrier>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace npc::load {
namespace {

// ROW and DONE are successes of sqlite3_step, so one check serves all the calls.
void check(int code, sqlite3* db, const char* what) {
  if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) {
    throw std::runtime_error(std::string("commit ceiling: ") + what + ": " +
                             (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code)));
  }
}

// Commits one row per transaction into `file` until `stop` is set; returns the count.
std::size_t commit_loop(const std::filesystem::path& file, std::barrier<>& start, const std::atomic<bool>& stop) {
  sqlite3* db = nullptr;
  // Holds a reference because db is still null here; sqlite3_open_v2 usually sets a handle even
  // when it fails, and that one must be closed too. The finaliser below is declared later and
  // therefore runs first, releasing the statement before its connection.
  struct Closer {
    sqlite3*& db;
    ~Closer() { sqlite3_close_v2(db); }
  } closer{db};
  sqlite3_stmt* insert = nullptr;
  struct Finaliser {
    sqlite3_stmt*& statement;
    ~Finaliser() { sqlite3_finalize(statement); }
  } finaliser{insert};

  bool arrived = false;
  try {
    check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
          db, "open");
    check(sqlite3_exec(db,
                       "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                       "CREATE TABLE IF NOT EXISTS rows (id INTEGER PRIMARY KEY, value TEXT NOT NULL);",
                       nullptr, nullptr, nullptr),
          db, "set up");
    check(sqlite3_prepare_v2(db, "INSERT INTO rows (value) VALUES ('a small durable row')", -1, &insert, nullptr), db,
          "prepare");
    // Set before the wait, so a failure in the insert loop does not arrive at the barrier a second
    // time.
    arrived = true;
    start.arrive_and_wait();
    std::size_t commits = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      check(sqlite3_step(insert), db, "insert");  // autocommit: one transaction per row
      // A finished statement is reset to be run again without preparing it anew.
      check(sqlite3_reset(insert), db, "reset");
      ++commits;
    }
    return commits;
  } catch (...) {
    if (!arrived) start.arrive_and_drop();  // never leave the others waiting at the start
    throw;
  }
}

}  // namespace

CommitCeiling measure_commit_ceiling(const std::filesystem::path& directory, std::size_t files,
                                     std::chrono::milliseconds duration) {
  std::filesystem::create_directories(directory);
  std::vector<std::filesystem::path> paths;
  for (std::size_t i = 0; i < files; ++i) paths.push_back(directory / ("commits-" + std::to_string(i) + ".sqlite3"));

  // One place more than there are threads, for the caller: 4 files make a barrier of 5.
  std::barrier<> start(static_cast<std::ptrdiff_t>(files + 1));
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> total{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  std::vector<std::thread> threads;
  for (const auto& path : paths) {
    threads.emplace_back([&, path] {
      try {
        total += commit_loop(path, start, stop);
      } catch (...) {
        // An exception leaving a thread would terminate the process, so the first is stored and
        // later ones are dropped.
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    });
  }
  start.arrive_and_wait();
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& thread : threads) thread.join();
  // Read after the joins, because commits that finish after `stop` is set are counted as well.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  // Removal comes before the rethrow, so a failed run cleans up too; files that are absent or
  // cannot be removed are ignored.
  for (const auto& path : paths) {
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix, ignored);
  }
  if (failure) std::rethrow_exception(failure);
  return CommitCeiling{files, total.load(), seconds};
}

}  // namespace npc::load
