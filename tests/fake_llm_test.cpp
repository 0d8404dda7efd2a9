#include "fake_llm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32  // the cases that need them are POSIX-only
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cmath>
#include <cstdio>
#include <thread>

#include "clients/http/http_transport.hpp"

extern char** environ;

namespace npc::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// Both vectors must have the same length and neither may be all zeros, since 0 / 0 gives NaN and a
// comparison with NaN fails. Products are widened to double first, so that sums over 1536 floats
// keep their precision.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return dot / std::sqrt(na * nb);
}

// The Ollama host carries no path prefix, so the same helper reaches both the /v1 and the /api
// routes. An HTTP error status comes back in the result; only a failure of the transport itself
// throws.
HttpResult post(const FakeLlmServer& server, const std::string& path, const std::string& body,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  return http_post(HttpPost{.url = server.ollama_host() + path,
                            .headers = {"Content-Type: application/json"},
                            .body = body,
                            .timeout = timeout});
}

// `sharing` has at least one word in common with `anchor`, possibly in another case or beside
// punctuation; `disjoint` has none.
struct NearnessCase {
  const char* anchor;
  const char* sharing;
  const char* disjoint;
};
// GoogleTest finds this by the argument's namespace. Without it a parameter would be printed as
// raw bytes, here pointer values that can differ from run to run.
void PrintTo(const NearnessCase& c, std::ostream* os) { *os << c.anchor; }

class EmbedTextTest : public ::testing::TestWithParam<NearnessCase> {};

TEST_P(EmbedTextTest, TextsSharingWordsAreNearer) {
  // 64 is the size a server built without a dimension answers with; the nearness has to hold there
  // as well as in a much longer vector.
  for (int dimension : {64, 1536}) {
    const auto anchor = FakeLlmServer::embed_text(GetParam().anchor, dimension);
    const double sharing = cosine(anchor, FakeLlmServer::embed_text(GetParam().sharing, dimension));
    const double disjoint = cosine(anchor, FakeLlmServer::embed_text(GetParam().disjoint, dimension));
    EXPECT_GT(sharing, disjoint) << "dimension " << dimension;
  }
}

// The first text shares "the" and "blacksmith" across case and punctuation. The last one shares
// only "café", so words with letters outside ASCII have to match too.
INSTANTIATE_TEST_SUITE_P(Texts, EmbedTextTest,
                         ::testing::Values(NearnessCase{"Where is the blacksmith?", "The BLACKSMITH left town.",
                                                        "I like green apples"},
                                           NearnessCase{"dragon gold cave", "gold", "silver river bridge"},
                                           NearnessCase{"café crème", "Un café noir", "black tea"}));

// Shares its suite name with the parameterised cases without a clash, because those are registered
// as Texts/EmbedTextTest.
TEST(EmbedTextTest, IsUnitLengthDeterministicAndCaseBlind) {
  const auto vector = FakeLlmServer::embed_text("Hello, hello WORLD", 32);
  ASSERT_EQ(vector.size(), 32u);
  double norm = 0;
  for (float v : vector) norm += double(v) * v;
  EXPECT_NEAR(norm, 1.0, 1e-6);
  EXPECT_EQ(vector, FakeLlmServer::embed_text("hello HELLO world", 32));
  EXPECT_NE(vector, FakeLlmServer::embed_text("hello world", 32));  // counts, not a set
}

// A zero vector would have no direction, and cosine similarity would divide by zero. The value
// checked fits 16 equal entries at unit length: 16 x 0.25 x 0.25 = 1. A dimension of 0 is refused
// with an exception.
TEST(EmbedTextTest, TextWithoutWordsIsAFixedNonZeroVector) {
  const auto empty = FakeLlmServer::embed_text("", 16);
  EXPECT_EQ(empty, FakeLlmServer::embed_text(" ?! ", 16));
  EXPECT_FLOAT_EQ(empty[0], 0.25f);
  EXPECT_THROW(FakeLlmServer::embed_text("x", 0), std::invalid_argument);
}

