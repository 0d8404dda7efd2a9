// POST /chat/{player_id}/{npc_id}/stream end to end: the events of a turn and of each failed
// step, the memories it stores (the same as /chat's), the console lines (the same as /chat's),
// the refusals (the same as /chat's), and a client that goes away in the middle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "dialogue_helpers.hpp"
#include "service_fixture.hpp"
#include "text/schemas.hpp"
#include "traces/trace_keeper.hpp"

namespace npc::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The handlers and counters below tell requests apart by comparing these texts whole, and stored
// memories are keyed by them, so the two must stay different from each other.
const std::string LINE = "Where is the old mill?";
const std::string REPLY = "Thank you for asking, it is down the lane.";
// The two records differ in emotion, so a test can tell whether a memory was stored with its own
// analysis or with the other text's.
const std::string LINE_METADATA = R"({"emotion": "curious", "importance": 2, "type": "question", "tags": "mill"})";
const std::string REPLY_METADATA = R"({"emotion": "grateful", "importance": 5, "type": "statement", "tags": "thanks"})";

// One server-sent event: its name and its data read as JSON.
struct Event {
  std::string name;
  Json data;
};

// Splits the body at blank lines into blocks, then each block into lines. "event: piece\ndata:
// {...}\n\n" gives one event named piece. A block without an event name is dropped, and a second
// data line in a block replaces the first.
std::vector<Event> events_of(const std::string& body) {
  std::vector<Event> events;
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t end = body.find("\n\n", at);
    // A last block without its blank line is still read. The position then lands past the end of
    // the body, which ends the loop.
    if (end == std::string::npos) end = body.size();
    const std::string block = body.substr(at, end - at);
    at = end + 2;
    Event event;
    std::size_t line_at = 0;
    while (line_at < block.size()) {
      std::size_t line_end = block.find('\n', line_at);
      if (line_end == std::string::npos) line_end = block.size();
      const std::string line = block.substr(line_at, line_end - line_at);
      line_at = line_end + 1;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The 7 here and the 6 below are the lengths of the two prefixes.
      if (line.rfind("event: ", 0) == 0) event.name = line.substr(7);
      if (line.rfind("data: ", 0) == 0) event.data = Json::parse(line.substr(6));
    }
    if (!event.name.empty()) events.push_back(std::move(event));
  }
  return events;
}

// The pieces' text joined, and the events after the pieces.
std::string piece_text(const std::vector<Event>& events) {
  // Events of other names are passed over, so the whole list can be given, with its style, done or
  // error event.
  std::string text;
  for (const Event& event : events)
    if (event.name == "piece") text += event.data.at("text").get<std::string>();
  return text;
}

// A request to the chat endpoint as "reply" or the analysis it asks for.
std::string kind_of(const RecordedRequest& request) {
  const std::string kind = analysis_of(request);
  return kind.empty() ? "reply" : kind;
}

// A memory as both routes must store it: everything but the time it was stored.
std::map<std::string, Json> without_timestamps(const std::vector<MemoryDoc>& docs) {
  // Keyed by text, so the order in which a search returns memories does not matter to a
  // comparison. Two memories with the same text would fall together into one entry, which is why
  // callers check the size too.
  std::map<std::string, Json> out;
  for (const MemoryDoc& doc : docs) {
    Json metadata = doc.metadata;
    // Two turns run one after the other store at different times, so this member would make equal
    // memories compare unequal.
    metadata.erase("timestamp");
    out[doc.page_content] = metadata;
  }
  return out;
}

class ChatStream : public ServiceFixture {
 protected:
  // The reply is REPLY (streamed when asked), the line's and the reply's analyses answer
  // `line_metadata` and `reply_metadata`, the memory analyses keep the fake's answers.
  void script_turn(const std::string& line_metadata = LINE_METADATA, const std::string& reply_metadata = REPLY_METADATA) {
    // Captures copies because the handler runs after this method has returned, when references to
    // the default arguments would be dangling.
    fake_->on_chat([=](const RecordedRequest& request) -> std::optional<FakeReply> {
      const std::string kind = kind_of(request);
      // Both forms of the reply are scripted, so one call of this method serves a /chat turn and a
      // streamed turn within the same test.
      if (kind == "reply")
        return request.json().value("stream", false) ? FakeLlmServer::chat_stream_answer(REPLY)
                                                     : FakeLlmServer::chat_answer(REPLY);
      // The line's and the reply's analyses are the same kind of request. The message text alone
      // decides which record is given back.
      if (kind == "metadata" && user_text(request) == "Message: " + LINE) return FakeLlmServer::chat_answer(line_metadata);
      if (kind == "metadata" && user_text(request) == "Message: " + REPLY) return FakeLlmServer::chat_answer(reply_metadata);
      return std::nullopt;
    });
    fake_->on_ollama([](const RecordedRequest&) { return FakeLlmServer::ollama_stream_answer(REPLY); });
  }

