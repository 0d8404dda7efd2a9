#include "clients/models/openai_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fake_llm.hpp"
#include "refused_port.hpp"
#include "scoped_env.hpp"
#include "threads/blocking_wait.hpp"

namespace npc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeLlmServer;
using testing::FakeReply;
using testing::RecordedRequest;
using testing::ScopedEnv;

// The leak test searches error messages for the whole key and also for its fragment "5ecr3t", so a
// change here must keep that fragment or change the test with it.
constexpr const char* KEY = "sk-test-5ecr3t-KEY-0123456789";
// Two retries make three attempts, which the expected request counts of 3 and the "after 3
// attempts" messages rely on. The delays of a few milliseconds keep the failing cases quick.
constexpr RetryPolicy FAST_RETRY{.max_retries = 2, .initial_delay = std::chrono::milliseconds(2),
                                 .max_delay = std::chrono::milliseconds(20)};

// Answers the scripted replies in turn, then the last one again.
FakeLlmServer::Handler script(std::vector<FakeReply> replies) {
  // The counter is held by a shared pointer so that copies of the handler go on through one
  // sequence, and is atomic so that requests may be served from several threads. With two replies,
  // the indexes are 0, 1, and then min(2, 1) = 1 for each later request. The list must hold at
  // least one reply, since size() - 1 would wrap round on an empty one.
  auto next = std::make_shared<std::atomic<size_t>>(0);
  return [replies = std::move(replies), next](const RecordedRequest&) -> std::optional<FakeReply> {
    const size_t index = next->fetch_add(1);
    return replies[std::min(index, replies.size() - 1)];
  };
}

FakeReply with_header(FakeReply reply, std::string name, std::string value) {
  reply.headers.emplace_back(std::move(name), std::move(value));
  return reply;
}

// A port on which connections are refused.
unsigned short closed_port() { return npc::testing::refused_port(); }

// The members are out of alphabetical order and the text holds escaped newlines, runs of spaces
// and a non-ASCII character, so a client that sorted, trimmed or re-encoded the request would send
// a body different from dump().
const Json CHAT_REQUEST = Json::parse(R"({"response_format":{"type":"json_object"},"model":"gpt-4-turbo",
  "messages":[{"role":"system","content":"Answer in JSON.\n\n         {\"emotion\": \"…\"}"},{"role":"user","content":"Message: "}]})");

// The two ways to make a chat call, blocking and asynchronous: the tests that loop over them
// expect the same of both.
struct ChatPath {
  const char* name;
  std::function<OpenAIClient::Response(const OpenAIClient&)> call;
};
// Both entries send the same request and either return a Response or throw, so a test can loop
// over them with one set of expectations.
const ChatPath CHAT_PATHS[] = {
    {"blocking", [](const OpenAIClient& client) { return client.create_chat_completion(CHAT_REQUEST); }},
    {"async", [](const OpenAIClient& client) { return blocking_wait(client.async_create_chat_completion(CHAT_REQUEST)); }},
};

TEST(OpenAIClientTest, SendsKeyAndBodyAsGivenAndReturnsTheAnswer) {
  for (const ChatPath& path : CHAT_PATHS) {
    SCOPED_TRACE(path.name);
    FakeLlmServer server;
    server.on_chat([](const RecordedRequest&) { return FakeLlmServer::chat_answer("{\"ok\": true}"); });
    const OpenAIClient client(KEY, server.openai_base_url(), FAST_RETRY);

    const OpenAIClient::Response response = path.call(client);

    const auto requests = server.requests();
    // An assertion that ends the test here, since the lines below index requests[0].
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/chat/completions");
    EXPECT_EQ(requests[0].headers.at("authorization"), std::string("Bearer ") + KEY);
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(requests[0].body, CHAT_REQUEST.dump());  // member order and UTF-8 kept
    EXPECT_EQ(response.body["choices"][0]["message"]["content"], "{\"ok\": true}");
    EXPECT_EQ(Json::parse(response.raw_body), response.body);
  }
}