// Default JSON-mode answers: the system message names the record's fields, as the format
// instructions of the extraction prompt do.
struct RecordCase {
  // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  const char* system;
  // The keys expected in the answer, in this order.
  std::vector<std::string> fields;
};
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class JsonModeTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(JsonModeTest, AnswersAValidRecord) {
  FakeLlmServer server;
  // A single line, a dialogue of several lines and an empty message. Even the empty one must give
  // a full record, with at least one entry in each list.
  for (const char* user : {"Message: Where is the blacksmith? I owe him 3 gold.",
                           "Message: - (player) hi\n- (npc) hello there\n- (player) bye", "Message: "}) {
    Json request = {{"model", "gpt-4-turbo"},
                    {"messages", {{{"role", "system"}, {"content", GetParam().system}}, {{"role", "user"}, {"content", user}}}},
                    {"response_format", {{"type", "json_object"}}}};
    const HttpResult result = post(server, "/v1/chat/completions", request.dump());
    ASSERT_EQ(result.status, 200);
    const Json body = Json::parse(result.body);
    EXPECT_EQ(body["object"], "chat.completion");
    EXPECT_EQ(body["model"], "gpt-4-turbo");
    // The record travels as text inside the message content, so it takes a second parse after that
    // of the response body.
    const Json record = Json::parse(body["choices"][0]["message"]["content"].get<std::string>());
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) {
      keys.push_back(key);
      if (key == "importance") {
        EXPECT_TRUE(value.is_number_integer()) << key;
      } else if (key == "facts" || key == "interpretations") {
        ASSERT_TRUE(value.is_array()) << key;
        EXPECT_FALSE(value.empty()) << key;
        for (const Json& item : value) EXPECT_TRUE(item.is_string()) << key;
      } else {
        EXPECT_TRUE(value.is_string()) << key;
      }
    }
    // ElementsAreArray compares position by position, so a missing, extra or misplaced field fails
    // the case.
    EXPECT_THAT(keys, ElementsAreArray(GetParam().fields)) << user;
  }
}

