// The response models: one cached handle per source name, the request each backend receives,
// the reply text taken from the answer unchanged, and backend failures ending a chat turn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <variant>

#include <nlohmann/json.hpp>

#include "clients/models/llm_handle.hpp"
#include "clients/models/response_model_cache.hpp"
#include "routes/pipeline/reply.hpp"
#include "service_fixture.hpp"
#include "threads/blocking_wait.hpp"

namespace npc::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The cast to unsigned char is required: std::tolower is undefined for negative values, which
// bytes above 0x7f can be where char is signed.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Tells the two kinds of chat request apart. Analyses ask for a response_format and the reply
// request does not, although both go to the same path.
bool is_json_mode(const RecordedRequest& request) { return request.json().contains("response_format"); }

// Keeps the order in which requests_to lists them, so callers can count the reply requests without
// the analyses.
std::vector<RecordedRequest> reply_requests(const FakeLlmServer& fake) {
  std::vector<RecordedRequest> found;
  for (const RecordedRequest& request : fake.requests_to("/v1/chat/completions"))
    if (!is_json_mode(request)) found.push_back(request);
  return found;
}

// An Ollama completion answer holding `text`.
FakeReply ollama_answer(const std::string& text) {
  // One complete JSON document, matching the requests, which set stream to false. The status stays
  // at its default.
  return FakeReply{.body = Json{{"model", "llama3"}, {"response", text}, {"done", true}}.dump()};
}

// Handles made against the fake: the OpenAI handle reads the key and the API root from the
// environment, the Ollama handles the server address.
class ResponseModels : public ::testing::Test {
 protected:
  // The variables are set before a test body asks the cache for its first handle. The last
  // argument 1 overwrites existing values, so each fixture points them at its own fake instead of
  // the one before.
  ResponseModels() {
    ::setenv("OPENAI_API_KEY", "sk-test-key-0123456789", 1);
    ::setenv("OPENAI_BASE_URL", fake_.openai_base_url().c_str(), 1);
    ::setenv("OLLAMA_HOST", fake_.ollama_host().c_str(), 1);
  }

  // Waits for the turn on the calling thread, so the context and message passed by reference stay
  // alive until the reply is there.
  std::string react(std::shared_ptr<const LlmHandle> llm, const MessageContext& context, const std::string& message) {
    return blocking_wait(generate_npc_reaction(std::move(llm), context, message));
  }

  // Declared before the cache, hence destroyed after it: the cached handles are released while the
  // server still exists.
  FakeLlmServer fake_;
  // Room for 16 is more than the three catalogue names need, so nothing is dropped in tests that
  // use this cache.
  ResponseModelCache cache_{16};
};

TEST_F(ResponseModels, OneHandlePerNameFromTheCatalogue) {
  struct Row {
    const char* source;
    LlmBackend backend;
    const char* model;
  };
  for (const Row& row : {Row{"mistral", LlmBackend::ollama, "dolphin-mixtral"}, Row{"llama", LlmBackend::ollama, "llama3"},
                         Row{"openai", LlmBackend::openai, "gpt-4o"}}) {
    SCOPED_TRACE(row.source);
    const auto first = cache_.get(row.source);
    // Compares the pointers, so an equal but newly made handle would fail.
    EXPECT_EQ(cache_.get(row.source), first);
    EXPECT_EQ(first->backend(), row.backend);
    EXPECT_EQ(first->model(), row.model);
    EXPECT_EQ(first->temperature(), 0.7);
  }
  // Six lookups leave three entries, because the second lookup of each name adds none.
  EXPECT_EQ(cache_.size(), 3u);
}

TEST_F(ResponseModels, NamesOutsideTheCatalogueAreRefusedEveryTimeAndNotCached) {
  // Names match exactly: case counts, surrounding spaces are not trimmed, and the empty name is
  // refused too.
  for (const std::string name : {"OpenAI", "gpt", "", " openai", "llama "}) {
    SCOPED_TRACE("[" + name + "]");
    // The second attempt would show a refused name that had been stored by the first.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        cache_.get(name);
        // Unlike FAIL, this does not return, so the remaining names are still tried.
        ADD_FAILURE() << "accepted";
      } catch (const std::exception& e) {
        // The name is repeated exactly as given, so for the empty name the message ends in the
        // space after the colon.
        EXPECT_EQ(std::string(e.what()), "Unsupported LLM source: " + name);
      }
    }
  }
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(ResponseModels, CacheDropsTheLeastRecentlyUsedHandleWhenFull) {
  // With two places, the third name forces a drop. The repeated mistral lookup decides which one:
  // by age mistral would go, by last use llama goes.
  ResponseModelCache small(2);
  const auto mistral = small.get("mistral");
  const auto llama = small.get("llama");
  EXPECT_EQ(small.get("mistral"), mistral);  // now the most recently used
  small.get("openai");                       // full: llama goes

  EXPECT_EQ(small.size(), 2u);
  EXPECT_EQ(small.get("mistral"), mistral);
  // The local variable still owns the first llama handle, so its address cannot be reused and
  // differing pointers prove a new handle. This lookup comes last because it pushes out another
  // entry itself.
  EXPECT_NE(small.get("llama"), llama);
}

