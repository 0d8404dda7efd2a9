#include "clients/http/async_http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32  // the cases that need them are POSIX-only
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_llm.hpp"
#include "platform/descriptor_budget.hpp"
#include "threads/thread_groups.hpp"

namespace npc {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using testing::FakeLlmServer;
using testing::FakeReply;
using testing::RecordedRequest;
using namespace std::chrono_literals;

HttpPost post_to(const std::string& url, std::string body) {
  return HttpPost{.url = url, .headers = {"Content-Type: application/json"}, .body = std::move(body)};
}

// Runs one post on a fresh io_context until the context runs out of work, as a caller's would:
// the answer must be in by then.
std::future<HttpResult> post_on_own_context(HttpPost request) {
  asio::io_context io;
  std::future<HttpResult> result = asio::co_spawn(io, AsyncHttp::instance().post(std::move(request)), asio::use_future);
  io.run();
  EXPECT_EQ(result.wait_for(0s), std::future_status::ready) << "io_context::run() returned before the answer";
  return result;
}

// Runs one post on the first pipeline loop, which drives the calls awaited on it with a multi
// handle of its own where the system allows (AsyncHttp::LOOPS_DRIVE_THEIR_CALLS).
std::future<HttpResult> post_on_pipeline_loop(HttpPost request) {
  return asio::co_spawn(pipeline_loop(0), AsyncHttp::instance().post(std::move(request)), asio::use_future);
}

// The two ways a call is awaited, for the cases that hold for both.
struct Caller {
  const char* name;
  std::future<HttpResult> (*post)(HttpPost);
};
const Caller CALLERS[] = {{"own io_context", post_on_own_context}, {"pipeline loop", post_on_pipeline_loop}};

// Every post is answered only once all of them have reached the server, so they can only
// complete when all are in flight at once; each answer echoes its own request.
TEST(AsyncHttpTest, FiveHundredConcurrentPostsAllComplete) {
  constexpr int COUNT = 500;
  FakeLlmServer server(0, 100ms);
  std::atomic<bool> all_in_flight{true};  // once one post waited in vain, the rest fail at once
  server.on_ollama([&](const RecordedRequest& request) {
    if (!all_in_flight || !server.wait_for_requests(COUNT, 20s)) {
      all_in_flight = false;
      return FakeReply{.status = 503, .body = "not all in flight"};
    }
    return FakeReply{.body = request.body};
  });
  const std::string url = server.ollama_host() + "/api/generate";

  asio::thread_pool callers(4);
  std::vector<HttpResult> results(COUNT);
  std::atomic<int> on_caller_executor{0};
  for (int i = 0; i < COUNT; ++i) {
    HttpPost request = post_to(url, "{\"n\":" + std::to_string(i) + "}");
    auto task = [&, i, request = std::move(request)]() mutable -> asio::awaitable<void> {
      results[i] = co_await AsyncHttp::instance().post(std::move(request));
      if (callers.get_executor().running_in_this_thread()) ++on_caller_executor;
    };
    asio::co_spawn(callers, std::move(task), asio::detached);
  }
  callers.join();  // returns once every coroutine is done: the transfers count as work

  EXPECT_EQ(server.requests().size(), static_cast<size_t>(COUNT));
  EXPECT_EQ(on_caller_executor.load(), COUNT);
  for (int i = 0; i < COUNT; ++i) {
    ASSERT_EQ(results[i].status, 200) << "post " << i << ": " << results[i].body;
    ASSERT_EQ(results[i].body, "{\"n\":" + std::to_string(i) + "}");
  }
}

// A pipeline loop carries any number of calls at once on its one thread: they are answered
// only once all are in flight, and each resumes its coroutine on that loop's thread. While
// they wait, a slow one among them holds up none of the others.
TEST(AsyncHttpTest, APipelineLoopCarriesManyCallsAtOnceOnItsThread) {
  constexpr int COUNT = 200;
  FakeLlmServer server(0, 100ms);
  std::atomic<bool> all_in_flight{true};
  server.on_ollama([&](const RecordedRequest& request) {
    if (request.body == "slow") return FakeReply{.delay = 60s};
    if (!all_in_flight || !server.wait_for_requests(COUNT + 1, 20s)) {
      all_in_flight = false;
      return FakeReply{.status = 503, .body = "not all in flight"};
    }
    return FakeReply{.body = request.body};
  });
  const std::string url = server.ollama_host() + "/api/generate";
  std::future<HttpResult> slow = post_on_pipeline_loop(post_to(url, "slow"));
  ASSERT_TRUE(server.wait_for_requests(1, 10s));

  std::vector<std::future<std::pair<HttpResult, bool>>> results;
  for (int i = 0; i < COUNT; ++i) {
    auto task = [url, i]() -> asio::awaitable<std::pair<HttpResult, bool>> {
      HttpResult result = co_await AsyncHttp::instance().post(post_to(url, std::to_string(i)));
      co_return std::pair{std::move(result), this_thread_pipeline_loop() == &pipeline_loop(0)};
    };
    results.push_back(asio::co_spawn(pipeline_loop(0), std::move(task), asio::use_future));
  }
  for (int i = 0; i < COUNT; ++i) {
    ASSERT_EQ(results[i].wait_for(30s), std::future_status::ready) << "post " << i;
    const auto [result, on_loop] = results[i].get();
    ASSERT_EQ(result.status, 200) << "post " << i << ": " << result.body;
    ASSERT_EQ(result.body, std::to_string(i));
    ASSERT_TRUE(on_loop) << "post " << i << " resumed off its loop";
  }
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
}

// Exchanges advance independently of one another: while one waits for a slow answer, each of
// the others completes, also those that share its multi handle (there are more of them than
// driving threads).
TEST(AsyncHttpTest, ASlowExchangeHoldsUpNoneOfTheOthers) {
  asio::thread_pool caller(1);  // declared first: the server goes first, ending the slow exchange
  FakeLlmServer server;
  server.on_ollama([](const RecordedRequest& request) {
    return request.body == "slow" ? FakeReply{.delay = 60s} : FakeReply{.body = request.body};
  });
  const std::string url = server.ollama_host() + "/api/generate";
  std::future<HttpResult> slow = asio::co_spawn(caller, AsyncHttp::instance().post(post_to(url, "slow")), asio::use_future);
  ASSERT_TRUE(server.wait_for_requests(1, 10s));

  for (int i = 0; i < 8; ++i) {
    const std::string body = std::to_string(i);
    EXPECT_EQ(post_on_own_context(post_to(url, body)).get().body, body);
  }
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
}

// The drivers' loops hold their threads for good, so shutdown's settling must leave their group
// alone: waiting for it would always run to the limit. The drivers go on carrying calls after.
TEST(AsyncHttpTest, SettlingTheThreadGroupsLeavesTheDriversRunning) {
  FakeLlmServer server;
  server.on_ollama([](const RecordedRequest& request) { return FakeReply{.body = request.body}; });
  const std::string url = server.ollama_host() + "/api/generate";
  EXPECT_EQ(post_on_own_context(post_to(url, "before")).get().body, "before");

  const auto start = std::chrono::steady_clock::now();
  settle_thread_groups(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "settling waited for the drivers";

  for (std::size_t i = 0; i < OUTBOUND_DRIVER_THREADS; ++i)  // one call on each driver in turn
    EXPECT_EQ(post_on_own_context(post_to(url, "after")).get().body, "after");
}

TEST(AsyncHttpTest, AnswersAnyStatusWithItsRetryHints) {
  FakeLlmServer server;
  server.on_chat([](const RecordedRequest&) {
    return FakeReply{
        .status = 429, .body = "slow down", .headers = {{"Retry-After", " 7 "}, {"retry-after-ms", "6500"}}};
  });
  HttpPost request = post_to(server.openai_base_url() + "/chat/completions", "{\"a\":\"ü\"}");
  request.headers.push_back("Authorization: Bearer k");

  const HttpResult result = post_on_own_context(std::move(request)).get();

  EXPECT_EQ(result.status, 429);
  EXPECT_EQ(result.body, "slow down");
  EXPECT_EQ(result.retry_after, "7");
  EXPECT_EQ(result.retry_after_ms, "6500");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "{\"a\":\"ü\"}");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer k");
  EXPECT_EQ(requests[0].headers.count("expect"), 0u);
}

#ifndef _WIN32  // Windows has no descriptor limit to run short of
// Out of descriptors, a call whose connection found none asks the budget's releasers and tries
// again: it is answered when the releaser freed some, also when another thread took the first
// ones freed, and fails when the releaser frees none.
TEST(AsyncHttpTest, ACallShortOfADescriptorFreesIdleOnesAndTriesAgain) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers probe memory through a pipe of their own, which needs a descriptor.
  GTEST_SKIP() << "the sanitizers need descriptors this test uses up";
#endif
  AsyncHttp::instance();  // set up while descriptors are plentiful
  struct Case {
    const char* name;
    std::vector<std::size_t> freed;  // by each call of the handler; then none
    bool answered;
    int handler_calls;  // 0: any number
  };
  for (const Case& c : {Case{"the handler frees 8", {8}, true, 1},
                        Case{"another thread takes the first one freed", {1, 8}, true, 2},
                        Case{"the handler frees none", {}, false, 0}}) {
    SCOPED_TRACE(c.name);
    FakeLlmServer server;  // a port of its own: the call needs a new connection
    server.on_ollama([](const RecordedRequest& request) { return FakeReply{.body = request.body}; });
    asio::io_context io;  // made before the descriptors run out
    std::vector<int> held;
    int null = -1;
    std::atomic<int> calls{0};
    std::optional<DescriptorBudget::Releaser> releaser = DescriptorBudget::process().add_releaser("held", DescriptorBudget::Reach::connections, [&](std::size_t) {
      const std::size_t call = static_cast<std::size_t>(calls++);
      const std::size_t wanted = call < c.freed.size() ? c.freed[call] : 0;
      std::size_t closed = 0;
      for (; closed < wanted && !held.empty(); ++closed) {
        ::close(held.back());
        held.pop_back();
      }
      // The first of several frees is taken by another thread before the caller can use it.
      if (c.freed.size() > 1 && call == 0)
        for (int fd; (fd = ::dup(null)) >= 0;) held.push_back(fd);
      return closed;
    });
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    for (int fd; (fd = ::dup(null)) >= 0;) held.push_back(fd);

    std::future<HttpResult> result =
        asio::co_spawn(io, AsyncHttp::instance().post(post_to(server.ollama_host() + "/api/generate", "{\"n\":1}")),
                       asio::use_future);
    io.run();
    for (int fd : held) ::close(fd);
    ::close(null);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    releaser.reset();

    if (c.handler_calls > 0) {
      EXPECT_EQ(calls.load(), c.handler_calls);
    }
    EXPECT_GE(calls.load(), 1);
    if (c.answered) {
      const HttpResult answer = result.get();
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, "{\"n\":1}");
    } else {
      EXPECT_THROW(result.get(), TransportError);
    }
  }
}
#endif