// Two prompts mention a field's word without naming the field: "the NPC's emotion" in Insights and
// "emotional cues" in Style. Neither may put `emotion` into the record. A prompt that names no
// field gets all eleven.
INSTANTIATE_TEST_SUITE_P(
    Records, JsonModeTest,
    ::testing::Values(
        RecordCase{"Metadata", "Fields: \"emotion\" (text), \"importance\" (integer), \"type\", \"tags\".",
                   {"emotion", "importance", "type", "tags"}},
        RecordCase{"Insights", "Fields: summary, facts (at least 1), interpretations; how it affects the NPC's emotion.",
                   {"summary", "facts", "interpretations"}},
        RecordCase{"Style", "Fields: tone (Default to 'neutral' unless strong emotional cues), delivery, "
                            "personality_overlay, situational_modifier",
                   {"tone", "delivery", "personality_overlay", "situational_modifier"}},
        RecordCase{"NoneNamed", "Answer in JSON.",
                   {"emotion", "importance", "type", "tags", "summary", "facts", "interpretations", "tone", "delivery",
                    "personality_overlay", "situational_modifier"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FakeLlmServerTest, DefaultAnswersOfTheOtherEndpoints) {
  // Port 0 lets the system pick a free one, there is no delay, and embeddings have 8 entries, the
  // size compared against below.
  FakeLlmServer server(0, std::chrono::milliseconds(0), 8);

  // The marker "Current Player Message:" decides the form of the reply: the text after it is
  // quoted behind "You said:". Without the marker, as in the /api/generate call below, the
  // prompt's own text is echoed.
  const Json chat = Json::parse(
      post(server, "/v1/chat/completions",
           R"({"model":"gpt-4o","temperature":0.7,"messages":[{"role":"system","content":"Be a guard."},)"
           R"({"role":"user","content":"Player Name: p\n\n        Current Player Message: Open the gate"}]})")
          .body);
  EXPECT_EQ(chat["choices"][0]["message"]["role"], "assistant");
  // The reply quotes the player's line back whole, not the prompt's last words.
  EXPECT_EQ(chat["choices"][0]["message"]["content"], "(stand-in reply) You said: \"Open the gate\"");

  const Json embeddings = Json::parse(post(server, "/v1/embeddings", R"({"model":"m","input":["a b","c"]})").body);
  ASSERT_EQ(embeddings["data"].size(), 2u);
  EXPECT_EQ(embeddings["data"][1]["index"], 1);
  EXPECT_EQ(embeddings["data"][1]["embedding"].get<std::vector<float>>(), FakeLlmServer::embed_text("c", 8));
  EXPECT_EQ(embeddings["model"], "m");

  // "stream" has to be switched off here, because this endpoint streams when the member is absent.
  const Json generated = Json::parse(post(server, "/api/generate", R"({"model":"llama3","prompt":"User: hi","stream":false})").body);
  EXPECT_EQ(generated["model"], "llama3");
  EXPECT_EQ(generated["done"], true);
  EXPECT_EQ(generated["response"], "(stand-in reply) User: hi");

  // Unreadable JSON and a chat without messages are answered 400, unknown paths 404.
  EXPECT_EQ(post(server, "/v1/embeddings", "not json").status, 400);
  EXPECT_EQ(post(server, "/v1/chat/completions", R"({"model":"x"})").status, 400);
  EXPECT_EQ(post(server, "/v1/models", "{}").status, 404);
  EXPECT_EQ(post(server, "/api/chat", "{}").status, 404);
  // Refused requests are recorded too: 3 answered and 4 refused make 7. The embeddings count of 2
  // likewise includes the body that was not JSON.
  EXPECT_EQ(server.requests().size(), 7u);
  EXPECT_EQ(server.requests_to("/v1/embeddings").size(), 2u);
}

TEST(FakeLlmServerTest, HandlersScriptAnswersAndFallBack) {
  FakeLlmServer server;
  // A handler has three ways out: a reply is sent as it is, nullopt falls back to the default
  // answer, and an exception becomes a 500 instead of ending the server. The model name in the
  // request selects which one each call below takes.
  server.on_chat([](const RecordedRequest& request) -> std::optional<FakeReply> {
    if (request.json()["model"] == "default") return std::nullopt;
    if (request.json()["model"] == "throw") throw std::runtime_error("handler bug");
    FakeReply reply = FakeLlmServer::error_answer(429, "rate_limit_exceeded");
    reply.headers = {{"Retry-After", "7"}, {"retry-after-ms", "7000"}};
    return reply;
  });

  const HttpResult limited = post(server, "/v1/chat/completions", R"({"model":"scripted","messages":[]})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.retry_after, "7");
  EXPECT_EQ(limited.retry_after_ms, "7000");
  EXPECT_EQ(Json::parse(limited.body)["error"]["type"], "rate_limit_exceeded");

  const HttpResult fallback = post(server, "/v1/chat/completions", R"({"model":"default","messages":[]})");
  EXPECT_EQ(fallback.status, 200);
  // The headers belonged to the scripted reply alone; the default answer carries none.
  EXPECT_FALSE(fallback.retry_after);
  EXPECT_EQ(post(server, "/v1/chat/completions", R"({"model":"throw","messages":[]})").status, 500);
}

// An answer without text must carry an explicit JSON null, as a caller reading `content` would
// otherwise find no member at all.
TEST(FakeLlmServerTest, ChatAnswerHelperHoldsTheContentOrNull) {
  EXPECT_EQ(Json::parse(FakeLlmServer::chat_answer("x").body)["choices"][0]["message"]["content"], "x");
  EXPECT_TRUE(Json::parse(FakeLlmServer::chat_answer(std::nullopt).body)["choices"][0]["message"]["content"].is_null());
}

TEST(FakeLlmServerTest, RecordsHeadersInLowerCase) {
  FakeLlmServer server;
  // The OpenAI base URL already ends in /v1, so "/embeddings" arrives as "/v1/embeddings".
  http_post(HttpPost{.url = server.openai_base_url() + "/embeddings?x=1",
                     .headers = {"Authorization: Bearer k", "X-Custom-Thing: v"},
                     .body = R"({"input":"a"})"});
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::milliseconds(1000)));
  // The lookup goes by path and ignores the query, while the recorded target keeps it.
  const auto requests = server.requests_to("/v1/embeddings");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/embeddings?x=1");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer k");
  EXPECT_EQ(requests[0].headers.at("x-custom-thing"), "v");
  // Only one request was sent, so waiting for a second has to give up after its 20 ms and return
  // false.
  EXPECT_FALSE(server.wait_for_requests(2, std::chrono::milliseconds(20)));
}

TEST(FakeLlmServerTest, DroppedConnectionAndTimeOutAreTransportErrors) {
  FakeLlmServer server;
  // The connection closes before any status line, so the client has no response to return and must
  // throw.
  server.on_ollama([](const RecordedRequest&) { return FakeReply{.close_without_answer = true}; });
  EXPECT_THROW(post(server, "/api/generate", R"({"model":"m","prompt":"p"})"), TransportError);

  // Far longer than the client's 200 ms, so the client is sure to give up first. It applies from
  // here on and leaves the dropped connection above unaffected.
  server.set_delay(std::chrono::milliseconds(5000));
  EXPECT_THROW(post(server, "/v1/embeddings", R"({"input":"a"})", std::chrono::milliseconds(200)), TransportError);
  // The server is destroyed while that request still waits out its delay: the destructor
  // cuts the delay short instead of hanging.
}

TEST(FakeLlmServerTest, CarriesSeveralHundredConcurrentConnections) {
  constexpr int CLIENTS = 300;
  FakeLlmServer server(0, std::chrono::milliseconds(300));
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    // `i` is copied because the loop changes it while the threads run. The other captures are
    // references to locals that live until the threads are joined.
    clients.emplace_back([&, i] {
      const std::string text = "client " + std::to_string(i);
      const HttpResult result = post(server, "/v1/embeddings", Json{{"input", text}}.dump());
      const Json body = Json::parse(result.body);
      // Each client sends a text of its own, so an answer delivered to the wrong connection is
      // noticed by its vector.
      if (result.status == 200 && body["data"][0]["embedding"].get<std::vector<float>>() ==
                                      FakeLlmServer::embed_text(text, 64)) {
        ++ok;
      }
    });
  }
  // Every client is in flight at once: they all wait out the same delay.
  EXPECT_TRUE(server.wait_for_requests(CLIENTS, std::chrono::milliseconds(20000)));
  // The wait above is an EXPECT, so this is reached even when it fails. Returning with threads
  // unjoined would end the whole program through std::terminate.
  for (auto& client : clients) client.join();
  EXPECT_EQ(ok.load(), CLIENTS);
}

