// Tests of the load benchmark's own parts: the percentiles, the /proc readings, the command
// line, the load driver against the fake model server (a real HTTP server), and the whole tool
// on PostgreSQL at a tiny size.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <regex>
#include <set>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "fake_llm.hpp"
#include "latency_stats.hpp"
#include "load_driver.hpp"
#include "load_options.hpp"
#include "load_report.hpp"
#include "proc_stats.hpp"

namespace npc::load {
namespace {

using namespace std::chrono_literals;

std::vector<double> one_to(int n) {
  std::vector<double> values(static_cast<std::size_t>(n));
  std::iota(values.begin(), values.end(), 1.0);
  return values;
}

TEST(PercentileTest, NearestRank) {
  struct Case {
    std::vector<double> sorted;
    double p;
    double expected;
  };
  const Case cases[] = {
      {{}, 50, 0},            {{7}, 50, 7},           {{7}, 99, 7},           {{1, 2}, 50, 1},
      {one_to(100), 50, 50},  {one_to(100), 95, 95},  {one_to(100), 99, 99},  {one_to(100), 100, 100},
      {one_to(10), 99, 10},   {one_to(20), 95, 19},   {one_to(1000), 99, 990}, {one_to(3), 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percentile(c.sorted, c.p), c.expected) << "p" << c.p << " of " << c.sorted.size() << " values";
  }
}

TEST(PercentileTest, SummariseSortsFirst) {
  const LatencySummary summary = summarise({5, 1, 4, 2, 3});
  EXPECT_EQ(summary.count, 5u);
  EXPECT_EQ(summary.p50, 3);
  EXPECT_EQ(summary.p99, 5);
  EXPECT_EQ(summary.max, 5);
}

TEST(ProcStatsTest, CpuTicksAreUtimePlusStime) {
  // Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime stime ...
  const std::string tail = " S 1 1 1 0 -1 4194560 100 0 0 0 1234 56 0 0 20 0 1 0 100 1000 10\n";
  EXPECT_EQ(parse_stat_cpu_ticks("4242 (npc-recall)" + tail), 1290u);
  // A command name may hold spaces and parentheses; only the last ')' ends it.
  EXPECT_EQ(parse_stat_cpu_ticks("4242 (a) 9 9 (b c)" + tail), 1290u);
  EXPECT_EQ(parse_stat_cpu_ticks("4242 (npc-recall) S 1 1 1"), std::nullopt);
  EXPECT_EQ(parse_stat_cpu_ticks("no parenthesis here"), std::nullopt);
}

TEST(ProcStatsTest, ResidentBytesFromStatus) {
  EXPECT_EQ(parse_status_rss_bytes("Name:\tnpc-recall\nVmPeak:\t  9000 kB\nVmRSS:\t   2048 kB\nThreads:\t66\n"),
            2048u * 1024);
  EXPECT_EQ(parse_status_rss_bytes("Name:\tnpc-recall\nState:\tZ (zombie)\n"), std::nullopt);
}

TEST(ProcStatsTest, ReadsThisProcess) {
  const pid_t self = ::getpid();
  EXPECT_GT(resident_bytes(self).value_or(0), 0u);
  EXPECT_TRUE(thread_cpu_seconds(self, self).has_value());
  EXPECT_FALSE(thread_cpu_seconds(self, 1).has_value());  // pid 1 is no thread of ours
}

// A run whose ideal throughput needs more durable commits than the disk's ceiling is judged
// against what the ceiling makes durable, at the route's commits per request; otherwise not.
TEST(LoadReportTest, TheDiskBoundsTheIdealOnlyWhereItNeedsMoreCommits) {
  struct Case {
    RouteVariant variant;
    std::size_t clients;
    int delay_ms;
    double ceiling;
    std::optional<double> durable;
  };
  const std::vector<Case> cases = {
      {RouteVariant::kSave, 2048, 50, 2000, 2000},       // ideal 20,480/s at 1 commit each
      {RouteVariant::kChatSave, 2048, 50, 2000, 1000},   // 2 commits a turn
      {RouteVariant::kSave, 16, 50, 2000, std::nullopt}, // ideal 160/s: the disk keeps up
      {RouteVariant::kSave, 2048, 0, 2000, std::nullopt},      // no ideal without a delay
      {RouteVariant::kChatNoSave, 2048, 50, 2000, std::nullopt}, // commits nothing
      {RouteVariant::kSave, 2048, 50, 0, std::nullopt},         // ceiling not measured
  };
  for (const Case& c : cases) {
    RunRow row;
    row.variant = c.variant;
    row.clients = c.clients;
    row.delay_ms = c.delay_ms;
    row.commit_ceiling = c.ceiling;
    EXPECT_EQ(row.disk_bound_throughput(), c.durable) << variant_label(c.variant) << " N=" << c.clients;
  }
}

TEST(LoadOptionsTest, RefusesBadCommandLines) {
  const std::vector<std::vector<std::string>> bad = {
      {"--delay-ms"},          {"--delay-ms", "-1"},       {"--delay-ms", "5x"},   {"--clients", "1,,4"},
      {"--clients", "0"},      {"--routes", "chat"},       {"--warmup", "abc"},    {"--reply-source", "gpt"},
      {"--unknown"},           {"--duration", "-2"},         {"--population", "0"},  {"--descriptor-limit", "10"},
      {"--hot-pairs", "0"},      {"--backend", "mysql"},     {"--backend"},          {"--instances", "3"},
      {"--instances", "0"},
      // Two instances over SQLite would keep two pasts; the other runs seed files only.
      {"--instances", "1,2"},
      {"--backend", "postgres", "--population", "10"},
      {"--backend", "postgres", "--memory-report"},
      {"--cache-run", "1"},
      {"--backend", "postgres", "--cache-run", "10"},
  };
  for (const auto& arguments : bad) {
    EXPECT_THROW(parse_load_options(arguments), UsageError) << arguments.front();
  }
}

TEST(LoadOptionsTest, LaterOptionsOverrideEarlierOnes) {
  const LoadOptions options = parse_load_options(
      {"--service", "a", "--quick", "--clients", "2,8", "--routes", "save,chat-save", "--service", "b",
       "--duration", "1.5"});
  EXPECT_EQ(options.service, "b");
  EXPECT_EQ(options.client_counts, (std::vector<std::size_t>{2, 8}));
  EXPECT_EQ(options.variants, (std::vector<RouteVariant>{RouteVariant::kSave, RouteVariant::kChatSave}));
  EXPECT_EQ(options.duration, 1500ms);
  EXPECT_EQ(options.memories_for(2), 200u);  // from --quick
  const LoadOptions population = parse_load_options({"--population", "5000", "--hot-pairs", "64", "--descriptor-limit", "512"});
  EXPECT_EQ(population.population, 5000u);
  EXPECT_EQ(population.hot_pairs, 64u);
  EXPECT_EQ(population.descriptor_limit, 512u);
  EXPECT_EQ(population.cold_clients, 32u);
  const LoadOptions shared = parse_load_options({"--instances", "2", "--backend", "postgres", "--instances", "1,2"});
  EXPECT_EQ(shared.backend, Backend::kPostgres);
  EXPECT_EQ(shared.instance_counts, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(parse_load_options({}).backend, Backend::kSqlite);
}

TEST(LoadOptionsTest, MemoriesPerPairFollowTheClientCount) {
  const LoadOptions options = parse_load_options({});
  EXPECT_EQ(options.memories_for(1), 1000u);
  EXPECT_EQ(options.memories_for(16), 1000u);
  EXPECT_EQ(options.memories_for(256), 100u);
}

// The driver against a live HTTP server: the fake's embeddings endpoint, slowed down.
class LoadDriverTest : public ::testing::Test {
 protected:
  LoadDriverTest() : server_(0, 20ms, 8) {}

  boost::asio::ip::tcp::endpoint endpoint() const {
    return {boost::asio::ip::make_address("127.0.0.1"), server_.port()};
  }
  static RunPlan plan_for(std::size_t clients) {
    RunPlan plan;
    plan.targets.assign(clients, "/v1/embeddings");
    plan.body = [](std::size_t client, std::size_t sequence) {
      return Json{{"model", "m"}, {"input", "client " + std::to_string(client) + " request " + std::to_string(sequence)}}
          .dump();
    };
    plan.hard_limit = 20s;
    return plan;
  }

  testing::FakeLlmServer server_;
};

TEST_F(LoadDriverTest, EveryClientSendsItsRequestsBackToBackOnOneConnection) {
  RunPlan plan = plan_for(3);
  plan.min_requests = 4;
  plan.max_requests = 4;
  const RunResult result = run_load(endpoint(), plan);

  EXPECT_EQ(result.requests, 12u);
  EXPECT_EQ(result.answered_ok, 12u);
  EXPECT_EQ(result.failures, 0u);
  ASSERT_EQ(result.latencies_ms.size(), 12u);
  for (double latency : result.latencies_ms) EXPECT_GE(latency, 19.0);
  EXPECT_EQ(result.answered_in_window, 12u);
  EXPECT_FALSE(result.hit_hard_limit);
  // Four sequential requests of 20 ms each per client, the three clients side by side.
  EXPECT_GE(result.window_seconds, 0.079);
  // Keep-alive: the server saw every request, all of them bodies the clients built.
  const auto seen = server_.requests_to("/v1/embeddings");
  ASSERT_EQ(seen.size(), 12u);
  EXPECT_EQ(seen.front().headers.at("host"), "127.0.0.1:" + std::to_string(server_.port()));
}

// A client that visits a target of its own per request, and a run that another one ends: the
// window closes once stop_when says so, long before its duration.
TEST_F(LoadDriverTest, TargetsPerRequestAndAnEndFromOutside) {
  RunPlan plan = plan_for(2);
  plan.target = [](std::size_t client, std::size_t sequence) {
    return sequence % 2 == 0 ? "/v1/embeddings" : "/v1/embeddings?client=" + std::to_string(client);
  };
  plan.min_requests = 0;
  plan.duration = 10s;
  std::atomic<std::size_t> polled{0};
  plan.stop_when = [&polled] { return ++polled > 50; };
  const RunResult result = run_load(endpoint(), plan);

  EXPECT_FALSE(result.hit_hard_limit);
  EXPECT_LT(result.window_seconds, 10.0);  // closed before its duration was up
  EXPECT_EQ(result.failures, 0u);
  std::set<std::string> targets;
  for (const auto& request : server_.requests_to("/v1/embeddings")) targets.insert(request.target);
  EXPECT_EQ(result.requests, server_.requests_to("/v1/embeddings").size());
  EXPECT_TRUE(targets.contains("/v1/embeddings")) << result.requests;
  if (result.requests >= 4) {
    EXPECT_TRUE(targets.contains("/v1/embeddings?client=0") || targets.contains("/v1/embeddings?client=1"));
  }
}

// Clients spread over two servers, as over two instances: client i on server i % 2, each
// request with that server's Host.
TEST_F(LoadDriverTest, ClientsSplitBetweenServers) {
  testing::FakeLlmServer other(0, 20ms, 8);
  const boost::asio::ip::tcp::endpoint second{boost::asio::ip::make_address("127.0.0.1"), other.port()};
  RunPlan plan = plan_for(5);
  plan.min_requests = 2;
  plan.max_requests = 2;
  const RunResult result = run_load({endpoint(), second}, plan);

  EXPECT_EQ(result.failures, 0u);
  EXPECT_EQ(result.answered_ok, 10u);
  const auto first_seen = server_.requests_to("/v1/embeddings");
  const auto second_seen = other.requests_to("/v1/embeddings");
  ASSERT_EQ(first_seen.size(), 6u);  // clients 0, 2 and 4
  ASSERT_EQ(second_seen.size(), 4u);  // clients 1 and 3
  EXPECT_EQ(second_seen.front().headers.at("host"), "127.0.0.1:" + std::to_string(other.port()));
  std::set<std::string> second_clients;
  for (const auto& request : second_seen) {
    const std::string input = request.json()["input"].get<std::string>();
    second_clients.insert(input.substr(0, input.find(" request")));
  }
  EXPECT_EQ(second_clients, (std::set<std::string>{"client 1", "client 3"}));
  EXPECT_THROW(run_load(std::vector<boost::asio::ip::tcp::endpoint>{}, plan), std::invalid_argument);
}

TEST_F(LoadDriverTest, CountsFailedAnswersApartFromLatencies) {
  std::atomic<int> count{0};
  server_.on_embeddings([&count](const testing::RecordedRequest&) -> std::optional<testing::FakeReply> {
    if (++count % 3 == 0) return testing::FakeLlmServer::error_answer(500);
    return std::nullopt;
  });
  RunPlan plan = plan_for(1);
  plan.min_requests = 9;
  plan.max_requests = 9;
  const RunResult result = run_load(endpoint(), plan);

  EXPECT_EQ(result.requests, 9u);
  EXPECT_EQ(result.failures, 3u);
  EXPECT_EQ(result.failure_kinds.at("status 500"), 3u);
  EXPECT_EQ(result.latencies_ms.size(), 6u);
  EXPECT_EQ(result.answered_ok, 6u);
}

TEST_F(LoadDriverTest, RequestsOfTheWarmUpAreNotMeasured) {
  RunPlan plan = plan_for(2);
  plan.warmup = 150ms;
  plan.duration = 200ms;
  plan.min_requests = 1;
  int window_hooks = 0;
  plan.at_window_start = [&window_hooks] { ++window_hooks; };
  plan.at_window_end = [&window_hooks] { ++window_hooks; };
  const RunResult result = run_load(endpoint(), plan);

  EXPECT_EQ(window_hooks, 2);
  EXPECT_EQ(result.failures, 0u);
  // Each client's first request starts in the warm-up: it is sent but not timed.
  EXPECT_GE(result.requests, result.latencies_ms.size() + 2);
  EXPECT_GE(result.latencies_ms.size(), 2u);
  EXPECT_GE(result.window_seconds, 0.2);
  // Throughput counts the answers that arrive inside the window, also those of the requests
  // in flight when it opened; only a client's last timed request may be answered after it.
  // Two clients waiting 20 ms per answer give at most 100 a second, plus the two in flight.
  EXPECT_GE(result.answered_in_window + 2, result.latencies_ms.size());
  EXPECT_LE(result.throughput(), 100 + 2 / result.window_seconds);
}

TEST_F(LoadDriverTest, GivesUpOnAServerThatRefusesConnections) {
  boost::asio::ip::tcp::endpoint closed;
  {
    testing::FakeLlmServer gone;  // a port that was just free and is closed again
    closed = {boost::asio::ip::make_address("127.0.0.1"), gone.port()};
  }
  RunPlan plan = plan_for(2);
  plan.duration = 10s;  // the clients must stop long before this
  plan.min_requests = 5;
  const auto started = std::chrono::steady_clock::now();
  const RunResult result = run_load(closed, plan);

  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(result.requests, 0u);
  EXPECT_EQ(result.failures, 6u);  // three connects per client
  EXPECT_TRUE(result.latencies_ms.empty());
}

// The whole tool on PostgreSQL at two clients, about a second per run: a server of its own,
// one service and then two on its database (a client each), pgbench before and after, and every save the
// services acknowledged in the database's rows, none under a working directory.
TEST(PostgresLoadRunTest, SavesReachTheDatabaseAndAreHeldAgainstPgbench) {
  std::string pattern = (std::filesystem::temp_directory_path() / "npc-load-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path work = pattern;
  const std::string command = std::string(NPC_RECALL_LOAD_BINARY) + " --service " + NPC_RECALL_BINARY +
                              " --backend postgres --instances 1,2 --delay-ms 0 --routes save --clients 2"
                              " --memories 5 --warmup 0.2 --duration 0.5 --min-requests 3 --commit-seconds 1"
                              " --keep --work-dir " + (work / "service").string() + " 2>" + (work / "stderr").string();
  FILE* tool = ::popen(command.c_str(), "r");
  ASSERT_NE(tool, nullptr);
  std::string report;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, tool)) > 0;) report.append(chunk, n);
  const int status = ::pclose(tool);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report << "\n" << command;

