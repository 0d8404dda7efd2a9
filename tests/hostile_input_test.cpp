// What a client can send that the dialogue service must survive: every hostile request is
// refused or its connection ended, it stores nothing and calls no model, and the next
// ordinary save on the same service still succeeds.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <sstream>

#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service_fixture.hpp"

namespace npc::testing {
namespace {

using ::testing::HasSubstr;

const std::string SOURCES = R"("metadata":{"interpreter_llm_source":"openai","response_llm_source":"openai"})";

// A save body whose message is `raw`, written into the JSON text as it is (it may hold bytes
// or escapes that a JSON writer would never produce).
std::string save_with_raw_message(const std::string& raw) {
  return R"({"speaker":"player","message":")" + raw + R"(",)" + SOURCES + "}";
}

const std::string GOOD_BODY = save_with_raw_message("I found a rusty key.");

// One POST written out by hand. With `close` the request asks the server to end the connection
// after answering, so a refused-but-answered request does not keep the exchange waiting.
std::string raw_post(const std::string& target, const std::string& body, const std::string& extra_headers = "",
                     bool close = true) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + (close ? "Connection: close\r\n" : "") + extra_headers + "\r\n" + body;
}

std::string chunked_post(const std::string& target, const std::vector<std::string>& chunks) {
  std::ostringstream out;
  out << "POST " << target
      << " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
         "Connection: close\r\n\r\n";
  for (const std::string& chunk : chunks) out << std::hex << chunk.size() << "\r\n" << chunk << "\r\n";
  out << "0\r\n\r\n";
  return out.str();
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += R"({"a":)";
  out += "1";
  out += std::string(depth, '}');
  return out;
}

// The status codes of every answer in `raw`, in order.
std::vector<int> statuses(const std::string& raw) {
  std::vector<int> out;
  for (std::size_t at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1))
    out.push_back(std::stoi(raw.substr(at + 9, 3)));
  return out;
}

// Connects, writes `bytes`, closes the sending side and reads until the server closes.
std::string send_then_stop(unsigned short port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect");
  }
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string received;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) received.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return received;
}

class HostileInput : public ServiceFixture {
 protected:
  // Memories in every pair store on disk.
  static std::size_t total_memories() {
    std::size_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator("vector_stores"))
      total += stored(entry.path().filename().string());
    return total;
  }
  static std::size_t pair_directories() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("vector_stores"), {}));
  }
  // An ordinary save on a pair of its own: the service is still whole.
  void expect_an_ordinary_save_succeeds() {
    const std::size_t before = total_memories();
    TestReply reply = post("/save/after/check", save_body("the well behind the inn is dry"));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(total_memories(), before + 1);
  }
};

struct HostileCase {
  const char* name;
  std::string bytes;           // written as they are on one connection
  std::vector<int> answers;    // the statuses answered, in order
  std::size_t stored = 0;      // memories the exchange may leave behind
  bool creates_pair = false;   // whether a pair directory may appear
};

class HostileRequests : public HostileInput, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileRequests, AreRefusedWithoutHarm) {
  const HostileCase& c = GetParam();
  const std::size_t memories = total_memories();
  const std::size_t directories = pair_directories();
  const auto started = std::chrono::steady_clock::now();
  bool closed = false;
  ::testing::internal::CaptureStdout();
  const std::string answer = exchange_raw(port_, c.bytes, std::chrono::seconds(20), &closed);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("[ figures ] %s: %zu bytes sent, answered %s in %lld ms\n", c.name, c.bytes.size(),
              ::testing::PrintToString(statuses(answer)).c_str(), static_cast<long long>(took.count()));

  EXPECT_EQ(statuses(answer), c.answers) << answer.substr(0, 400);
  EXPECT_TRUE(closed) << "the server should end the connection";
  EXPECT_EQ(total_memories(), memories + c.stored);
  if (c.stored == 0) {
    EXPECT_TRUE(fake_->requests().empty()) << "a refused request must not reach a model";
    EXPECT_EQ(printed, "");
  }
  if (!c.creates_pair) {
    EXPECT_EQ(pair_directories(), directories);
  }
  expect_an_ordinary_save_succeeds();
}

const std::string T = "/save/bad/one";