  TestReply stream(const std::string& pair, const Json& body) { return post("/chat/" + pair + "/stream", body); }

  // The embeddings requested of `text`.
  std::size_t embeddings_of(const std::string& text) const {
    // Counts by the whole input. In a turn that saves, the line is embedded twice, for the search
    // and for its store, while the reply is embedded just for its store.
    std::size_t count = 0;
    for (const RecordedRequest& request : fake_->requests_to("/v1/embeddings"))
      if (request.json()["input"] == text) ++count;
    return count;
  }
};

// The part of the turn that is made to go wrong. analyses_unparsed is not a failed step: the turn
// is expected to end with done and to store both texts.
enum class Fault { none, context_analysis, reply, line_store, analyses_unparsed, reply_store };

struct TurnCase {
  // Also becomes the test's name suffix, so it must be unique in the suite and hold no spaces or
  // dashes.
  const char* name;
  // Picks the model service that writes the reply. A fault set on the Ollama handler takes effect
  // only with a source that uses it, so the reply fault is paired with "llama".
  std::string source;
  Fault fault;
  std::string step;                     // the error event's step; "" when the turn ends with done
  std::vector<std::string> stored;      // the texts stored, by speaker
};
// GoogleTest finds this by the parameter's namespace and prints the name where it would otherwise
// dump the struct's bytes.
void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }

class ChatStreamTurn : public ChatStream, public ::testing::WithParamInterface<TurnCase> {};

