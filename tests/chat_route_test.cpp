// POST /chat end to end: the order in which a turn analyses, stores and answers, what a failure
// after the player's line leaves behind, the console lines of one turn, and other requests
// being served while a reply is written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "text/schemas.hpp"
#include "dialogue_helpers.hpp"
#include "service_fixture.hpp"

namespace npc::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

using std::chrono::milliseconds;

// Runs whole chat turns through the service against a fake model server and judges them by the
// HTTP answer, the requests the fake recorded, the stored memories and the captured console text.
// Chat requests are sorted by kind with one helper, which serves both the scripted handlers that
// pick an answer and the checks that count requests afterwards. A handler that returns nullopt
// leaves the request to the fake's default answer, so a script names just the requests its test
// cares about. Handlers have to be installed before the post that triggers them.
const std::string LINE = "Where is the old mill?";
const std::string REPLY = "Thank you for asking, it is down the lane.";

// "insights", "style", "metadata" or "reply" for a request to the chat endpoint.
std::string request_kind(const RecordedRequest& request) {
  // An empty kind counts as the reply, so a chat request that analysis_of doesn't recognise is
  // taken for a reply too.
  const std::string kind = analysis_of(request);
  return kind.empty() ? "reply" : kind;
}

// One request to the fake as a short label: "embed:<text>", "metadata:<text>", "insights",
// "style", "reply" or "ollama".
std::string label_of(const RecordedRequest& request) {
  if (request.target == "/v1/embeddings") return "embed:" + request.json()["input"].get<std::string>();
  if (request.target == "/api/generate") return "ollama";
  const std::string kind = request_kind(request);
  // Cuts the nine characters of "Message: " without checking for them: "Message: Where is the old
  // mill?" becomes "metadata:Where is the old mill?". A text shorter than the prefix would make
  // substr throw.
  if (kind == "metadata") return "metadata:" + user_text(request).substr(std::string("Message: ").size());
  return kind;
}



class ChatRoute : public ServiceFixture {
 protected:
  void TearDown() override {
    release_->open();  // no fake handler may still wait when the fake shuts down
    ServiceFixture::TearDown();
  }

  // The reply is REPLY; the metadata analyses answer `line_metadata` for the player's line and
  // `reply_metadata` for the reply; the memory analyses keep the fake's default answers.
  void script_turn(const std::string& line_metadata, const std::string& reply_metadata) {
    // The two metadata strings are captured by value because the handler runs after this method
    // has returned. Texts are matched whole, so a metadata request for any other message falls
    // through to nullopt.
    fake_->on_chat([=](const RecordedRequest& request) -> std::optional<FakeReply> {
      const std::string kind = request_kind(request);
      if (kind == "reply") return FakeLlmServer::chat_answer(REPLY);
      if (kind == "metadata" && user_text(request) == "Message: " + LINE) return FakeLlmServer::chat_answer(line_metadata);
      if (kind == "metadata" && user_text(request) == "Message: " + REPLY)
        return FakeLlmServer::chat_answer(reply_metadata);
      return std::nullopt;
    });
  }

  // Keeps the order in which the fake recorded the requests. Analyses that run together can arrive
  // in any order, so compare their kinds without regard to order.
  std::vector<std::string> json_mode_kinds() const {
    std::vector<std::string> kinds;
    for (const RecordedRequest& request : fake_->requests_to("/v1/chat/completions"))
      if (request_kind(request) != "reply") kinds.push_back(request_kind(request));
    return kinds;
  }

  // Shared, because a handler given to the fake keeps its own copy and the gate must last as long
  // as either side uses it. A test may open it before TearDown does, so opening it twice has to be
  // harmless.
  std::shared_ptr<Gate> release_ = std::make_shared<Gate>();
};

