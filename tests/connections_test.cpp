// How many connections and pairs the service holds: idle and slowly-sending clients are
// closed by the read time-out and never keep others out; thousands of open pairs fit under
// the descriptor limit, and under a hard limit idle pairs close to make room for new ones.
// The figures (descriptors, resident memory) are printed for the report.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service_fixture.hpp"
#include "service_process.hpp"

namespace npc::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr unsigned short PORT = 7777;

// Lets this test process hold as many sockets as its hard limit allows.
void raise_own_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

rlim_t own_hard_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_max;
}

// A connected loopback socket, or -1.
int connect_to(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once the server has ended the connection (end of stream or reset); never blocks.
bool ended_by_server(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
}

// Many client connections of three kinds, each trickling its request a byte at a time.
class Crowd {
 public:
  enum Kind { idle, trickled_header, trickled_body };

  Crowd(unsigned short port, int per_kind) {
    for (Kind kind : {idle, trickled_header, trickled_body}) {
      for (int i = 0; i < per_kind; ++i) {
        Client client{connect_to(port), kind, 0, false};
        if (client.fd < 0) continue;
        if (kind == trickled_body) {
          const std::string head = "POST /save/slow/body HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n";
          (void)::send(client.fd, head.data(), head.size(), MSG_NOSIGNAL);
        }
        clients_.push_back(client);
      }
    }
  }
  ~Crowd() {
    for (const Client& client : clients_) ::close(client.fd);
  }

  std::size_t size() const { return clients_.size(); }

  // Sends the next byte on every trickling connection and notes those the server ended.
  // Returns how many are still open.
  std::size_t tick() {
    static const std::string header = "POST /save/slow/header HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nX-Pad: " +
                                      std::string(4096, 'p');
    std::size_t open = 0;
    for (Client& client : clients_) {
      if (client.ended) continue;
      if (ended_by_server(client.fd)) {
        client.ended = true;
        continue;
      }
      if (client.kind == trickled_header)
        (void)::send(client.fd, &header[client.sent++ % header.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      else if (client.kind == trickled_body)
        (void)::send(client.fd, "{", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      ++open;
    }
    return open;
  }

 private:
  struct Client {
    int fd;
    Kind kind;
    std::size_t sent;
    bool ended;
  };
  std::vector<Client> clients_;
};

// The dialogue service behind a server with a short read time-out, built on the fixture's
// serving thread next to the fixture's own server.
class SlowClients : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    raise_own_descriptor_limit();
    http::ServerOptions options;
    options.read_timeout = 500ms;
    short_port_ = serve_also_with(options);
  }
  unsigned short short_port_ = 0;
};

TEST_F(SlowClients, AreClosedByTheReadTimeoutWhileOthersAreServed) {
  Crowd crowd(short_port_, 100);
  ASSERT_EQ(crowd.size(), 300u);
  const auto started = std::chrono::steady_clock::now();
  std::size_t open = crowd.tick();
  // An ordinary request gets through while the crowd is still trickling.
  EXPECT_GT(open, 0u);
  EXPECT_EQ(post_json(short_port_, "/save/quick/one", save_body()).status, 200);
  while (open > 0 && std::chrono::steady_clock::now() - started < 30s) {
    std::this_thread::sleep_for(50ms);
    open = crowd.tick();
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("[ figures ] %zu slow connections, %zu still open after %lld ms (read time-out 500 ms)\n", crowd.size(),
              open, static_cast<long long>(took.count()));
  EXPECT_EQ(open, 0u) << "connections trickling a byte every 50 ms outlived the read time-out";
  EXPECT_EQ(stored("slow_header") + stored("slow_body"), 0u);
  EXPECT_EQ(stored("quick_one"), 1u);
}

// --- The real binary ----------------------------------------------------------------------

// Resident memory of a process, in KiB.
std::size_t resident_kib(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

std::size_t open_descriptors(pid_t pid) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"), fs::directory_iterator{}));
}

// The soft "Max open files" limit of a process.
std::string soft_descriptor_limit(pid_t pid) {
  std::istringstream limits(read_file("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(14));
    std::string soft;
    fields >> soft;
    return soft;
  }
  return "";
}

class RealService : public ::testing::Test {
 protected:
  void SetUp() override {
    raise_own_descriptor_limit();
    dir_ = fs::temp_directory_path() / ("npc-recall-connections-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    service_.reset();
    fs::remove_all(dir_);
  }
  // Starts the service against `fake`, through `launcher` when given.
  void start(std::vector<std::string> launcher = {}) {
    // Another program may still hold the port for a moment; the service would fail to bind.
    for (int i = 0; i < 600 && port_answers(PORT); ++i) std::this_thread::sleep_for(100ms);
    service_ = std::make_unique<ServiceProcess>(
        dir_, std::vector<std::string>{"sk-connections-test-key"},
        std::vector<std::string>{"OPENAI_BASE_URL=" + fake_.openai_base_url(), "OLLAMA_HOST=" + fake_.ollama_host()},
        ServiceLaunch{std::move(launcher)});
    ASSERT_TRUE(service_->wait_until_serving()) << service_->err();
  }
  static Json save_body(const std::string& message) {
    return Json{{"speaker", "player"},
                {"message", message},
                {"metadata", {{"interpreter_llm_source", "openai"}, {"response_llm_source", "openai"}}}};
  }
  static Json prompt_body(const std::string& message) {
    Json body = save_body(message);
    body["system_reaction_prompt"] = "You are a guard.";
    body["scene_context"] = "the gate";
    body["save"] = false;
    return body;
  }
  // Saves one line into each of `pairs` pairs "p<i>/npc" from `threads` clients; returns the
  // status of every save, by pair.
  static std::vector<int> save_into_pairs(int pairs, int threads) {
    std::vector<int> statuses(static_cast<std::size_t>(pairs), 0);
    std::atomic<int> next{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
      clients.emplace_back([&] {
        for (int i = next++; i < pairs; i = next++) {
          try {
            statuses[static_cast<std::size_t>(i)] =
                post_json(PORT, "/save/p" + std::to_string(i) + "/npc", save_body("pair " + std::to_string(i) + " was here")).status;
          } catch (const std::exception&) {
            statuses[static_cast<std::size_t>(i)] = -1;
          }
        }
      });
    }
    for (std::thread& client : clients) client.join();
    return statuses;
  }
  std::vector<std::string> prompt_contents(const std::string& pair, const std::string& message) {
    TestReply reply = post_json(PORT, "/prompt/" + pair, prompt_body(message));
    std::vector<std::string> out;
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (reply.status != 200) return out;
    const Json docs = reply.json()["context"]["memory_docs"];
    for (const Json& doc : docs) out.push_back(doc["page_content"]);
    return out;
  }

  FakeLlmServer fake_;
  fs::path dir_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(RealService, ThousandIdleAndSlowConnectionsLeaveItAnswering) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(post_json(PORT, "/save/warm/up", save_body("the gate opens at dawn")).status, 200) << service_->err();
  // The same requests as below, once before counting: the model connections they keep alive
  // are then part of the count before.
  ASSERT_FALSE(prompt_contents("warm/up", "when does the gate open?").empty());
  const pid_t pid = service_->pid();
  const std::size_t fds_before = open_descriptors(pid);
  const std::size_t rss_before = resident_kib(pid);

  Crowd crowd(PORT, 334);  // idle, trickling a header, trickling a body: 1,002 in all
  ASSERT_GE(crowd.size(), 1000u);
  // A few of the service's own descriptors come and go (kept-alive connections to the models).
  const std::size_t accepted_all = fds_before + crowd.size() - 8;
  for (int i = 0; i < 500 && open_descriptors(pid) < accepted_all; ++i) std::this_thread::sleep_for(20ms);
  const std::size_t fds_during = open_descriptors(pid);
  const std::size_t rss_during = resident_kib(pid);
  EXPECT_GE(fds_during, accepted_all) << "the service did not accept every connection";

  crowd.tick();
  EXPECT_EQ(post_json(PORT, "/save/warm/up", save_body("the gate closes at dusk")).status, 200);
  EXPECT_THAT(prompt_contents("warm/up", "when does the gate close at dusk?"),
              ::testing::Contains("the gate closes at dusk"));

  // The read time-out (15 s for a whole request) ends them all; a byte a second does not help.
  const auto opened = std::chrono::steady_clock::now();
  std::size_t open = crowd.size();
  while (open > 0 && std::chrono::steady_clock::now() - opened < 45s) {
    std::this_thread::sleep_for(1s);
    open = crowd.tick();
  }
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - opened);
  std::this_thread::sleep_for(200ms);
  const std::size_t fds_after = open_descriptors(pid);
  const std::size_t rss_after = resident_kib(pid);
  std::printf("[ figures ] %zu connections: descriptors %zu before, %zu with them open, %zu after; "
              "VmRSS %zu KiB before, %zu KiB with them open (%.1f KiB each), %zu KiB after; all closed within %lld s\n",
              crowd.size(), fds_before, fds_during, fds_after, rss_before, rss_during,
              static_cast<double>(rss_during - rss_before) / static_cast<double>(crowd.size()), rss_after,
              static_cast<long long>(took.count()));
  EXPECT_EQ(open, 0u) << "slow connections outlived the read time-out";
  EXPECT_LE(fds_after, fds_before + 2);
  EXPECT_LT(rss_during, rss_before + 64 * 1024) << "over 64 KiB of resident memory per idle connection";
  EXPECT_EQ(open_descriptors(pid), fds_after);
}

TEST_F(RealService, TwoThousandPairsStartedUnderASoftLimitOf1024) {
  constexpr int PAIRS = 2000;
  const rlim_t hard = own_hard_descriptor_limit();
  if (hard != RLIM_INFINITY && hard < PAIRS * 3 + 200)
    GTEST_SKIP() << "the hard descriptor limit " << hard << " cannot hold " << PAIRS << " open pairs";
  ASSERT_NO_FATAL_FAILURE(start({"/usr/bin/prlimit", "--nofile=1024:" + std::to_string(hard)}));
  const pid_t pid = service_->pid();
  ASSERT_EQ(read_file("/proc/" + std::to_string(pid) + "/comm"), "npc-recall\n") << "prlimit must exec the service";
  const std::string soft = soft_descriptor_limit(pid);

  const std::size_t fds_before = open_descriptors(pid);
  const std::size_t rss_before = resident_kib(pid);
  const auto started = std::chrono::steady_clock::now();
  const std::vector<int> statuses = save_into_pairs(PAIRS, 8);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const std::size_t saved = static_cast<std::size_t>(std::count(statuses.begin(), statuses.end(), 200));
  const std::size_t fds_after = open_descriptors(pid);
  const std::size_t rss_after = resident_kib(pid);
  std::uintmax_t disk = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "vector_stores"))
    if (entry.is_regular_file()) disk += entry.file_size();
  std::printf("[ figures ] %d pairs (soft limit at start 1024, %s once serving): %zu saved; descriptors %zu -> %zu "
              "(%.2f per pair); VmRSS %zu -> %zu KiB (%.1f KiB per pair); store files %.1f KiB per pair; %lld ms\n",
              PAIRS, soft.c_str(), saved, fds_before, fds_after,
              static_cast<double>(fds_after - fds_before) / PAIRS, rss_before, rss_after,
              static_cast<double>(rss_after - rss_before) / PAIRS, static_cast<double>(disk) / 1024.0 / PAIRS, static_cast<long long>(took.count()));

  EXPECT_EQ(saved, static_cast<std::size_t>(PAIRS));
  EXPECT_THAT(prompt_contents("p0/npc", "was pair 0 here?"), ::testing::ElementsAre("pair 0 was here"));
  EXPECT_EQ(post_json(PORT, "/save/p0/npc", save_body("pair 0 came back")).status, 200);
}

TEST_F(RealService, UnderAHardLimitEveryPairIsServed) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers probe memory through a pipe: with no descriptor left they report errors
  // that are not there (UBSan's vptr check: "object has invalid vptr").
  GTEST_SKIP() << "running out of descriptors misleads the sanitizers";
#endif
  ASSERT_NO_FATAL_FAILURE(start({"/usr/bin/prlimit", "--nofile=256:256"}));
  const pid_t pid = service_->pid();
  ::testing::internal::CaptureStdout();
  const std::vector<int> statuses = save_into_pairs(120, 1);
  ::testing::internal::GetCapturedStdout();
  const std::size_t descriptors = open_descriptors(pid);
  std::printf("[ figures ] hard limit 256: 120 pairs saved to, descriptors in use %zu\n", descriptors);

  // Far more pairs than 256 descriptors hold open: the idle ones are closed to make room.
  EXPECT_TRUE(std::all_of(statuses.begin(), statuses.end(), [](int s) { return s == 200; }));
  EXPECT_LT(descriptors, 256u);
  // A closed pair opens again with what it held, and the service goes on working.
  EXPECT_THAT(prompt_contents("p0/npc", "was pair 0 here?"), ::testing::ElementsAre("pair 0 was here"));
  EXPECT_EQ(post_json(PORT, "/save/p1/npc", save_body("pair 1 came back")).status, 200);
  EXPECT_TRUE(service_->wait_until_serving());
}

}  // namespace
}  // namespace npc::testing
