// Replies streamed by the OpenAI and Ollama clients against the fake: the pieces as they come,
// split anywhere on the wire, the token counts, the retry before a stream begins, and every way
// a stream can fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "clients/models/ollama_client.hpp"
#include "clients/models/openai_client.hpp"
#include "clients/models/streamed_answer.hpp"
#include "fake_llm.hpp"
#include "threads/blocking_wait.hpp"

namespace npc {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::FakeLlmServer;
using testing::FakeReply;
using testing::RecordedRequest;

// Nine words long; the OpenAI token test expects 9 completion tokens for it.
const std::string REPLY = "The mill is down the lane, past the well.";

enum class Backend { openai, ollama };

// Holds only the model and the messages. The `stream` and `stream_options` members that the first
// test finds in the sent body are therefore added by the client.
Json chat_request() {
  return Json{{"model", "gpt-4o"},
              {"messages", Json::array({Json{{"role", "system"}, {"content", "Be Mara."}},
                                        Json{{"role", "user"}, {"content", "Where is the mill?"}}})}};
}

// Finishes as soon as it is awaited, so the collecting handler never holds a stream back.
boost::asio::awaitable<void> taken() { co_return; }

// What one streamed call brought: the pieces in order, the whole text, and the failure's
// message when it threw.
struct Streamed {
  // Filled while the stream runs, so it keeps what arrived even when the call then throws.
  std::vector<std::string> pieces;
  std::string text;
  // Empty means that nothing was thrown, which is why the tests of good streams assert on it
  // before anything else.
  std::string failure;
  // Set by the OpenAI branch alone, and only when the call returns; the token counts are read from
  // it.
  OpenAIClient::StreamedChat chat;
};

// Runs one call to its end with a client made for that call, and turns a thrown exception into
// `failure`, so good and failing streams are checked through the same result.
Streamed stream_reply(Backend backend, const FakeLlmServer& server) {
  Streamed out;
  // Not a coroutine itself: GCC 12 mishandles by-value parameters of coroutine lambdas.
  ReplyPieceHandler collect = [&out](std::string piece) {
    // Writes through a reference to `out`. That holds because blocking_wait ends the call before
    // this function returns.
    out.pieces.push_back(std::move(piece));
    return taken();
  };
  try {
    if (backend == Backend::openai) {
      // Retries are allowed, but with a delay of 1 ms, so the test that answers 500 first does not
      // slow the suite.
      OpenAIClient client("sk-test", server.openai_base_url(),
                          RetryPolicy{.max_retries = 2, .initial_delay = std::chrono::milliseconds(1)});
      out.chat = blocking_wait(client.async_stream_chat_completion(chat_request(), collect));
      // Keeps a null content apart from an empty reply, which would otherwise both read as "".
      out.text = out.chat.content.value_or("<none>");
    } else {
      OllamaClient client(server.ollama_host());
      // The fake's default Ollama answer ends with this prompt, so the Ollama test's expected text
      // must change along with it.
      std::string prompt = "User: Where is the mill?";
      std::string model = "llama3";
      out.text = blocking_wait(client.async_generate_stream(std::move(model), std::move(prompt), 0.5, collect));
    }
  } catch (const std::exception& e) {
    out.failure = e.what();
  }
  return out;
}

// `text` cut into pieces of `size` bytes, wherever that falls.
std::vector<std::string> cut(const std::string& text, std::size_t size) {
  std::vector<std::string> parts;
  // The last part may be shorter: 10 bytes cut by 4 give 4, 4 and 2. `size` must be at least 1, or
  // `at` would not advance.
  for (std::size_t at = 0; at < text.size(); at += size) parts.push_back(text.substr(at, size));
  return parts;
}

// Undoes `cut`: joining the parts gives back the same bytes, whatever the size was.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += part;
  return out;
}