TEST(FakeLlmServerTest, KeepAliveServesManyRequestsPerConnection) {
  namespace http = boost::beast::http;
  FakeLlmServer server;
  boost::asio::io_context io;
  // One socket serves all three requests, which makes reuse of the connection visible; a second
  // connection is never opened.
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  // Kept across the reads, because a read may take in bytes beyond the end of one response and the
  // next read has to start with them.
  boost::beast::flat_buffer buffer;
  for (int i = 0; i < 3; ++i) {
    http::request<http::string_body> request{http::verb::post, "/v1/embeddings", 11};
    request.set(http::field::host, "127.0.0.1");
    request.body() = R"({"input":"a"})";
    request.keep_alive(i < 2);  // the last one asks the server to close
    // Sets Content-Length from the body, so it comes after the body is filled in.
    request.prepare_payload();
    http::write(socket, request);
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(response.keep_alive(), i < 2);
  }
  http::response<http::string_body> none;
  boost::beast::error_code error;
  // After the third answer the server must hang up. `end_of_stream` means it closed between
  // messages; a close in the middle of one would give a different error.
  http::read(socket, buffer, none, error);
  EXPECT_EQ(error, http::error::end_of_stream);
  EXPECT_EQ(server.requests().size(), 3u);
}

#ifndef _WIN32  // it spawns the stand-in and stops it with SIGTERM
TEST(FakeLlmStandInTest, PrintsItsAddressServesAndStopsOnSigterm) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe, and its copy of the read end is
  // closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // Arrays rather than literals, because argv takes pointers to non-const char.
  char binary[] = FAKE_LLM_BINARY;
  // With port 0 the system chooses the port, so the test can learn it only from the line the
  // program prints.
  char port_option[] = "--port", port_value[] = "0", dimension_option[] = "--dimension", dimension_value[] = "4";
  char* argv[] = {binary, port_option, port_value, dimension_option, dimension_value, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, binary, &actions, nullptr, argv, environ), 0);
  // Each ASSERT below may leave the test early; the guard then kills the child and reaps it. It
  // holds `pid` by reference, so setting that to 0 after a normal exit disarms it.
  struct KillOnFailure {
    pid_t& pid;
    ~KillOnFailure() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } guard{pid};
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, the read below sees end of file if the child dies before
  // printing. Otherwise it would block for good.
  close(out[1]);

  FILE* stream = fdopen(out[0], "r");
  char line[256] = {0};
  ASSERT_NE(fgets(line, sizeof line, stream), nullptr);
  // Closes the descriptor under the stream as well, so `out[0]` needs no close of its own.
  fclose(stream);
  const std::string printed = line;
  const std::string prefix = "npc-recall-fake-llm listening on http://127.0.0.1:";
  ASSERT_THAT(printed, StartsWith(prefix));
  ASSERT_EQ(printed.back(), '\n');
  const size_t scheme = printed.find("http://");
  const std::string url = printed.substr(scheme, printed.size() - 1 - scheme);

  const HttpResult result = http_post(HttpPost{.url = url + "/v1/embeddings", .headers = {}, .body = R"({"input":"a"})"});
  EXPECT_EQ(result.status, 200);
  // The 4 comes from the --dimension option, which shows that the command line took effect.
  EXPECT_EQ(Json::parse(result.body)["data"][0]["embedding"].size(), 4u);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The child is already reaped; without this the guard would signal and wait for a process id no
  // longer its own.
  pid = 0;
  // Tells an orderly exit from death by the signal: a program that did not handle SIGTERM would
  // fail here.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