INSTANTIATE_TEST_SUITE_P(
    Service, HostileRequests,
    ::testing::Values(
        // Bodies that are not a request object.
        HostileCase{"empty_body", raw_post(T, ""), {500}},
        HostileCase{"truncated_json", raw_post(T, R"({"speaker":"player","message":"half)"), {500}},
        HostileCase{"trailing_garbage", raw_post(T, GOOD_BODY + " {}"), {500}},
        HostileCase{"two_objects", raw_post(T, GOOD_BODY + GOOD_BODY), {500}},
        HostileCase{"top_level_string", raw_post(T, R"("I found a rusty key.")"), {500}},
        HostileCase{"top_level_null", raw_post(T, "null"), {500}},
        // Members of the wrong kind.
        HostileCase{"message_null", raw_post(T, R"({"speaker":"player","message":null,)" + SOURCES + "}"), {500}},
        HostileCase{"message_object", raw_post(T, R"({"speaker":"player","message":{"text":"hi"},)" + SOURCES + "}"),
                    {500}},
        HostileCase{"speaker_array", raw_post(T, R"({"speaker":["a"],"message":"hi",)" + SOURCES + "}"), {500}},
        HostileCase{"metadata_array", raw_post(T, R"({"speaker":"p","message":"hi","metadata":["openai","openai"]})"),
                    {500}},
        HostileCase{"sources_missing", raw_post(T, R"({"speaker":"p","message":"hi","metadata":{}})"), {500}},
        HostileCase{"chat_responder_number",
                    raw_post("/chat/bad/one", R"({"system_reaction_prompt":"s","scene_context":"c","speaker":"p",)"
                                              R"("message":"hi","responder":7,"save":true,)" + SOURCES + "}"),
                    {500}},
        // Nesting 100,000 deep, refused before the parser recurses.
        HostileCase{"arrays_100k_deep", raw_post(T, R"({"speaker":"p","message":"m","metadata":)" + nested_arrays(100000) + "}"),
                    {500}},
        HostileCase{"objects_100k_deep", raw_post(T, nested_objects(100000)), {500}},
        // An escaped quote must not make the depth check lose track of where strings end.
        HostileCase{"deep_after_escaped_quote",
                    raw_post(T, R"({"speaker":"p\"","message":"m","metadata":)" + nested_arrays(100000) + "}"), {500}},
        // Text that is not UTF-8, raw or escaped.
        HostileCase{"invalid_utf8_in_message", raw_post(T, save_with_raw_message("caf\xC3\x28")), {500}},
        HostileCase{"overlong_utf8_in_message", raw_post(T, save_with_raw_message("a\xC0\xAF" "b")), {500}},
        HostileCase{"surrogate_bytes_in_message", raw_post(T, save_with_raw_message("a\xED\xA0\x80")), {500}},
        HostileCase{"lone_surrogate_escape", raw_post(T, save_with_raw_message("a\\ud800b")), {500}},
        HostileCase{"invalid_utf8_in_ignored_source",
                    raw_post(T, R"({"speaker":"p","message":"hi","metadata":{"interpreter_llm_source":"x)"
                                "\xFF"
                                R"(","response_llm_source":"y"}})"),
                    {500}},
        // Path segments that decode to text that is not UTF-8: refused before a directory is made.
        HostileCase{"overlong_slash_in_path", raw_post("/save/a%C0%AF..%C0%AFx/n", GOOD_BODY), {500}},
        HostileCase{"surrogate_in_path", raw_post("/save/a%ED%A0%80/n", GOOD_BODY), {500}},
        HostileCase{"beyond_unicode_in_path", raw_post("/save/a%F4%90%80%80/n", GOOD_BODY), {500}},
        HostileCase{"truncated_sequence_in_path", raw_post("/save/a%E2%80/n", GOOD_BODY), {500}},
        HostileCase{"bad_percent_escape", raw_post("/save/a%G1/n", GOOD_BODY), {400}},
        // The HTTP layer's limits and framing.
        HostileCase{"huge_header", raw_post(T, GOOD_BODY, "X-Pad: " + std::string(20 * 1024, 'h') + "\r\n"), {431}},
        HostileCase{"declared_body_over_limit",
                    "POST " + T + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048577\r\n\r\n", {413}},
        // A Content-Length shorter than the body: the rest is read as the next request.
        HostileCase{"content_length_shorter",
                    "POST " + T + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n" + GOOD_BODY, {500, 400}},
        HostileCase{"two_content_lengths",
                    "POST " + T + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nContent-Length: " +
                        std::to_string(GOOD_BODY.size()) + "\r\n\r\n" + GOOD_BODY,
                    {400}},
        HostileCase{"bad_chunk_size",
                    "POST " + T + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + GOOD_BODY,
                    {400}},
        HostileCase{"tls_client_hello", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) + std::string(64, 'R'),
                    {400}},
        // A well-formed chunked body is an ordinary request, split even inside a UTF-8 sequence.
        HostileCase{"chunked_split_inside_utf8",
                    chunked_post(T, {R"({"speaker":"player","message":"caf)", "\xC3", "\xA9 au lait\",", SOURCES + "}"}),
                    {200}, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Bodies that look hostile but are valid requests: each is stored whole and found again.
TEST_F(HostileInput, UnusualButValidMessagesAreStoredWhole) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"nul_inside", std::string("before\0after", 12)},
      {"brackets_as_text", std::string(100000, '[')},
      {"quotes_and_braces", R"(he said "{[}]" and left \ "twice")"},
      {"astral_plane", "\xF0\x9F\x97\x9D the key"},
      {"nearly_a_mebibyte", std::string(900 * 1024, 'z')},
  };
  int pair = 0;
  ::testing::internal::CaptureStdout();  // the console repeats each message several times
  for (const auto& [name, message] : rows) {
    SCOPED_TRACE(name);
    const std::string npc = "n" + std::to_string(pair++);
    TestReply saved = post("/save/odd/" + npc, save_body(message));
    EXPECT_EQ(saved.status, 200) << saved.body.substr(0, 300);
    if (saved.status != 200) continue;
    EXPECT_EQ(saved.json()["doc"]["page_content"], message);

    TestReply found = post("/prompt/odd/" + npc, prompt_body(message, false));
    EXPECT_EQ(found.status, 200) << found.body.substr(0, 300);
    if (found.status != 200) continue;
    const Json docs = found.json()["context"]["memory_docs"];
    EXPECT_EQ(docs.size(), 1u);
    if (!docs.empty()) {
      EXPECT_EQ(docs[0]["page_content"], message);
    }
  }
  ::testing::internal::GetCapturedStdout();
}