// Easy handles are kept and reused once their exchange ends: an exchange must carry nothing
// of the ones before it on the same handle (headers, a streamed body's sink, a short time-out).
TEST(AsyncHttpTest, AnExchangeCarriesNothingOfTheEarlierOnes) {
  FakeLlmServer server;
  server.on_ollama([](const RecordedRequest& request) {
    if (request.body == "\"slow\"") return FakeReply{.body = "late", .delay = 2s};
    if (request.body == "\"patient\"") return FakeReply{.body = "worth the wait", .delay = 400ms};
    return FakeReply{.body = "answer to " + request.body};
  });
  const std::string url = server.ollama_host() + "/api/generate";

  HttpPost streamed = post_to(url, "\"streamed\"");
  streamed.headers.push_back("Authorization: Bearer k");
  std::string streamed_bytes;
  streamed.on_data = [&streamed_bytes](std::string_view bytes) { streamed_bytes.append(bytes); };
  EXPECT_EQ(post_on_own_context(std::move(streamed)).get().body, "");
  EXPECT_EQ(streamed_bytes, "answer to \"streamed\"");

  HttpPost hurried = post_to(url, "\"slow\"");
  hurried.timeout = 200ms;
  EXPECT_THROW(post_on_own_context(std::move(hurried)).get(), TransportError);

  // Each of these is likely to take the handle the one before it left.
  const HttpResult whole = post_on_own_context(post_to(url, "\"whole\"")).get();
  EXPECT_EQ(whole.body, "answer to \"whole\"");
  EXPECT_EQ(post_on_own_context(post_to(url, "\"patient\"")).get().body, "worth the wait");
  EXPECT_EQ(streamed_bytes, "answer to \"streamed\"") << "a later answer went to an earlier exchange's sink";
  for (const RecordedRequest& request : server.requests())
    if (request.body != "\"streamed\"") {
      EXPECT_EQ(request.headers.count("authorization"), 0u) << request.body;
    }
}