TEST_F(ChatRoute, SavingTurnStoresTheLineThenTheReplyEachWithItsOwnMetadata) {
  // The two records differ in every field, so metadata swapped between the line and the reply
  // shows up in the checks below.
  script_turn(R"({"emotion": "curious", "importance": 2, "type": "question", "tags": "mill"})",
              R"({"emotion": "grateful", "importance": 5, "type": "statement", "tags": "thanks"})");
  Json body = chat_body(LINE, true, "openai");
  body["speaker"] = "Ann";
  body["responder"] = "Mara the miller";

  TestReply reply = post("/chat/p/n", body);

  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json().dump(), Json({{"response", REPLY}}).dump());

  // Search, the three analyses together, store the line, reply, analyse the reply, store it.
  std::vector<std::string> order;
  for (const RecordedRequest& request : fake_->requests()) order.push_back(label_of(request));
  // Has to stop the test on a mismatch: the iterator ranges below reach to begin() + 4 and would
  // run past the end of a shorter list.
  ASSERT_EQ(order.size(), 8u) << ::testing::PrintToString(order);
  EXPECT_EQ(order[0], "embed:" + LINE);
  EXPECT_THAT(std::vector<std::string>(order.begin() + 1, order.begin() + 4),
              UnorderedElementsAre("insights", "style", "metadata:" + LINE));
  // The line is embedded twice with the same label, at index 0 for the search and at index 4 for
  // storing it, so position alone tells the two apart. Indexes 4 to 7 have a fixed order because
  // each step needs the one before it to be finished.
  EXPECT_THAT(std::vector<std::string>(order.begin() + 4, order.end()),
              ElementsAre("embed:" + LINE, "reply", "metadata:" + REPLY, "embed:" + REPLY));
  EXPECT_EQ(stored("p_n"), 2u);

  // A later turn recalls both lines, each under its own speaker with its own metadata.
  TestReply later = post("/prompt/p/n", prompt_body("Is the mill down the lane?", false));
  ASSERT_EQ(later.status, 200) << later.body;
  // Keyed by text, so two copies of one line would collapse into one entry and fail the size check
  // of 2.
  std::map<std::string, Json> recalled;
  const Json docs = later.json()["context"]["memory_docs"];
  for (const Json& doc : docs) recalled[doc["page_content"]] = doc["metadata"];
  ASSERT_EQ(recalled.size(), 2u) << later.body;
  EXPECT_EQ(recalled[LINE]["speaker"], "Ann");
  EXPECT_EQ(recalled[LINE]["emotion"], "curious");
  EXPECT_EQ(recalled[LINE]["importance"], 2);
  EXPECT_EQ(recalled[REPLY]["speaker"], "Mara the miller");
  EXPECT_EQ(recalled[REPLY]["emotion"], "grateful");
  EXPECT_EQ(recalled[REPLY]["importance"], 5);
  EXPECT_EQ(recalled[REPLY]["tags"], "thanks");
}

TEST_F(ChatRoute, TurnWithoutSavingStoresNothingAndSendsOnlyTheMemoryAnalyses) {
  script_turn("{}", "{}");

  ::testing::internal::CaptureStdout();
  TestReply reply = post("/chat/p/n", chat_body(LINE, false, "openai"));
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["response"], REPLY);
  // No "metadata" kind may appear: a line that isn't going to be stored isn't analysed for
  // metadata either.
  EXPECT_THAT(json_mode_kinds(), UnorderedElementsAre("insights", "style"));
  EXPECT_EQ(fake_->requests_to("/v1/embeddings").size(), 1u);  // the search alone
  EXPECT_EQ(stored("p_n"), 0u);
  EXPECT_THAT(out, HasSubstr("NPC response: " + REPLY + "\n"));
}

struct LateFailureCase {
  const char* name;
  std::string source;
  // Three are insights, style and the metadata of the player's line; a turn that gets as far as
  // analysing the reply makes a fourth. An analysis sent again after an error would raise the
  // count and fail the test.
  std::size_t analyses;  // JSON-mode requests the turn made
};
void PrintTo(const LateFailureCase& c, std::ostream* os) { *os << c.name; }

// Takes the parameter through WithParamInterface because ChatRoute already brings in the test base
// class; TestWithParam would add a second one.
class ChatLateFailure : public ChatRoute, public ::testing::WithParamInterface<LateFailureCase> {};