TEST(StreamedReplyTest, OpenAIPiecesArriveInOrderWithTheTokenCounts) {
  FakeLlmServer server;
  server.on_chat([](const RecordedRequest&) { return FakeLlmServer::chat_stream_answer(REPLY); });

  const Streamed got = stream_reply(Backend::openai, server);

  ASSERT_EQ(got.failure, "");
  // Compares piece by piece, so two pieces merged into one would fail here although the whole text
  // still matched.
  EXPECT_THAT(got.pieces, ElementsAreArray(FakeLlmServer::pieces_of(REPLY)));
  EXPECT_EQ(got.text, REPLY);
  EXPECT_EQ(got.chat.prompt_tokens, 10);
  EXPECT_EQ(got.chat.completion_tokens, 9);
  const Json sent = server.requests().at(0).json();
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["stream_options"], Json({{"include_usage", true}}));
  EXPECT_EQ(sent["messages"], chat_request()["messages"]);
}

TEST(StreamedReplyTest, OllamaPiecesArriveInOrderAndTheRequestAsksForAStream) {
  FakeLlmServer server;

  // No handler is installed, so this reads the fake's default answer, which echoes the prompt.
  const Streamed got = stream_reply(Backend::ollama, server);

  ASSERT_EQ(got.failure, "");
  EXPECT_EQ(got.text, "(stand-in reply) User: Where is the mill?");
  EXPECT_THAT(got.pieces, ElementsAreArray(FakeLlmServer::pieces_of(got.text)));
  const Json sent = server.requests().at(0).json();
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["options"], Json({{"temperature", 0.5}}));
}

TEST(StreamedReplyTest, EventsAndLinesSplitAnywhereOnTheWireReadTheSame) {
  // Size 1 sends each byte alone, which separates even the two newlines that end an event; 7 and
  // 64 make cuts that fall without regard to where events and lines end.
  for (std::size_t size : {1u, 7u, 64u}) {
    SCOPED_TRACE(size);
    FakeLlmServer server;
    FakeReply openai = FakeLlmServer::chat_stream_answer(REPLY);
    // Joining first removes the fake's own part boundaries, so that only `size` decides where the
    // bytes are split.
    openai.parts = cut(joined(openai.parts), size);
    server.on_chat([openai](const RecordedRequest&) { return openai; });
    FakeReply ollama = FakeLlmServer::ollama_stream_answer(REPLY);
    ollama.parts = cut(joined(ollama.parts), size);
    server.on_ollama([ollama](const RecordedRequest&) { return ollama; });

    for (Backend backend : {Backend::openai, Backend::ollama}) {
      const Streamed got = stream_reply(backend, server);
      ASSERT_EQ(got.failure, "");
      EXPECT_EQ(got.text, REPLY);
      EXPECT_EQ(joined(got.pieces), REPLY);
    }
  }
}

TEST(StreamedReplyTest, OpenAIRetriesAFailedAttemptBeforeTheStreamBegins) {
  FakeLlmServer server;
  // Atomic because the handler runs on the fake's threads while the test reads the count on its
  // own.
  std::atomic<int> calls{0};
  server.on_chat([&calls](const RecordedRequest&) {
    // The post-increment yields 0 for the first request, which gets the 500, and 1 for the second,
    // which gets the stream.
    return calls++ == 0 ? FakeLlmServer::error_answer(500) : FakeLlmServer::chat_stream_answer(REPLY);
  });

  const Streamed got = stream_reply(Backend::openai, server);

  ASSERT_EQ(got.failure, "");
  EXPECT_EQ(calls.load(), 2);
  EXPECT_THAT(got.pieces, ElementsAreArray(FakeLlmServer::pieces_of(REPLY)));  // each piece once
}

struct FaultCase {
  const char* name;
  Backend backend;
  // Installed for both backends' routes; `backend` decides which one is asked.
  FakeReply reply;
  std::string failure;  // a part of the failure's message
  std::vector<std::string> pieces;  // handed on before it failed
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of a dump of its bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// A streamed answer made of these exact bytes.
FakeReply stream_of(std::vector<std::string> parts, const char* type) {
  return FakeReply{.headers = {{"Content-Type", type}}, .parts = std::move(parts)};
}

// Its content is an empty string, which must not be handed on as a piece: the not-JSON case sends
// this chunk first and still expects no pieces.
const std::string ROLE_CHUNK =
    R"(data: {"object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})"
    "\n\n";
const std::string HELLO_CHUNK =
    R"(data: {"object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"Hello "}}]})"
    "\n\n";

class StreamFault : public ::testing::TestWithParam<FaultCase> {};