// The replies go through script(), so one listed reply stands for the same answer to every
// attempt. The requests member counts all attempts, the first included.
struct RetryCase {
  const char* name;
  std::vector<FakeReply> replies;
  bool succeeds;
  size_t requests;
};
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class OpenAIRetryTest : public ::testing::TestWithParam<RetryCase> {};

TEST_P(OpenAIRetryTest, RetriesOnlyWhatTheSdksRetry) {
  const RetryCase& c = GetParam();
  for (const ChatPath& path : CHAT_PATHS) {
    SCOPED_TRACE(path.name);
    // A new server and a new script for each path start the request count and the reply sequence
    // from zero; shared ones would let the asynchronous run begin at the blocking run's last
    // reply.
    FakeLlmServer server;
    server.on_chat(script(c.replies));
    const OpenAIClient client(KEY, server.openai_base_url(), FAST_RETRY);

    if (c.succeeds) {
      EXPECT_NO_THROW(path.call(client));
    } else {
      EXPECT_THROW(path.call(client), OpenAIError);
    }
    EXPECT_EQ(server.requests_to("/v1/chat/completions").size(), c.requests);
  }
}

const FakeReply OK = FakeLlmServer::chat_answer("{}");

// Under FAST_RETRY a case that is retried to the end makes 1 + 2 = 3 requests, one that recovers
// makes one more than its failures, and one that is not retried makes exactly 1. The 200 answer
// that is not JSON fails as well, but counts as an answer received and so is not asked for again.
INSTANTIATE_TEST_SUITE_P(
    Statuses, OpenAIRetryTest,
    ::testing::Values(
        RetryCase{"RateLimitWithRetryAfterZeroThenOk",
                  {with_header(FakeLlmServer::error_answer(429, "rate_limit_exceeded"), "Retry-After", "0"), OK}, true, 2},
        RetryCase{"TimeoutThenConflictThenOk",
                  {FakeLlmServer::error_answer(408), FakeLlmServer::error_answer(409), OK}, true, 3},
        RetryCase{"ServerErrorThreeTimesFails", {FakeLlmServer::error_answer(500)}, false, 3},
        RetryCase{"BadGatewayThenOk", {FakeLlmServer::error_answer(502), OK}, true, 2},
        RetryCase{"BadRequestFailsAtOnce", {FakeLlmServer::error_answer(400, "invalid_request_error")}, false, 1},
        RetryCase{"UnauthorizedFailsAtOnce", {FakeLlmServer::error_answer(401, "invalid_request_error")}, false, 1},
        RetryCase{"NotJsonOkIsNotRetried", {FakeReply{.status = 200, .body = "<html>"}}, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenAIClientTest, ZeroRetriesMeansOneAttempt) {
  FakeLlmServer server;
  // The script would answer 503 to any further request too, so the count of 1 comes from the
  // policy and not from a reply that succeeded.
  server.on_chat(script({FakeLlmServer::error_answer(503)}));
  const OpenAIClient client(KEY, server.openai_base_url(), RetryPolicy{.max_retries = 0});
  EXPECT_THROW(client.create_chat_completion(CHAT_REQUEST), OpenAIError);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(OpenAIClientTest, RefusedConnectionFailsAfterRetries) {
  const OpenAIClient client(KEY, "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1", FAST_RETRY);
  try {
    client.create_chat_completion(CHAT_REQUEST);
    FAIL() << "expected OpenAIError";
  } catch (const OpenAIError& e) {
    // No server is there to count requests, so the number of attempts, 1 + 2 retries, is read from
    // the message.
    EXPECT_THAT(e.what(), HasSubstr("after 3 attempts"));
  }
}

TEST(OpenAIClientTest, DroppedConnectionIsRetried) {
  FakeLlmServer server;
  server.on_chat(script({FakeReply{.close_without_answer = true}, OK}));
  const OpenAIClient client(KEY, server.openai_base_url(), FAST_RETRY);
  EXPECT_NO_THROW(client.create_chat_completion(CHAT_REQUEST));
}

// OpenAI echoes part of a wrong key in its error message, and a proxy could echo all of it:
// whatever the failure, the key must not reach the exception.
struct LeakCase {
  const char* name;
  FakeReply reply;
  // Each of these must appear in the message, so that hiding the key does not also hide what a
  // reader needs to find the cause.
  std::vector<std::string> expected_parts;
  bool chat_fails = true;  // a 2xx JSON answer is a chat completion whatever its members
  bool refused = false;    // nothing listens: `reply` is not used
};
void PrintTo(const LeakCase& c, std::ostream* os) { *os << c.name; }

// The key sits inside the error's message member, while type and code hold ordinary words, so a
// client can report those two and leave the message out.
FakeReply echoing_key(int status) {
  return FakeReply{.status = status,
                   .body = std::string(R"({"error":{"message":"Incorrect API key provided: )") + KEY +
                           R"(","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})"};
}

class OpenAIKeyLeakTest : public ::testing::TestWithParam<LeakCase> {};

TEST_P(OpenAIKeyLeakTest, KeyIsAbsentFromTheMessage) {
  const LeakCase& c = GetParam();
  FakeLlmServer server;
  // Each endpoint gets its own script and so its own counter, though with a single reply both
  // repeat it for every attempt.
  server.on_chat(script({c.reply}));
  server.on_embeddings(script({c.reply}));
  const std::string base_url =
      c.refused ? "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1" : server.openai_base_url();
  const OpenAIClient client(KEY, base_url, FAST_RETRY);

  // The embedding calls are expected to fail in every case, as none of the replies holds an
  // embedding. The chat calls join them only where chat_fails is set.
  std::vector<std::function<void()>> calls{[&] { client.create_embedding(EMBEDDING_MODEL, "hi"); },
                                          [&] { blocking_wait(client.async_create_embedding(EMBEDDING_MODEL, "hi")); }};
  if (c.chat_fails) {
    calls.push_back([&] { client.create_chat_completion(CHAT_REQUEST); });
    calls.push_back([&] { blocking_wait(client.async_create_chat_completion(CHAT_REQUEST)); });
  }
  for (const auto& call : calls) {
    try {
      call();
      // ADD_FAILURE records the failure and lets the loop go on to the remaining calls, where FAIL
      // would leave the test at the first.
      ADD_FAILURE() << "expected OpenAIError";
    } catch (const OpenAIError& e) {
      EXPECT_THAT(e.what(), Not(HasSubstr(KEY)));
      // Part of the key is as unwelcome as the whole: a message that cut or masked only its ends
      // would pass the check above and fail this one.
      EXPECT_THAT(e.what(), Not(HasSubstr("5ecr3t")));
      for (const std::string& part : c.expected_parts) EXPECT_THAT(e.what(), HasSubstr(part));
    }
  }
}

// In KeyInTypeField the key stands in a member that other cases expect to see quoted, so only the
// status is expected there. OkWithoutChoicesOrData turns chat_fails off, because a JSON object
// without choices is still returned by a chat call, while an embedding call finds it malformed.
INSTANTIATE_TEST_SUITE_P(
    FailureKinds, OpenAIKeyLeakTest,
    ::testing::Values(
        LeakCase{"WrongKey", echoing_key(401), {"401", "invalid_request_error", "invalid_api_key"}},
        LeakCase{"ServerErrorRetried", echoing_key(500), {"500", "after 3 attempts"}},
        LeakCase{"KeyInTypeField",
                 FakeReply{.status = 403, .body = std::string(R"({"error":{"type":")") + KEY + R"(","code":null}})"},
                 {"403"}},
        LeakCase{"OkButNotJson", FakeReply{.status = 200, .body = std::string("key: ") + KEY}, {"200", "not JSON"}},
        LeakCase{"OkWithoutChoicesOrData", FakeReply{.status = 200, .body = std::string(R"({"echo":")") + KEY + "\"}"},
                 {"malformed"}, false},
        LeakCase{"DroppedConnection", FakeReply{.close_without_answer = true}, {"after 3 attempts"}},
        LeakCase{"RefusedConnection", {}, {"after 3 attempts", "no answer"}, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The back-off of one call is a timer: other calls on the same single thread go on meanwhile.
// (A back-off that blocked the thread would stall this test until CTest's time-out.)
TEST(OpenAIClientTest, AsyncBackOffLeavesTheThreadFree) {
  FakeLlmServer server;
  server.on_chat(script({FakeLlmServer::error_answer(503)}));
  // The embedding is answered well after the chat call's 503, so it completes during the back-off.
  server.on_embeddings([](const RecordedRequest&) -> std::optional<FakeReply> {
    FakeReply reply{.status = 200, .body = R"({"data":[{"embedding":[0.5]}]})"};
    reply.delay = std::chrono::milliseconds(500);
    return reply;
  });
  // Both delays are set, because the default cap of eight seconds would cut the ten minutes short
  // and let the retry happen during the test.
  const OpenAIClient client(KEY, server.openai_base_url(),
                            RetryPolicy{.max_retries = 1, .initial_delay = std::chrono::minutes(10),
                                        .max_delay = std::chrono::minutes(10)});
  // Declared after client and so destroyed before it: whatever io still holds of the suspended
  // chat call goes while the client it refers to is alive.
  boost::asio::io_context io;
  bool chat_done = false;
  std::vector<float> embedding;
  auto chat = [&]() -> boost::asio::awaitable<void> {
    co_await client.async_create_chat_completion(CHAT_REQUEST);
    chat_done = true;
  };
  auto embed = [&]() -> boost::asio::awaitable<void> {
    embedding = co_await client.async_create_embedding(EMBEDDING_MODEL, "hi");
    // Without this, run() would go on until the chat call's back-off ended, ten minutes later, as
    // that coroutine is still pending work.
    io.stop();
  };
  // The lambdas themselves are handed over, not the result of calling them, so that co_spawn keeps
  // each closure, with its captured references, alive as long as its coroutine. Neither makes
  // progress until io.run().
  boost::asio::co_spawn(io, std::move(chat), boost::asio::detached);
  boost::asio::co_spawn(io, std::move(embed), boost::asio::detached);
  io.run();

  EXPECT_EQ(embedding, std::vector<float>{0.5f});
  EXPECT_FALSE(chat_done);
  // One request shows that the chat call did reach the server and was waiting to retry, and not
  // merely late in starting.
  EXPECT_EQ(server.requests_to("/v1/chat/completions").size(), 1u);
}

TEST(OpenAIClientTest, EmbeddingReturnsTheVectorOfTheAnswer) {
  // The 16 is the length of the vectors this server answers with and must match the one given to
  // embed_text below; servers made without it answer with 64 in the other tests.
  FakeLlmServer server(0, std::chrono::milliseconds(0), 16);
  const OpenAIClient client(KEY, server.openai_base_url(), FAST_RETRY);
  // The double space is deliberate: the exact body compared below would differ if the client
  // tidied the text.
  const std::string text = "The tavern is  warm";

  EXPECT_EQ(client.create_embedding(EMBEDDING_MODEL, text), FakeLlmServer::embed_text(text, 16));
  EXPECT_EQ(blocking_wait(client.async_create_embedding(EMBEDDING_MODEL, text)), FakeLlmServer::embed_text(text, 16));

  const auto requests = server.requests_to("/v1/embeddings");
  ASSERT_EQ(requests.size(), 2u);
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.body, R"({"model":"text-embedding-3-small","input":"The tavern is  warm"})");
    EXPECT_EQ(request.headers.at("authorization"), std::string("Bearer ") + KEY);
  }
}

class MalformedEmbeddingTest : public ::testing::TestWithParam<const char*> {};

TEST_P(MalformedEmbeddingTest, Fails) {
  FakeLlmServer server;
  const std::string body = GetParam();
  server.on_embeddings([&](const RecordedRequest&) { return FakeReply{.status = 200, .body = body}; });
  const OpenAIClient client(KEY, server.openai_base_url(), FAST_RETRY);
  EXPECT_THROW(client.create_embedding(EMBEDDING_MODEL, "hi"), OpenAIError);
  EXPECT_THROW(blocking_wait(client.async_create_embedding(EMBEDDING_MODEL, "hi")), OpenAIError);
  EXPECT_EQ(server.requests().size(), 2u);  // a malformed 2xx answer is not retried
}

// Each body breaks a different step on the way to the vector: data missing, empty or not a list,
// an element without an embedding, an embedding that is empty, holds strings or is itself a
// string, and a top level that is not an object.
INSTANTIATE_TEST_SUITE_P(Bodies, MalformedEmbeddingTest,
                         ::testing::Values(R"({"object":"list"})", R"({"data":[]})", R"({"data":{}})",
                                           R"({"data":[{"index":0}]})", R"({"data":[{"embedding":[]}]})",
                                           R"({"data":[{"embedding":["0.1"]}]})", R"({"data":[{"embedding":"AAAA"}]})",
                                           R"([])"));

TEST(OpenAIClientTest, BaseUrlFromEnvironment) {
  {
    // Each guard has its own block, so the variable is restored before the next one reads it.
    // Unset and empty must both give the public address.
    ScopedEnv unset("OPENAI_BASE_URL", nullptr);
    EXPECT_EQ(openai_base_url_from_env(), "https://api.openai.com/v1");
  }
  {
    ScopedEnv empty("OPENAI_BASE_URL", "");
    EXPECT_EQ(openai_base_url_from_env(), "https://api.openai.com/v1");
  }
  FakeLlmServer server;
  // The added slash must be gone from the result, or joining a path to the base URL would double
  // it. The temporary string lives only to the end of this statement, which is enough as setenv
  // copies the value.
  ScopedEnv set("OPENAI_BASE_URL", (server.openai_base_url() + "/").c_str());
  EXPECT_EQ(openai_base_url_from_env(), server.openai_base_url());
  // A default argument is evaluated at each call, so it sees the variable set above. The request
  // arriving at the fake server proves it.
  const OpenAIClient client(KEY);  // default base URL argument
  EXPECT_NO_THROW(client.create_chat_completion(CHAT_REQUEST));
  EXPECT_EQ(server.requests_to("/v1/chat/completions").size(), 1u);
}

TEST(OpenAIEmbeddingFunctionTest, TakesTheKeyFromTheEnvironment) {
  FakeLlmServer server;
  {
    ScopedEnv unset("OPENAI_API_KEY", nullptr);
    // A missing key is reported by the constructor, before any request is made, which is why only
    // the two later embeds are counted below.
    EXPECT_THROW(OpenAIEmbeddingFunction(server.openai_base_url(), FAST_RETRY), std::runtime_error);
  }
  // Stays in force to the end of the test, covering the construction and both calls.
  ScopedEnv key("OPENAI_API_KEY", KEY);
  OpenAIEmbeddingFunction embedding(server.openai_base_url(), FAST_RETRY);
  EXPECT_EQ(embedding.model(), "text-embedding-3-small");
  EXPECT_EQ(embedding.embed("hello there"), FakeLlmServer::embed_text("hello there", 64));
  EXPECT_EQ(blocking_wait(embedding.async_embed("hello there")), FakeLlmServer::embed_text("hello there", 64));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.headers.at("authorization"), std::string("Bearer ") + KEY);
    EXPECT_EQ(request.json()["model"], EMBEDDING_MODEL);
  }
}

TEST(OpenAIClientTest, ConcurrentCallsAllSucceed) {
  FakeLlmServer server;
  const OpenAIClient client(KEY, server.openai_base_url(), FAST_RETRY);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value because the loop changes it while the threads run; the rest
    // is shared by reference and outlives them, as they are joined below.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        // Each thread asks for its own text, so an answer handed to the wrong thread would not
        // match and the total would fall short of 16 * 5 = 80.
        if (client.create_embedding(EMBEDDING_MODEL, "line " + std::to_string(i)) ==
            FakeLlmServer::embed_text("line " + std::to_string(i), 64)) {
          ++ok;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), 80);
}

// The wait between attempts, computed without sleeping.
struct DelayCase {
  const char* name;
  // Counted from zero: 0 is the wait before the second attempt.
  int retry_index;
  std::optional<std::string> retry_after_ms;
  std::optional<std::string> retry_after;
  // The share of the greatest shortening to apply, 0.0 for none and close to 1.0 for nearly a
  // quarter off the computed back-off.
  double jitter;
  long long expected_ms;
};
void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }

class OpenAIRetryDelayTest : public ::testing::TestWithParam<DelayCase> {};

TEST_P(OpenAIRetryDelayTest, Computes) {
  const DelayCase& c = GetParam();
  // A fixed clock makes the date hints exact: from :37, a date at :40 is 3000 ms away and one at
  // :42 is 5000 ms.
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  const RetryPolicy sdk_default{};
  EXPECT_EQ(openai_retry_delay(sdk_default, c.retry_index, c.retry_after_ms, c.retry_after, c.jitter, now).count(),
            c.expected_ms);
}

// Without a usable hint the wait is 500 ms doubled per retry: index 6 gives 500 * 64 = 32000,
// capped to 8000, and index 1 with jitter 0.999 gives 1000 less about 249.75, so 750. A usable
// hint replaces that figure and is neither jittered nor capped at eight seconds: "2" with jitter
// 0.9 stays 2000, and "60" gives 60000. Zero, past, unreadable or over-sixty values fall back to
// the computed wait, so "61" at index 0 gives 500.
INSTANTIATE_TEST_SUITE_P(
    Hints, OpenAIRetryDelayTest,
    ::testing::Values(DelayCase{"FirstRetryHalfSecond", 0, {}, {}, 0.0, 500},
                      DelayCase{"SecondRetryDoubles", 1, {}, {}, 0.0, 1000},
                      DelayCase{"CappedAtEightSeconds", 6, {}, {}, 0.0, 8000},
                      DelayCase{"JitterShortensByAQuarterAtMost", 1, {}, {}, 0.999, 750},
                      DelayCase{"RetryAfterMs", 0, "1500", {}, 0.5, 1500},
                      DelayCase{"RetryAfterMsWinsOverRetryAfter", 0, "250", "30", 0.0, 250},
                      DelayCase{"RetryAfterSeconds", 0, {}, "2", 0.9, 2000},
                      DelayCase{"RetryAfterFractionalSeconds", 0, {}, "0.3", 0.0, 300},
                      DelayCase{"RetryAfterHttpDate", 0, {}, "Sun, 06 Nov 1994 08:49:40 GMT", 0.0, 3000},
                      DelayCase{"RetryAfterRfc850Date", 0, {}, "Sunday, 06-Nov-94 08:49:42 GMT", 0.0, 5000},
                      DelayCase{"RetryAfterSixtyIsHonoured", 0, {}, "60", 0.0, 60000},
                      DelayCase{"RetryAfterOverSixtyIgnored", 0, {}, "61", 0.0, 500},
                      DelayCase{"RetryAfterZeroIgnored", 1, {}, "0", 0.0, 1000},
                      DelayCase{"RetryAfterPastDateIgnored", 0, {}, "Sun, 06 Nov 1994 08:49:00 GMT", 0.0, 500},
                      DelayCase{"RetryAfterGarbageIgnored", 0, "soon", "later", 0.0, 500}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace npc