// Scripts a turn, breaks at most one part of it, then checks the same turn from four sides: the
// events sent, the line on stderr, the memories stored and the trace kept. An empty step in the
// case means the turn must succeed.
TEST_P(ChatStreamTurn, SendsThePiecesThenDoneOrTheFailedStep) {
  const TurnCase& c = GetParam();
  script_turn(c.fault == Fault::analyses_unparsed ? "not a record" : LINE_METADATA,
              c.fault == Fault::analyses_unparsed ? "not a record" : REPLY_METADATA);
  switch (c.fault) {
    case Fault::context_analysis:
      // Refuses one of the analyses that build the context. The expected result is a lone error
      // event, with no style, no pieces and nothing stored.
      fake_->on_chat([](const RecordedRequest& request) -> std::optional<FakeReply> {
        if (kind_of(request) == "insights") return FakeLlmServer::error_answer(401, "invalid_api_key");
        return FakeLlmServer::chat_stream_answer(REPLY);
      });
      break;
    case Fault::reply:
      fake_->on_ollama([](const RecordedRequest&) {
        FakeReply broken = FakeLlmServer::ollama_stream_answer(REPLY);
        // Keeps the first two parts and then sends an error line, so the reply breaks off after it
        // has begun and pieces may already have gone out before the error event.
        broken.parts.resize(2);
        broken.parts.push_back("{\"error\":\"model runner crashed\"}\n");
        return broken;
      });
      break;
    case Fault::line_store: {
      // The line's first embedding is the search; its second is its store.
      auto seen = std::make_shared<std::atomic<int>>(0);
      fake_->on_embeddings([seen](const RecordedRequest& request) -> std::optional<FakeReply> {
        // The counter moves only for the line's own text: the first request reads 0 and passes,
        // the second reads 1 and is refused. It is shared so that copies of the handler count
        // together, and atomic because requests may be served on different threads.
        if (request.json()["input"] == LINE && (*seen)++ == 1) return FakeLlmServer::error_answer(400);
        return std::nullopt;
      });
      break;
    }
    case Fault::reply_store:
      fake_->on_embeddings([](const RecordedRequest& request) -> std::optional<FakeReply> {
        // No count is needed here, since the reply's first embedding is already the one for its
        // store.
        if (request.json()["input"] == REPLY) return FakeLlmServer::error_answer(400);
        return std::nullopt;
      });
      break;
    default:
      break;
  }
  Json body = chat_body(LINE, true, c.source);
  body["speaker"] = "Ann";
  body["responder"] = "Mara";

  ::testing::internal::CaptureStderr();
  TestReply reply = stream("p/n", body);
  // Taken before the first assertion, because a failed ASSERT returns from the test and would
  // leave stderr captured for the tests after it.
  const std::string err = ::testing::internal::GetCapturedStderr();

  // A failed step also answers 200. The failure is told by the last event, not by the status.
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.headers["content-type"], "text/event-stream");
  const std::vector<Event> events = events_of(reply.body);
  ASSERT_FALSE(events.empty()) << reply.body;
  // The speech style comes first once the context is built; then only pieces before the end.
  const std::size_t first_piece = c.step == "context" ? 0 : 1;
  if (first_piece == 1) {
    EXPECT_EQ(events[0].name, "style") << reply.body;
  }
  // The last event is left out because it is checked on its own below. When the context fails the
  // list should hold one event, so the loop body does not run, and a stray style event would be
  // reported here.
  for (std::size_t i = first_piece; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].name, "piece") << reply.body;
  const Event& last = events.back();
  if (c.step.empty()) {
    EXPECT_EQ(last.name, "done");
    EXPECT_EQ(last.data, Json({{"response", REPLY}}));
    EXPECT_EQ(piece_text(events), REPLY);
  } else {
    EXPECT_EQ(last.name, "error");
    // The client is told just which step failed, as in {"error": "reply failed", "step": "reply"}.
    // The details follow the step's name on stderr, which is checked below.
    EXPECT_EQ(last.data, Json({{"error", c.step + " failed"}, {"step", c.step}}));
    // The pieces sent before a failure must be an unbroken beginning of the reply. No pieces at
    // all also passes, as an empty prefix.
    EXPECT_THAT(REPLY, StartsWith(piece_text(events)));
    EXPECT_THAT(err, HasSubstr("/stream failed for pair key \"p_n\": " + c.step + ": "));
  }
  std::vector<std::string> stored;
  // The query equals neither text, so embedding it cannot set off the scripted faults or add to
  // the counts checked below. The limit of 5 is above the two memories a turn can store, so an
  // extra one would show.
  for (const MemoryDoc& doc : search("p_n", LINE + " " + REPLY, 5))
    stored.push_back(doc.metadata["speaker"].get<std::string>() + ": " + doc.page_content);
  // Search order depends on similarity, so both sides are compared sorted. The expected lists must
  // therefore be written in sorted order, "Ann: " before "Mara: ".
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, c.stored);
  // The turn keeps its trace as /chat does: its outcome and the lines it stored.
  const TraceKeeper::Page kept = NPCChatRouter::traces().newest("p", "n", std::nullopt, 1);
  ASSERT_EQ(kept.turns.size(), 1u);
  const TurnTrace& turn = *kept.turns[0];
  EXPECT_EQ(turn.route, "chat");
  EXPECT_EQ(turn.ok, c.step.empty()) << turn.error;
  EXPECT_EQ(turn.stored.size(), c.stored.size());
  if (c.step.empty()) {
    EXPECT_EQ(turn.reply, REPLY);
  }
  if (c.fault == Fault::line_store) {
    EXPECT_EQ(turn.failed_step, "save_line");
  }
  if (c.fault == Fault::line_store) {
    // Nothing of the reply is analysed or stored once the line could not be.
    EXPECT_EQ(embeddings_of(REPLY), 0u);
    // Looks for the reply's metadata request as well, since an analysis could be sent without an
    // embedding ever being asked for.
    for (const RecordedRequest& request : fake_->requests_to("/v1/chat/completions"))
      EXPECT_NE(user_text(request), "Message: " + REPLY);
  }
}

const std::vector<std::string> BOTH = {"Ann: " + LINE, "Mara: " + REPLY};