// Checks both halves of a failure: the message names the cause, and the pieces handed on earlier
// are neither lost nor added to.
TEST_P(StreamFault, FailsWithTheCauseAfterThePiecesThatCame) {
  const FaultCase& c = GetParam();
  FakeLlmServer server;
  const FakeReply reply = c.reply;
  server.on_chat([reply](const RecordedRequest&) { return reply; });
  server.on_ollama([reply](const RecordedRequest&) { return reply; });

  const Streamed got = stream_reply(c.backend, server);

  // Also catches a call that wrongly succeeds, since an empty `failure` contains none of the
  // expected texts.
  EXPECT_THAT(got.failure, HasSubstr(c.failure));
  EXPECT_EQ(got.pieces, c.pieces);
}

// The faults are an error sent inside the stream, a stream that stops before its end mark, an
// event that cannot be parsed, and a status refused before any piece. The names become part of the
// test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Streams, StreamFault,
    ::testing::Values(
        FaultCase{"openai_error_event", Backend::openai,
                  stream_of({ROLE_CHUNK, HELLO_CHUNK, R"(data: {"error":{"message":"overloaded","type":"server_error","code":"busy"}})"
                                                      "\n\n"},
                            "text/event-stream"),
                  "the stream brought an error (type: server_error, code: busy)", {"Hello "}},
        FaultCase{"openai_ends_without_done", Backend::openai, stream_of({ROLE_CHUNK, HELLO_CHUNK}, "text/event-stream"),
                  "the stream ended before [DONE]", {"Hello "}},
        FaultCase{"openai_event_not_json", Backend::openai, stream_of({ROLE_CHUNK, "data: {oops\n\n"}, "text/event-stream"),
                  "an event is not a JSON object", {}},
        FaultCase{"openai_refused_status", Backend::openai, FakeLlmServer::error_answer(401, "invalid_request_error"),
                  "HTTP status 401 (type: invalid_request_error)", {}},
        FaultCase{"ollama_error_line", Backend::ollama,
                  stream_of({"{\"response\":\"Hello \",\"done\":false}\n", "{\"error\":\"model runner crashed\"}\n"},
                            "application/x-ndjson"),
                  "model runner crashed", {"Hello "}},
        FaultCase{"ollama_ends_before_done", Backend::ollama,
                  stream_of({"{\"response\":\"Hello \",\"done\":false}\n"}, "application/x-ndjson"),
                  "the stream ended before its last object", {"Hello "}},
        FaultCase{"ollama_refused_status", Backend::ollama,
                  FakeReply{.status = 404, .body = R"({"error":"model 'llama3' not found"})"},
                  "HTTP status 404: model 'llama3' not found", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerSentEventsTest, JoinsDataLinesAndSkipsCommentsAndOtherFields) {
  ServerSentEvents events;
  std::vector<std::string> got;
  // The first blank line ends the event made of `one` and `two`, joined by a newline; `data:two`
  // shows that the space after the colon is optional. The second blank line has no data before it
  // and yields nothing.
  for (std::string_view line : {": keep-alive", "event: piece", "data: one", "data:two", "id: 7", "", "", "data: [DONE]", ""}) {
    if (auto data = events.take_line(line)) got.push_back(*data);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one\ntwo", "[DONE]"}));
}

TEST(LineSplitterTest, GivesWholeLinesWithoutTheirEndingsAndKeepsTheRest) {
  LineSplitter lines;
  // The CRLF is removed as one ending, and `sec` waits for the rest of its line.
  lines.append("first\r\nsec");
  EXPECT_EQ(lines.next_line(), "first");
  EXPECT_EQ(lines.next_line(), std::nullopt);
  lines.append("ond\n\nlast");
  EXPECT_EQ(lines.next_line(), "second");
  // An empty line comes back as "", distinct from nullopt for no whole line yet; a reader of
  // events needs the difference, since a blank line ends an event.
  EXPECT_EQ(lines.next_line(), "");
  EXPECT_EQ(lines.next_line(), std::nullopt);
  // Takes the unfinished last line and clears it, so a second call gives "".
  EXPECT_EQ(lines.take_rest(), "last");
  EXPECT_EQ(lines.take_rest(), "");
}

}  // namespace
}  // namespace npc