  std::smatch match;
  // The table: one service and two, each with no failure and a ratio to pgbench (then the
  // serving thread's busy share and the CPU per request, both read for one service only).
  for (const char* label : {"save   ", "save x2"}) {
    const std::regex row(std::string("\n") + label + R"( +2 +5 +\d+ +0 .* ([0-9.]+) +(\d+\.\d%|-) +(\d+|-)\n)");
    EXPECT_TRUE(std::regex_search(report, match, row)) << label << " in\n" << report;
  }
  for (const char* when : {"before", "after"}) {
    const std::regex rate(std::string("pgbench one-row insert .* at 2 clients, ") + when + R"( the N=2 runs: (\d+) tx/s)");
    ASSERT_TRUE(std::regex_search(report, match, rate)) << when << " in\n" << report;
    EXPECT_GT(std::stod(match[1]), 0);
  }
  EXPECT_TRUE(std::regex_search(report, std::regex(R"(save, N=2: \d+ durable commits/s .* of pgbench's one-row insert)")));
  EXPECT_TRUE(std::regex_search(report, std::regex(R"(save, N=2: two instances [0-9.]+ req/s together = [0-9.]+ of one)")));

  // Every acknowledged save is a row of the database; the seeded memories are there too.
  const std::regex rows(R"(memories in the database after the runs: ([0-9,]+) \(([0-9,]+) seeded, ([0-9,]+) saves)");
  ASSERT_TRUE(std::regex_search(report, match, rows)) << report;
  const auto number = [](std::string text) {
    std::erase(text, ',');
    return std::stoul(text);
  };
  EXPECT_EQ(number(match[2]), 10u);
  EXPECT_GE(number(match[3]), 12u);  // at least three measured saves per client on each of the two runs
  EXPECT_EQ(number(match[1]), number(match[2]) + number(match[3]));

  // Nothing went to the local store files of either instance.
  for (const auto& dir : {work / "service", work / "service" / "second-instance"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / "service.err")) << dir;
    EXPECT_TRUE(!std::filesystem::exists(dir / "vector_stores") || std::filesystem::is_empty(dir / "vector_stores"))
        << dir;
  }
  std::filesystem::remove_all(work);
}

}  // namespace
}  // namespace npc::load