TEST_P(ChatLateFailure, KeepsThePlayersLineAndLosesTheReply) {
  const LateFailureCase& c = GetParam();
  script_turn(R"({"emotion": "curious", "importance": 2, "type": "question", "tags": "mill"})", "{}");
  const std::string name = c.name;
  if (name == "reply_generation_fails") {
    // The error comes in the body of an answer with no error status set, so the turn has to notice
    // the error field rather than the HTTP status.
    fake_->on_ollama([](const RecordedRequest&) { return FakeReply{.body = R"({"error": "model 'llama3' not found"})"}; });
  } else if (name == "reply_analysis_fails") {
    fake_->on_chat([](const RecordedRequest& request) -> std::optional<FakeReply> {
      const std::string kind = request_kind(request);
      if (kind == "reply") return FakeLlmServer::chat_answer(REPLY);
      if (kind == "metadata" && user_text(request) == "Message: " + REPLY)
        return FakeLlmServer::error_answer(401, "invalid_api_key");
      return std::nullopt;
    });
  } else {
    // This branch serves every case name not matched above, so a new case needs a branch of its
    // own. Refusing just the reply's text lets the search and the storing of the line go through,
    // which puts the failure at the last store.
    fake_->on_embeddings([](const RecordedRequest& request) -> std::optional<FakeReply> {
      if (request.json()["input"] == REPLY) return FakeLlmServer::error_answer(400, "invalid_request_error");
      return std::nullopt;
    });
  }
  Json body = chat_body(LINE, true, c.source);
  body["speaker"] = "Ann";

  ::testing::internal::CaptureStdout();
  TestReply reply = post("/chat/p/n", body);
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(reply.status, 500);
  // Holds for the failed store as well, so in a saving turn the response line may be printed only
  // after the reply has been stored.
  EXPECT_THAT(out, Not(HasSubstr("NPC response: ")));
  EXPECT_EQ(json_mode_kinds().size(), c.analyses);
  // Asks for up to 5 memories although one is expected, so that a reply stored by mistake can show
  // up in the result.
  const std::vector<MemoryDoc> docs = search("p_n", LINE, 5);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].page_content, LINE);
  EXPECT_EQ(docs[0].metadata["speaker"], "Ann");
  EXPECT_EQ(docs[0].metadata["emotion"], "curious");
}