// The context of a turn whose line was analysed and which recalled one memory.
MessageContext sample_context() {
  MessageContext context;
  context.player_id = "Ann";
  context.npc_id = "Mara";
  context.system_reaction_prompt = "You are Mara, a miller.";
  context.scene_context = Json::parse(R"({"place": "mill", "hour": 6})");
  // Deliberately different from the message passed to react, so a prompt built from this member
  // would not match EXPECTED_USER.
  context.message = "a line that is not the one to answer";
  context.metadata = Json::parse(R"({"emotion": "curious", "importance": 2, "type": "question", "tags": "mill"})");
  context.memory_metadata = Json::parse(R"({"summary": "They met once.", "facts": ["met"], "interpretations": ["calm"]})");
  // An empty analysis still fills its place in the prompt, written as {}.
  context.intonation_metadata = Json::object();
  context.memory_docs = {MemoryDoc{"I grind the wheat.", Json{{"speaker", "npc"}}}};
  return context;
}

// The user text for sample_context, with mappings in the Python literal style. It ends with the
// message given as an argument, not the one held in the context.
const std::string EXPECTED_USER =
    "Player Name: Ann\n\n        NPC Name: Mara\n\n        Scene Context: {'place': 'mill', 'hour': 6}\n\n"
    "        Memory Data: {'summary': 'They met once.', 'facts': ['met'], 'interpretations': ['calm']}\n\n"
    "        Intonation Data: {}\n\n        Current Player Message: Where is the mill?";

TEST_F(ResponseModels, OpenAIHandleSendsGpt4oWithTheTwoRenderedMessages) {
  // The line metadata, the recalled docs and the context's own message play no part.
  MessageContext bare = sample_context();
  // Both contexts must lead to the same request, which shows that these members have no influence
  // on it.
  bare.metadata = nullptr;
  bare.memory_docs.clear();
  bare.message = "Where is the mill?";
  for (const MessageContext& context : {sample_context(), bare}) {
    fake_.on_chat([](const RecordedRequest&) { return FakeLlmServer::chat_answer("Down the lane."); });
    EXPECT_EQ(react(cache_.get("openai"), context, "Where is the mill?"), "Down the lane.");
  }

  const auto requests = fake_.requests_to("/v1/chat/completions");
  ASSERT_EQ(requests.size(), 2u);
  // Parsed JSON is compared, so member order is free, but an additional or missing member fails.
  const nlohmann::json expected = {
      {"model", "gpt-4o"},
      {"temperature", 0.7},
      {"messages",
       {{{"role", "system"}, {"content", "You are Mara, a miller."}}, {{"role", "user"}, {"content", EXPECTED_USER}}}},
  };
  for (const RecordedRequest& request : requests) EXPECT_EQ(nlohmann::json::parse(request.body), expected) << request.body;
}

TEST_F(ResponseModels, OllamaHandlesSendOnePromptTextWithBothRolesInOrder) {
  fake_.on_ollama([](const RecordedRequest&) { return ollama_answer("Down the lane."); });
  for (const auto& [source, model] : {std::pair{"mistral", "dolphin-mixtral"}, std::pair{"llama", "llama3"}}) {
    SCOPED_TRACE(source);
    // The fake keeps its requests across both rounds of the loop, so only the growth by one is
    // meaningful, and back() is this round's request.
    const std::size_t before = fake_.requests_to("/api/generate").size();
    EXPECT_EQ(react(cache_.get(source), sample_context(), "Where is the mill?"), "Down the lane.");

    const auto requests = fake_.requests_to("/api/generate");
    ASSERT_EQ(requests.size(), before + 1);
    const nlohmann::json body = nlohmann::json::parse(requests.back().body);
    ASSERT_TRUE(body.contains("prompt") && body["prompt"].is_string()) << requests.back().body;
    const std::string prompt = body["prompt"];
    // The prompt is taken from the body itself, so this comparison fixes the other members and
    // rules out additional ones; the prompt's content is checked below.
    EXPECT_EQ(body, (nlohmann::json{{"model", model},
                                    {"prompt", prompt},
                                    {"stream", false},
                                    {"options", {{"temperature", 0.7}}}}));
    // The system text first, then the user text, each after a mark naming its role.
    const std::size_t system_at = prompt.find("You are Mara, a miller.");
    const std::size_t user_at = prompt.find(EXPECTED_USER);
    ASSERT_NE(system_at, std::string::npos) << prompt;
    ASSERT_NE(user_at, std::string::npos) << prompt;
    EXPECT_LT(system_at, user_at);
    EXPECT_THAT(lower(prompt.substr(0, system_at)), HasSubstr("system"));
    // The searched range starts with the system text, which does not contain "user", so a match
    // has to come from the mark between the two texts.
    EXPECT_THAT(lower(prompt.substr(system_at, user_at - system_at)), HasSubstr("user"));
  }
  EXPECT_TRUE(fake_.requests_to("/v1/chat/completions").empty());
}