// Pipelined saves on one connection are answered in the order they were sent, even when the
// first one waits longest for its model.
TEST_F(HostileInput, PipelinedSavesAreAnsweredInOrder) {
  fake_->on_chat([](const RecordedRequest& request) -> std::optional<FakeReply> {
    if (request.body.find("first of three") == std::string::npos) return std::nullopt;
    FakeReply slow = FakeLlmServer::chat_answer(R"({"emotion":"calm","importance":4,"type":"statement","tags":"a"})");
    slow.delay = std::chrono::milliseconds(700);
    return slow;
  });
  std::string bytes;
  for (const char* message : {"first of three", "second of three", "third of three"})
    bytes += raw_post("/save/pipe/line", save_body(message).dump(), "", /*close=*/false);
  bytes += raw_post("/save/pipe/line", save_body("fourth and last").dump());

  const std::string answer = exchange_raw(port_, bytes, std::chrono::seconds(20));
  EXPECT_EQ(statuses(answer), (std::vector<int>{200, 200, 200, 200}));
  std::size_t at = 0;
  for (const char* message : {"first of three", "second of three", "third of three", "fourth and last"}) {
    const std::size_t found = answer.find(std::string(R"("page_content":")") + message, at);
    ASSERT_NE(found, std::string::npos) << message << " is missing or out of order";
    at = found;
  }
  EXPECT_EQ(stored("pipe_line"), 4u);
}

// A client that sends half a request and goes away: no answer, nothing stored, no model called.
TEST_F(HostileInput, RequestThatStopsHalfwayIsDropped) {
  const std::string whole = raw_post("/save/half/way", GOOD_BODY);
  for (std::size_t cut : {whole.find("\r\n\r\n") - 10, whole.size() - GOOD_BODY.size() / 2}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(send_then_stop(port_, whole.substr(0, cut)), "");
  }
  EXPECT_EQ(total_memories(), 0u);
  EXPECT_TRUE(fake_->requests().empty());
  expect_an_ordinary_save_succeeds();
}

// The same service behind a server with a short read time-out, for requests that never finish
// arriving.
class HostileInputShortTimeout : public HostileInput {
 protected:
  void SetUp() override {
    HostileInput::SetUp();
    http::ServerOptions options;
    options.read_timeout = std::chrono::milliseconds(300);
    short_port_ = serve_also_with(options);
  }
  unsigned short short_port_ = 0;
};

TEST_F(HostileInputShortTimeout, ContentLengthLongerThanTheBodyEndsAtTheReadTimeout) {
  const std::string lying = "POST /save/long/er HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                            std::to_string(GOOD_BODY.size() + 100) + "\r\n\r\n" + GOOD_BODY;
  bool closed = false;
  const std::string answer = exchange_raw(short_port_, lying, std::chrono::seconds(20), &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer, "");
  EXPECT_EQ(total_memories(), 0u);
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_EQ(post_json(short_port_, "/save/long/er", save_body()).status, 200);
  EXPECT_EQ(stored("long_er"), 1u);
}

}  // namespace
}  // namespace npc::testing