// The JSON of each "data: " event of a server-sent event stream, [DONE] as a string; fails the
// test when the text is not made of such events, each ended by a blank line.
std::vector<Json> sse_data(const std::string& text) {
  std::vector<Json> events;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\n\n", at);
    EXPECT_NE(end, std::string::npos) << text.substr(at);
    // The EXPECT above only records the failure. Going on would wrap `npos + 2` round to 1 and
    // read the text again from near its start.
    if (end == std::string::npos) break;
    const std::string event = text.substr(at, end - at);
    // Looking backwards from position 0 can match only at the very start, so this tests the
    // prefix; its 6 characters are dropped below.
    EXPECT_EQ(event.rfind("data: ", 0), 0u) << event;
    const std::string data = event.substr(6);
    events.push_back(data == "[DONE]" ? Json("[DONE]") : Json::parse(data));
    at = end + 2;
  }
  return events;
}

TEST(FakeLlmStreamTest, ChatStreamsChunksThenUsageThenDone) {
  FakeLlmServer server;
  const std::string request =
      R"({"model":"gpt-4o","stream":true,"stream_options":{"include_usage":true},"messages":[)"
      R"({"role":"system","content":"Be a guard."},{"role":"user","content":"Open the gate now"}]})";
  const std::vector<Json> events = sse_data(post(server, "/v1/chat/completions", request).body);

  const std::vector<std::string> pieces = FakeLlmServer::pieces_of("(stand-in reply) Open the gate now");
  // Here the reply has 6 pieces, so there are 10 events: the role at 0, the pieces at 1 to 6, the
  // stop at 7, the usage at 8 and [DONE] at 9.
  ASSERT_EQ(events.size(), pieces.size() + 4);  // role, pieces, stop, usage, [DONE]
  // Stops before the last two events. With usage asked for, every earlier chunk carries the member
  // too, but as null.
  for (std::size_t i = 0; i + 2 < events.size(); ++i) {
    EXPECT_EQ(events[i]["object"], "chat.completion.chunk");
    EXPECT_EQ(events[i]["model"], "gpt-4o");
    EXPECT_TRUE(events[i].contains("usage") && events[i]["usage"].is_null());
  }
  EXPECT_EQ(events[0]["choices"][0]["delta"], Json({{"role", "assistant"}, {"content", ""}}));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(events[i + 1]["choices"][0]["delta"], Json({{"content", pieces[i]}}));
    EXPECT_TRUE(events[i + 1]["choices"][0]["finish_reason"].is_null());
  }
  const Json& stop = events[pieces.size() + 1]["choices"][0];
  EXPECT_EQ(stop["delta"], Json::object());
  EXPECT_EQ(stop["finish_reason"], "stop");
  const Json& usage = events[pieces.size() + 2];
  EXPECT_EQ(usage["choices"], Json::array());
  EXPECT_EQ(usage["usage"]["completion_tokens"], pieces.size());
  EXPECT_EQ(events.back(), "[DONE]");

  // Without include_usage: no usage chunk, and no usage member on the others.
  const std::string plain = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  const std::vector<Json> without = sse_data(post(server, "/v1/chat/completions", plain).body);
  // Guards the index below: sizes are unsigned, so `size() - 2` on a shorter list would wrap
  // round.
  ASSERT_GE(without.size(), 3u);
  EXPECT_EQ(without[without.size() - 2]["choices"][0]["finish_reason"], "stop");
  for (std::size_t i = 0; i + 1 < without.size(); ++i) EXPECT_FALSE(without[i].contains("usage"));
}