struct ExtractCase {
  const char* name;
  ModelAnswer answer;
  // An empty text is a valid reply and differs from an absent one.
  std::optional<std::string> text;  // absent: the answer is refused
};
// GoogleTest calls this to print the parameter, which gives the case name in place of a raw byte
// dump.
void PrintTo(const ExtractCase& c, std::ostream* os) { *os << c.name; }

class ExtractResponse : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractResponse, TakesTheThreeAcceptedFormsAndRefusesTheRest) {
  const ExtractCase& c = GetParam();
  // Tests presence, not length: the chat_message_empty case takes this branch and expects "".
  if (c.text) {
    EXPECT_EQ(extract_response(c.answer), *c.text);
    return;
  }
  try {
    extract_response(c.answer);
    ADD_FAILURE() << "accepted";
  } catch (const std::exception& e) {
    const std::string prefix = "Unexpected LLM output format: ";
    EXPECT_THAT(e.what(), StartsWith(prefix));
    // Something must follow the prefix, but its wording is left open.
    EXPECT_GT(std::string(e.what()).size(), prefix.size()) << "names no kind";
  }
}

// Accepted texts keep their surrounding line feeds and spaces. The refused cases are all JSON
// values: a mapping lacking content, a number, a list and null.
INSTANTIATE_TEST_SUITE_P(
    Answers, ExtractResponse,
    ::testing::Values(ExtractCase{"chat_message", ChatMessage{"assistant", "Aye."}, "Aye."},
                      ExtractCase{"chat_message_empty", ChatMessage{"assistant", ""}, ""},
                      ExtractCase{"mapping_with_content", Json{{"role", "npc"}, {"content", "\nAye.\n"}}, "\nAye.\n"},
                      ExtractCase{"plain_text", std::string("\n\nAye.  \n\n"), "\n\nAye.  \n\n"},
                      ExtractCase{"mapping_without_content", Json{{"text", "Aye."}}, std::nullopt},
                      ExtractCase{"number", Json(42), std::nullopt},
                      ExtractCase{"list", Json::array({"Aye."}), std::nullopt},
                      ExtractCase{"null", Json(nullptr), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Chat turns (without saving) whose reply comes from a scripted backend.
class ChatReply : public ServiceFixture {
 protected:
  // The backend of `source` answers `text`; the analyses keep the fake's default answers.
  void reply_with(const std::string& source, const std::string& text) {
    // Returning nullopt leaves the analyses to the fake's default answers, since they share the
    // chat path with an openai reply. The Ollama branch needs no such filter. Both handlers hold
    // their own copy of the text, because they run after this function has returned.
    if (source == "openai") {
      fake_->on_chat([text](const RecordedRequest& request) -> std::optional<FakeReply> {
        if (is_json_mode(request)) return std::nullopt;
        return FakeLlmServer::chat_answer(text);
      });
    } else {
      fake_->on_ollama([text](const RecordedRequest&) { return ollama_answer(text); });
    }
  }
};

// The router's shared lookup keeps the same rules as the cache: same pointer for the same name,
// and case-sensitive refusal.
TEST_F(ChatReply, RouterHandsOutOneHandlePerSource) {
  EXPECT_EQ(NPCChatRouter::get_response_llm("openai"), NPCChatRouter::get_response_llm("openai"));
  try {
    NPCChatRouter::get_response_llm("OpenAI");
    ADD_FAILURE() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Unsupported LLM source: OpenAI");
  }
}

struct ReplyCase {
  const char* name;
  std::string source;
  std::string reply;
};
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ChatReplyText : public ChatReply, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ChatReplyText, ComesBackAsTheBackendWroteIt) {
  reply_with(GetParam().source, GetParam().reply);

  ::testing::internal::CaptureStdout();
  TestReply reply = post("/chat/p/n", chat_body("Where is the old mill?", false, GetParam().source));
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_EQ(reply.status, 200) << reply.body;
  // Comparing dumps fixes the whole body, so a second member next to response would fail.
  EXPECT_EQ(reply.json().dump(), Json({{"response", GetParam().reply}}).dump());
  const std::string last = "NPC response: " + GetParam().reply + "\n";
  // Guards the subtraction below, which would wrap around for output shorter than the expected
  // line.
  ASSERT_GE(out.size(), last.size());
  // Only the end of the output is checked, as other lines may come first. An empty reply still
  // prints its label and a line feed.
  EXPECT_EQ(out.substr(out.size() - last.size()), last);
}

// Empty replies and outer blank lines are the texts that trimming or an emptiness check would
// alter, and both kinds of backend are covered.
INSTANTIATE_TEST_SUITE_P(Replies, ChatReplyText,
                         ::testing::Values(ReplyCase{"openai_empty", "openai", ""},
                                           ReplyCase{"openai_blank_lines", "openai", "\n\nAye, down the lane.\n\n"},
                                           ReplyCase{"llama_empty", "llama", ""},
                                           ReplyCase{"mistral_blank_lines", "mistral", "\n \nAye.\n\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChatReply, SendsThePromptThatThePreviewShows) {
  // With an empty store and the fake's deterministic analyses, a preview and a chat turn of the
  // same body fill the same reply prompt.
  Json preview_body = prompt_body("Where is the old mill?", false);
  TestReply preview = post("/prompt/Ann/Mara", preview_body);
  ASSERT_EQ(preview.status, 200) << preview.body;
  const Json shown = preview.json()["reaction_prompt"];

  // Neither call saves its line; a line stored by the preview could be recalled here and change
  // the memory data in the prompt.
  ASSERT_EQ(post("/chat/Ann/Mara", chat_body("Where is the old mill?", false, "openai")).status, 200);
  const auto sent = reply_requests(*fake_);
  // The preview sends analyses only, so the single reply request belongs to the chat turn.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json()["messages"].dump(), shown.dump());
}

struct BackendFailureCase {
  const char* name;
  std::string source;
  FakeReply failure;
};
void PrintTo(const BackendFailureCase& c, std::ostream* os) { *os << c.name; }

class ChatBackendFailure : public ChatReply, public ::testing::WithParamInterface<BackendFailureCase> {};

TEST_P(ChatBackendFailure, FailsTheTurnWithoutTryingAnotherSource) {
  const BackendFailureCase& c = GetParam();
  // A local copy for the handlers to capture by value, since they run later, during the post.
  const FakeReply failure = c.failure;
  if (c.source == "openai") {
    fake_->on_chat([failure](const RecordedRequest& request) -> std::optional<FakeReply> {
      // The analyses still succeed, so the turn gets as far as the reply and fails there.
      if (is_json_mode(request)) return std::nullopt;
      return failure;
    });
  } else {
    fake_->on_ollama([failure](const RecordedRequest&) { return failure; });
  }

  ::testing::internal::CaptureStdout();
  TestReply reply = post("/chat/p/n", chat_body("Where is the old mill?", false, c.source));
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(reply.status, 500);
  // The label is printed for a finished reply only, so a failed turn must not show it.
  EXPECT_THAT(out, Not(HasSubstr("NPC response: ")));
  const std::size_t ollama_calls = fake_->requests_to("/api/generate").size();
  const std::size_t openai_calls = reply_requests(*fake_).size();
  // Exactly one call to the chosen backend and none to the other rules out both a retry and a
  // fallback.
  EXPECT_EQ(ollama_calls, c.source == "openai" ? 0u : 1u);
  EXPECT_EQ(openai_calls, c.source == "openai" ? 1u : 0u);
}

// Two of the Ollama cases leave the status at its default, so the body alone has to reveal the
// failure: one has an error member, the other lacks response. The remaining two fail through their
// status.
INSTANTIATE_TEST_SUITE_P(
    Backends, ChatBackendFailure,
    ::testing::Values(
        BackendFailureCase{"ollama_error_member", "llama",
                           FakeReply{.body = R"({"error": "model 'llama3' not found, try pulling it first"})"}},
        BackendFailureCase{"ollama_status_500", "mistral", FakeReply{.status = 500, .body = R"({"error": "boom"})"}},
        BackendFailureCase{"ollama_without_response", "llama", FakeReply{.body = R"({"done": true})"}},
        BackendFailureCase{"openai_key_refused", "openai", FakeLlmServer::error_answer(401, "invalid_api_key")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace npc::testing