struct FailureCase {
  const char* name;
  bool server_running;
  FakeReply reply;
  std::chrono::milliseconds timeout;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class AsyncHttpFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(AsyncHttpFailureTest, ThrowsTransportErrorNamingTheUrl) {
  const FailureCase& c = GetParam();
  std::string url;
  auto server = std::make_unique<FakeLlmServer>();
  server->on_ollama([reply = c.reply](const RecordedRequest&) { return reply; });
  url = server->ollama_host() + "/api/generate";
  if (!c.server_running) server.reset();  // nothing listens on its port any more

  for (const Caller& caller : CALLERS) {
    SCOPED_TRACE(caller.name);
    HttpPost request = post_to(url, "{}");
    request.timeout = c.timeout;
    std::future<HttpResult> result = caller.post(std::move(request));
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    try {
      result.get();
      ADD_FAILURE() << "expected TransportError";
    } catch (const TransportError& e) {
      EXPECT_THAT(e.what(), HasSubstr("POST " + url + " failed"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, AsyncHttpFailureTest,
    ::testing::Values(FailureCase{"RefusedConnection", false, {}, 600s},
                      FailureCase{"DroppedConnection", true, FakeReply{.close_without_answer = true}, 600s},
                      FailureCase{"TimedOut", true, FakeReply{.delay = 30s}, 200ms}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace npc