// What is stored depends on where the turn stops. A failed context or a failed store of the line
// leaves nothing, while a failed reply or a failed store of the reply still leaves the player's
// line.
INSTANTIATE_TEST_SUITE_P(
    Steps, ChatStreamTurn,
    ::testing::Values(TurnCase{"openai_turn", "openai", Fault::none, "", BOTH},
                      TurnCase{"ollama_turn", "llama", Fault::none, "", BOTH},
                      TurnCase{"analyses_fail_to_parse", "openai", Fault::analyses_unparsed, "", BOTH},
                      TurnCase{"context_fails", "openai", Fault::context_analysis, "context", {}},
                      TurnCase{"reply_fails", "llama", Fault::reply, "reply", {"Ann: " + LINE}},
                      TurnCase{"line_store_fails", "openai", Fault::line_store, "save_line", {}},
                      TurnCase{"reply_store_fails", "openai", Fault::reply_store, "save_reply", {"Ann: " + LINE}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChatStream, SendsTheSpeechStyleAsItsOwnEventBeforeAnyPiece) {
  struct Case {
    const char* name;
    std::string answer;  // the speech-style analysis's answer
    std::string data;    // the style event's data line as sent
  };
  const std::vector<Case> cases = {
      // Members out of the record's order come back in it.
      {"parsed",
       R"({"delivery": "slow, with pauses", "tone": "wary", "situational_modifier": "it is late", "personality_overlay": "dry humour"})",
       R"({"tone":"wary","delivery":"slow, with pauses","personality_overlay":"dry humour","situational_modifier":"it is late"})"},
      {"unparsed", "no style today", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_turn();
    // Sets a short gap between the reply's pieces, so they do not all arrive at once.
    fake_->set_piece_interval(std::chrono::milliseconds(5));
    auto scripted = [answer = c.answer](const RecordedRequest& request) -> std::optional<FakeReply> {
      if (kind_of(request) == "style") return FakeLlmServer::chat_answer(answer);
      if (kind_of(request) == "reply")
        return request.json().value("stream", false) ? FakeLlmServer::chat_stream_answer(REPLY)
                                                     : FakeLlmServer::chat_answer(REPLY);
      return std::nullopt;
    };
    fake_->on_chat(scripted);
    const TestReply reply = stream(std::string("p/") + c.name, chat_body(LINE, false, "openai"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Compares the raw body rather than parsed events, so the order of the members, the spacing
    // and the blank line between events are checked too.
    EXPECT_THAT(reply.body, StartsWith("event: style\ndata: " + c.data + "\n\nevent: piece\n"));
    const std::vector<Event> events = events_of(reply.body);
    // The smallest good answer is one style, one piece and one done.
    ASSERT_GE(events.size(), 3u) << reply.body;
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Event& e) { return e.name == "style"; }), 1);
    EXPECT_EQ(piece_text(events), REPLY);
    EXPECT_EQ(events.back().name, "done");
  }
  // /chat answers the reply alone, with no style.
  const TestReply chat = post("/chat/p/chat", chat_body(LINE, false, "openai"));
  ASSERT_EQ(chat.status, 200) << chat.body;
  EXPECT_EQ(chat.json(), Json({{"response", REPLY}}));
}

TEST_F(ChatStream, StoresTheSameMemoriesAsChat) {
  // The first pass stores parsed metadata and the second an answer that cannot be parsed, so the
  // routes must also agree on what they store when an analysis is unusable.
  for (const char* metadata : {LINE_METADATA.c_str(), "not a record"}) {
    SCOPED_TRACE(metadata);
    script_turn(metadata, metadata);
    // Each route and each pass has its own pair, such as p_chat1 and p_stream1, so no turn finds
    // memories left by another in its context or in the searches below.
    const std::string chat_pair = std::string("chat") + (metadata == LINE_METADATA ? "1" : "2");
    const std::string stream_pair = std::string("stream") + (metadata == LINE_METADATA ? "1" : "2");
    Json body = chat_body(LINE, true, "openai");
    body["speaker"] = "Ann";
    body["responder"] = "Mara";
    ASSERT_EQ(post("/chat/p/" + chat_pair, body).status, 200);
    ASSERT_EQ(stream("p/" + stream_pair, body).status, 200);

    const auto by_chat = without_timestamps(search("p_" + chat_pair, LINE, 5));
    const auto by_stream = without_timestamps(search("p_" + stream_pair, LINE, 5));
    // Without this, two empty results would count as equal.
    ASSERT_EQ(by_chat.size(), 2u);
    EXPECT_EQ(by_stream, by_chat);
  }
}

TEST_F(ChatStream, TurnWithoutSavingStoresNothingAndStillEndsWithDone) {
  script_turn();
  TestReply reply = stream("p/n", chat_body(LINE, false, "openai"));
  ASSERT_EQ(reply.status, 200);
  const std::vector<Event> events = events_of(reply.body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "done");
  EXPECT_EQ(stored("p_n"), 0u);
  EXPECT_EQ(fake_->requests_to("/v1/embeddings").size(), 1u);  // the search alone
}

TEST_F(ChatStream, PrintsTheSameConsoleGroupsAsChat) {
  for (const char* reply_metadata : {REPLY_METADATA.c_str(), "not a record"}) {
    SCOPED_TRACE(reply_metadata);
    script_turn(LINE_METADATA, reply_metadata);
    // These turns save, so a new pair for each pass keeps the second from recalling what the first
    // stored.
    const std::string suffix = reply_metadata == REPLY_METADATA ? "1" : "2";

    ::testing::internal::CaptureStdout();
    ASSERT_EQ(post("/chat/p/chat" + suffix, chat_body(LINE, true, "openai")).status, 200);
    const std::string by_chat = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(stream("p/stream" + suffix, chat_body(LINE, true, "openai")).status, 200);
    // The outputs are compared whole although the pairs' names differ, so a console line that
    // named the pair would fail the test. So would a group printed after the response has ended,
    // outside the capture.
    const std::string by_stream = ::testing::internal::GetCapturedStdout();

    // Makes sure there is output to compare, as two empty captures would be equal.
    EXPECT_THAT(by_chat, HasSubstr("NPC response: " + REPLY + "\n"));
    EXPECT_EQ(by_stream, by_chat);
  }
}

TEST_F(ChatStream, RefusesWhatChatRefusesWithTheSameAnswer) {
  script_turn();
  Json unknown_source = chat_body();
  unknown_source["metadata"] = sources("openai", "gpt");
  Json no_responder = chat_body();
  no_responder.erase("responder");
  for (const Json& body : {unknown_source, no_responder}) {
    SCOPED_TRACE(body.dump());
    const TestReply by_chat = post("/chat/p/n", body);
    const TestReply by_stream = stream("p/n", body);
    EXPECT_EQ(by_stream.status, 500);
    EXPECT_EQ(by_stream.status, by_chat.status);
    // The refusal comes before the stream begins, so it is a plain JSON answer with an error
    // status and not an event.
    EXPECT_EQ(by_stream.headers.at("content-type"), "application/json");
    EXPECT_EQ(by_stream.body, by_chat.body);
  }
  EXPECT_EQ(stored("p_n"), 0u);
  // Neither route may reach a model service for a refused body, not even for the search's
  // embedding.
  EXPECT_TRUE(fake_->requests().empty());
}

// Sends a stream request and closes the connection as soon as the first piece has arrived.
void leave_after_first_piece(unsigned short port, const Json& body) {
  namespace asio = boost::asio;
  // Uses a bare socket so that the connection can be dropped in the middle of the response, at a
  // moment the test chooses.
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const std::string text = body.dump();
  const std::string request = "POST /chat/p/n/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  asio::write(socket, asio::buffer(request));
  std::string received;
  char chunk[4096];
  // Searches everything received so far, since the marker may be split between two reads. A read
  // error or an early close ends the loop, and the assertion below then reports it.
  while (received.find("event: piece") == std::string::npos) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    if (ec) break;
    received.append(chunk, n);
  }
  // A failed ASSERT returns from this function alone. The calling test goes on and has to fail by
  // its own checks.
  ASSERT_THAT(received, HasSubstr("event: piece"));
  socket.close();
}

TEST_F(ChatStream, AClientThatLeavesMidStreamStillHasBothLinesStored) {
  script_turn();
  // Long enough between pieces that the client is gone well before the reply ends.
  fake_->set_piece_interval(std::chrono::milliseconds(40));
  Json body = chat_body(LINE, true, "openai");
  body["speaker"] = "Ann";
  body["responder"] = "Mara";

  leave_after_first_piece(port_, body);

  // Waits for the turn to end on its own; the service answers other requests meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The reply's embedding is requested near the end of the turn, so seeing it shows that the turn
  // ran on after the client left. The prompt request in the loop goes to another pair and leaves
  // this one's memories alone.
  while (embeddings_of(REPLY) == 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(post("/prompt/p/other", prompt_body("Is anyone there?", false)).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::map<std::string, Json> memories;
  // The embedding is requested before the memory is stored, so a second wait is needed until both
  // can be found. Both loops share one deadline. If the first uses it up, the map stays empty and
  // the size check fails.
  while (std::chrono::steady_clock::now() < deadline) {
    memories = without_timestamps(search("p_n", LINE, 5));
    if (memories.size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(memories.size(), 2u);
  // Speaker and emotion are checked for both texts, to show that the analyses finished too and
  // that neither was attached to the wrong line.
  EXPECT_EQ(memories[LINE]["speaker"], "Ann");
  EXPECT_EQ(memories[LINE]["emotion"], "curious");
  EXPECT_EQ(memories[REPLY]["speaker"], "Mara");
  EXPECT_EQ(memories[REPLY]["emotion"], "grateful");
}

}  // namespace
}  // namespace npc::testing
