// An answered request's memories are on the disk, not only in the page cache: before the
// service answers a request that stored memories, the pair's write-ahead log has been synced
// (fdatasync or fsync) after the last bytes written to it. A process killed with SIGKILL keeps
// what it wrote in the page cache, so the crash test cannot tell a synced commit from one that
// a power cut would lose; this test can.
//
// This executable defines write, pwrite, pwrite64, fsync and fdatasync itself. The dynamic
// linker binds the system SQLite's calls to these definitions, and each forwards to the next
// one (libc's, or AddressSanitizer's interceptor in the sanitizer build), noting the call while
// a Watch is on and the file descriptor names a -wal file. A noted sync is delayed first, so a
// service that answered before its sync would have answered before the sync is noted.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service_fixture.hpp"

namespace {

enum class Call { write, sync };

struct Event {
  Call call;
  std::string path;
};

std::atomic<bool> watching{false};
std::atomic<int> sync_delay_ms{0};
std::mutex events_mutex;
std::vector<Event> events;

std::string path_of(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t length = ::readlink(link, target, sizeof target);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// The path of `fd` when a Watch is on and it is a write-ahead log; nullopt otherwise.
std::optional<std::string> watched_log(int fd) {
  if (!watching.load()) return std::nullopt;
  std::string path = path_of(fd);
  if (!path.ends_with("-wal")) return std::nullopt;
  return path;
}

void note(Call call, std::string path) {
  std::lock_guard lock(events_mutex);
  events.push_back(Event{call, std::move(path)});
}

template <typename Function>
Function* next_definition(const char* name) {
  void* found = ::dlsym(RTLD_NEXT, name);
  if (found == nullptr) {
    std::fprintf(stderr, "durable_commit_test: no definition of %s after this executable's\n", name);
    std::abort();
  }
  return reinterpret_cast<Function*>(found);
}

template <typename Result, typename... Args>
Result forward_write(Result (*real)(int, Args...), int fd, Args... args) {
  const Result written = real(fd, args...);
  if (written > 0) {
    if (auto log = watched_log(fd)) note(Call::write, std::move(*log));
  }
  return written;
}

int forward_sync(int (*real)(int), int fd) {
  std::optional<std::string> log = watched_log(fd);
  if (log) std::this_thread::sleep_for(std::chrono::milliseconds(sync_delay_ms.load()));
  const int result = real(fd);
  if (log && result == 0) note(Call::sync, std::move(*log));
  return result;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buffer, size_t count) {
  static auto* real = next_definition<ssize_t(int, const void*, size_t)>("write");
  return forward_write(real, fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  static auto* real = next_definition<ssize_t(int, const void*, size_t, off_t)>("pwrite");
  return forward_write(real, fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
  static auto* real = next_definition<ssize_t(int, const void*, size_t, off64_t)>("pwrite64");
  return forward_write(real, fd, buffer, count, offset);
}

int fsync(int fd) {
  static auto* real = next_definition<int(int)>("fsync");
  return forward_sync(real, fd);
}

int fdatasync(int fd) {
  static auto* real = next_definition<int(int)>("fdatasync");
  return forward_sync(real, fd);
}

}  // extern "C"

namespace npc::testing {
namespace {

// Notes writes and syncs of write-ahead logs from its start until stop().
class Watch {
 public:
  explicit Watch(std::chrono::milliseconds sync_delay) {
    {
      std::lock_guard lock(events_mutex);
      events.clear();
    }
    sync_delay_ms = static_cast<int>(sync_delay.count());
    watching = true;
  }
  ~Watch() { watching = false; }
  std::vector<Event> stop() {
    watching = false;
    std::lock_guard lock(events_mutex);
    return events;
  }
};

std::string describe(const std::vector<Event>& seen) {
  std::ostringstream out;
  for (const Event& e : seen) out << (e.call == Call::write ? "write " : "sync ") << e.path << "\n";
  return seen.empty() ? "nothing\n" : out.str();
}

class DurableCommit : public ServiceFixture {};

TEST_F(DurableCommit, EveryRequestThatStoresSyncsThePairsLogBeforeItAnswers) {
  const std::string log_suffix = "/vector_stores/ann_smith/memories.sqlite3-wal";
  struct Case {
    const char* what;
    std::string route;
    Json body;
    std::size_t memories;
  };
  // In this order: the first request opens the pair's store, the others add to an open one.
  const std::vector<Case> cases = {
      {"a save that makes the store", "/save/ann/smith", save_body("I left my pack at the inn."), 1},
      {"a save to an open store", "/save/ann/smith", save_body("The inn is by the bridge."), 1},
      {"a prompt that saves", "/prompt/ann/smith", prompt_body("Have you seen my pack?"), 1},
      {"a chat that saves the line and the answer", "/chat/ann/smith", chat_body("Can you mend it?"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = stored("ann_smith");
    Watch watch(std::chrono::milliseconds(100));
    const TestReply reply = post(c.route, c.body);
    const std::vector<Event> seen = watch.stop();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(stored("ann_smith"), before + c.memories);

    std::optional<std::size_t> last_write, last_sync;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (!seen[i].path.ends_with(log_suffix)) continue;
      (seen[i].call == Call::write ? last_write : last_sync) = i;
    }
    ASSERT_TRUE(last_write.has_value()) << "no write to the pair's log was seen; noted:\n" << describe(seen);
    EXPECT_TRUE(last_sync.has_value() && *last_sync > *last_write)
        << "the answer came before the log's last write was synced; noted:\n"
        << describe(seen);
  }
}

}  // namespace
}  // namespace npc::testing