TEST(FakeLlmStreamTest, OllamaStreamsJsonLinesUnlessTold) {
  FakeLlmServer server;
  // The first request leaves "stream" out and the second sets it; both must stream alike.
  for (const char* request : {R"({"model":"llama3","prompt":"User: hi there"})",
                              R"({"model":"llama3","prompt":"User: hi there","stream":true})"}) {
    SCOPED_TRACE(request);
    const std::string body = post(server, "/api/generate", request).body;
    // Has to stop the test here, since `back` on an empty string is undefined.
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.back(), '\n');
    std::vector<Json> lines;
    // Every line ends with a newline, the last one too, so `end + 1` reaches the body's size
    // exactly and ends the loop.
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t end = body.find('\n', at);
      lines.push_back(Json::parse(body.substr(at, end - at)));
      at = end + 1;
    }
    const std::vector<std::string> pieces = FakeLlmServer::pieces_of("(stand-in reply) User: hi there");
    // The reply splits into 5 pieces, so 6 lines come: one for each piece, then a closing one with
    // empty text, `done` set and the count of 5.
    ASSERT_EQ(lines.size(), pieces.size() + 1);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(lines[i]["response"], pieces[i]);
      EXPECT_EQ(lines[i]["done"], false);
      EXPECT_EQ(lines[i]["model"], "llama3");
    }
    const Json& last = lines.back();
    EXPECT_EQ(last["response"], "");
    EXPECT_EQ(last["done"], true);
    EXPECT_EQ(last["done_reason"], "stop");
    EXPECT_EQ(last["eval_count"], pieces.size());
    for (const char* member : {"total_duration", "load_duration", "prompt_eval_count", "prompt_eval_duration", "eval_duration"})
      EXPECT_TRUE(last.contains(member)) << member;
  }
  // "stream": false answers one object.
  const Json whole = Json::parse(post(server, "/api/generate", R"({"model":"m","prompt":"hi","stream":false})").body);
  EXPECT_EQ(whole["done"], true);
}

// Joined in order, the pieces give back the exact text, double space and final newline included,
// so a streamed reply reads the same as a whole one. An empty text has no pieces.
TEST(FakeLlmStreamTest, PiecesOfATextKeepTheSpacesAfterEachWord) {
  EXPECT_EQ(FakeLlmServer::pieces_of("Hello  there, friend\n"),
            (std::vector<std::string>{"Hello  ", "there, ", "friend\n"}));
  EXPECT_TRUE(FakeLlmServer::pieces_of("").empty());
}

}  // namespace
}  // namespace npc::testing