INSTANTIATE_TEST_SUITE_P(Steps, ChatLateFailure,
                         ::testing::Values(LateFailureCase{"reply_generation_fails", "llama", 3},
                                           LateFailureCase{"reply_analysis_fails", "openai", 4},
                                           LateFailureCase{"reply_store_fails", "openai", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ConsoleCase {
  const char* name;
  bool answers_parse;
};
void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }

class ChatConsole : public ChatRoute, public ::testing::WithParamInterface<ConsoleCase> {};

// Replaces the wording of each parse error, which is the parser's own, with "<error>".
std::string without_error_texts(std::string out) {
  const std::string label = "Structured metadata parse error: ";
  for (std::size_t at = out.find(label); at != std::string::npos; at = out.find(label, at + 1)) {
    const std::size_t begin = at + label.size();
    // Replaces up to the end of the line and keeps the newline: "parse error: bad token\n" becomes
    // "parse error: <error>\n". With no newline left, find gives npos and the replacement runs to
    // the end of the text.
    out.replace(begin, out.find('\n', begin) - begin, "<error>");
  }
  return out;
}

TEST_P(ChatConsole, OneTurnPrintsItsLinesInOrder) {
  const FakeReply unparsed = FakeLlmServer::chat_answer("not a record");
  const bool parse = GetParam().answers_parse;
  fake_->on_chat([parse, unparsed](const RecordedRequest& request) -> std::optional<FakeReply> {
    if (request_kind(request) == "reply") return FakeLlmServer::chat_answer(REPLY);
    if (!parse) return unparsed;
    return std::nullopt;
  });
  // The raw output is expected to be the entire body of the chat answer, not just the "not a
  // record" text inside it.
  const auto failure_lines = [&unparsed](const std::string& message) {
    return "Structured metadata parse error: <error>\nInput message: " + message + "\nRaw LLM output:\n " +
           unparsed.body + "\n";
  };

  ::testing::internal::CaptureStdout();
  TestReply reply = post("/chat/p/n", chat_body(LINE, true, "openai"));
  const std::string out = without_error_texts(::testing::internal::GetCapturedStdout());

  ASSERT_EQ(reply.status, 200) << reply.body;
  // The store is empty, so both memory analyses read the empty memory text.
  const std::string prefix = "Received message: " + LINE + "\n" + start_lines("", MemoryInsightsSchema()) +
                             start_lines("", SpeechStyleSchema()) + start_lines(LINE, VectorMetadataSchema());
  // An unparsed analysis doesn't fail the turn: the failure lines are followed by the usual
  // response line and the status stays 200.
  const std::string suffix = start_lines(REPLY, VectorMetadataSchema()) + (parse ? "" : failure_lines(REPLY)) +
                             "NPC response: " + REPLY + "\n";
  if (parse) {
    EXPECT_EQ(out, prefix + suffix);
    return;
  }
  // The context's three results come in the order their answers arrive.
  ASSERT_GE(out.size(), prefix.size() + suffix.size()) << out;
  EXPECT_EQ(out.substr(0, prefix.size()), prefix);
  EXPECT_EQ(out.substr(out.size() - suffix.size()), suffix);
  // What lies between the fixed start and end. The sizes are unsigned, so without the length check
  // above a short output would make this subtraction wrap.
  const std::string results = out.substr(prefix.size(), out.size() - prefix.size() - suffix.size());
  const std::string memory = failure_lines(""), line = failure_lines(LINE);
  // Both memory analyses fail on the same empty message and print identical blocks, so the six
  // possible orders of three results leave three distinct texts.
  EXPECT_THAT(results, ::testing::AnyOf(memory + memory + line, memory + line + memory, line + memory + memory));
}

INSTANTIATE_TEST_SUITE_P(Answers, ChatConsole,
                         ::testing::Values(ConsoleCase{"analyses_parse", true}, ConsoleCase{"analyses_fail_to_parse", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChatRoute, SaveSentWhileAReplyIsWrittenIsAnsweredFirst) {
  auto reply_requested = std::make_shared<Gate>();
  auto held_too_long = std::make_shared<std::atomic<bool>>(false);
  fake_->on_chat([release = release_, reply_requested, held_too_long](const RecordedRequest& request)
                     -> std::optional<FakeReply> {
    if (request_kind(request) != "reply") return std::nullopt;
    reply_requested->open();
    // The limit keeps a service that holds the save back behind the reply from hanging the test:
    // after 5 seconds the reply goes out anyway and the flag records why.
    if (!release->wait(milliseconds(5000))) *held_too_long = true;
    return FakeLlmServer::chat_answer(REPLY);
  });

  std::atomic<int> finished{0};
  int chat_rank = 0, chat_status = 0;
  std::thread chat([&] {
    chat_status = post("/chat/p/n", chat_body(LINE, false, "openai")).status;
    // The atomic increment hands out ranks 1 and 2 in order of completion. The plain ints written
    // here are read after join(), which makes them visible to the test's thread.
    chat_rank = ++finished;
  });
  const bool requested = reply_requested->wait(milliseconds(5000));
  int save_status = 0, save_rank = 0;
  // The save is sent once the fake holds the reply request, so the two requests are sure to
  // overlap.
  if (requested) {
    save_status = post("/save/p/n", save_body("The bridge is out.")).status;
    save_rank = ++finished;
  }
  // Opened before the join, or the chat would sit out its full wait. The assertion on `requested`
  // comes after the join because leaving the test with a joinable std::thread would terminate the
  // process.
  release_->open();
  chat.join();
  ASSERT_TRUE(requested) << "the chat never asked for its reply";

  EXPECT_EQ(save_status, 200);
  EXPECT_EQ(chat_status, 200);
  EXPECT_EQ(save_rank, 1);
  EXPECT_EQ(chat_rank, 2);
  EXPECT_FALSE(*held_too_long) << "the save waited for the reply";
  // The chat ran without saving, so the one memory is the saved line.
  EXPECT_EQ(stored("p_n"), 1u);
}

}  // namespace
}  // namespace npc::testing
