// What the service does when OpenAI or the Ollama server misbehave: refused connections, rate
// limits, server errors, slow answers, bodies that cannot be read and answers of the wrong
// shape. Each ends the request with 500 or, for an unreadable extraction answer, the empty
// mapping; none crashes the service or leaves a partly written memory behind.
#include <atomic>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dialogue_helpers.hpp"
#include "refused_port.hpp"
#include "service_fixture.hpp"

namespace npc::testing {
namespace {

// The outbound call a scripted fault is aimed at.
enum class Call {
  extraction,      // any JSON-mode Chat Completions request
  insights,        // the MemoryInsights analysis of a context
  reply_analysis,  // the VectorMetadata analysis of a generated reply
  openai_reply,    // the reply written by the "openai" response model
  embeddings,
  ollama,
};

bool aimed_at(Call call, const RecordedRequest& request) {
  switch (call) {
    case Call::extraction: return !analysis_of(request).empty();
    case Call::insights: return analysis_of(request) == "insights";
    case Call::reply_analysis:
      return analysis_of(request) == "metadata" && user_text(request).starts_with("Message: (stand-in reply)");
    case Call::openai_reply: return analysis_of(request).empty();
    case Call::embeddings:
    case Call::ollama: return true;
  }
  return false;
}

// Attempt n gets script[n], the last entry repeating; std::nullopt is the fake's normal answer.
using Script = std::vector<std::optional<FakeReply>>;

void install(FakeLlmServer& fake, Call call, Script script, std::shared_ptr<std::atomic<int>> seen) {
  auto handler = [=](const RecordedRequest& request) -> std::optional<FakeReply> {
    if (!aimed_at(call, request)) return std::nullopt;
    const std::size_t attempt = static_cast<std::size_t>(seen->fetch_add(1));
    return script[std::min(attempt, script.size() - 1)];
  };
  if (call == Call::embeddings)
    fake.on_embeddings(handler);
  else if (call == Call::ollama)
    fake.on_ollama(handler);
  else
    fake.on_chat(handler);
}

FakeReply with_body(int status, std::string body) { return FakeReply{.status = status, .body = std::move(body)}; }

FakeReply rate_limited(std::pair<std::string, std::string> hint) {
  FakeReply reply = FakeLlmServer::error_answer(429, "rate_limit_exceeded");
  reply.headers.push_back(std::move(hint));
  return reply;
}

FakeReply dropped() { return FakeReply{.close_without_answer = true}; }

FakeReply embedding_of(std::size_t dimension) {
  Json vector = Json::array();
  for (float value : FakeLlmServer::embed_text("a vector of another size", static_cast<int>(dimension)))
    vector.push_back(value);
  return with_body(200, Json{{"object", "list"}, {"data", {{{"object", "embedding"}, {"index", 0}, {"embedding", vector}}}}}.dump());
}

struct FaultCase {
  const char* name;
  std::string route;  // "save", "prompt", or "chat/<response source>"
  Call call;
  Script script;
  int status;
  std::size_t stored;          // memories the request adds
  int attempts;                // requests the faulty call saw; -1: not checked
  bool empty_metadata = false; // a save answered with "metadata" {} and the defaults in its doc
};

class ModelFaults : public ServiceFixture, public ::testing::WithParamInterface<FaultCase> {
 protected:
  TestReply send(const std::string& route, const std::string& pair) {
    const std::string line = "the miller hides flour in the cellar";
    if (route == "save") return post("/save/" + pair, save_body(line));
    if (route == "prompt") return post("/prompt/" + pair, prompt_body(line, true));
    return post("/chat/" + pair, chat_body(line, true, route.substr(route.find('/') + 1)));
  }
};

TEST_P(ModelFaults, EndTheRequestCleanly) {
  const FaultCase& c = GetParam();
  // One memory first, so that the store has a dimension and searches have something to find.
  ASSERT_EQ(post("/save/mill/er", save_body("the mill wheel turns at dawn")).status, 200);
  ASSERT_EQ(stored("mill_er"), 1u);

  auto seen = std::make_shared<std::atomic<int>>(0);
  install(*fake_, c.call, c.script, seen);
  ::testing::internal::CaptureStdout();
  TestReply reply = send(c.route, "mill/er");
  ::testing::internal::GetCapturedStdout();
  fake_->on_chat(nullptr);
  fake_->on_embeddings(nullptr);
  fake_->on_ollama(nullptr);

  EXPECT_EQ(reply.status, c.status) << reply.body;
  if (c.attempts >= 0) {
    EXPECT_EQ(seen->load(), c.attempts);
  }
  EXPECT_EQ(stored("mill_er"), 1 + c.stored);
  if (c.status == 500) {
    EXPECT_EQ(reply.json(), Json({{"error", "Internal Server Error"}}));
  }
  if (c.empty_metadata) {
    EXPECT_EQ(reply.json()["metadata"], Json::object());
    EXPECT_EQ(reply.json()["doc"]["metadata"]["emotion"], "neutral");
    EXPECT_EQ(reply.json()["doc"]["metadata"]["importance"], 3);
  }

  // What was stored is whole: the player's line, and the reply only when the turn completed.
  TestReply after = post("/prompt/mill/er", prompt_body("flour mill cellar", false));
  ASSERT_EQ(after.status, 200) << after.body;
  const Json docs = after.json()["context"]["memory_docs"];
  std::size_t replies = 0;
  for (const Json& doc : docs) {
    if (doc["metadata"]["speaker"] == "npc") ++replies;
    EXPECT_FALSE(doc["page_content"].get<std::string>().empty());
  }
  EXPECT_EQ(replies, c.stored == 2 ? 1u : 0u);
  EXPECT_EQ(post("/save/mill/er", save_body("the service still saves")).status, 200);
}

const FakeReply SERVER_ERROR = FakeLlmServer::error_answer(503);

INSTANTIATE_TEST_SUITE_P(
    Faults, ModelFaults,
    ::testing::Values(
        // Rate limits and server errors are retried; still failing after the retries fails the request.
        FaultCase{"rate_limited_then_answered", "save", Call::extraction,
                  {rate_limited({"retry-after-ms", "50"}), std::nullopt}, 200, 1, 2},
        FaultCase{"rate_limited_retry_after_seconds", "save", Call::extraction,
                  {rate_limited({"Retry-After", "1"}), std::nullopt}, 200, 1, 2},
        FaultCase{"rate_limited_throughout", "save", Call::extraction, {rate_limited({"retry-after-ms", "50"})}, 500, 0,
                  3},
        FaultCase{"server_error_once", "save", Call::extraction, {FakeLlmServer::error_answer(502), std::nullopt}, 200,
                  1, 2},
        FaultCase{"server_error_throughout", "save", Call::extraction, {SERVER_ERROR}, 500, 0, 3},
        FaultCase{"key_refused", "save", Call::extraction, {FakeLlmServer::error_answer(401, "invalid_request_error")},
                  500, 0, 1},
        FaultCase{"embedding_rate_limited_then_answered", "save", Call::embeddings,
                  {rate_limited({"retry-after-ms", "50"}), std::nullopt}, 200, 1, 2},
        FaultCase{"embedding_server_error_throughout", "save", Call::embeddings, {SERVER_ERROR}, 500, 0, 3},
        // Answers that cannot be read at all.
        FaultCase{"dropped_throughout", "save", Call::extraction, {dropped()}, 500, 0, -1},
        FaultCase{"body_not_json", "save", Call::extraction, {with_body(200, "<html>upstream error</html>")}, 500, 0, 1},
        FaultCase{"body_truncated", "save", Call::extraction,
                  {with_body(200, R"({"id":"x","choices":[{"message":{"content":"{\"emo)")}, 500, 0, 1},
        FaultCase{"no_choices", "save", Call::extraction, {with_body(200, R"({"id":"x","object":"chat.completion"})")},
                  500, 0, 1},
        FaultCase{"empty_choices", "save", Call::extraction, {with_body(200, R"({"id":"x","choices":[]})")}, 500, 0, 1},
        // An answer whose content is not the record: the empty mapping, and the line stored with defaults.
        FaultCase{"content_null", "save", Call::extraction, {FakeLlmServer::chat_answer(std::nullopt)}, 200, 1, 1, true},
        FaultCase{"content_not_json", "save", Call::extraction, {FakeLlmServer::chat_answer("I would rather not say.")},
                  200, 1, 1, true},
        FaultCase{"content_wrong_kind", "save", Call::extraction,
                  {FakeLlmServer::chat_answer(R"({"emotion":"sad","importance":"high","type":"t","tags":"x"})")}, 200, 1,
                  1, true},
        FaultCase{"choice_without_message", "save", Call::extraction, {with_body(200, R"({"choices":[{"index":0}]})")},
                  200, 1, 1, true},
        FaultCase{"choice_not_an_object", "save", Call::extraction, {with_body(200, R"({"choices":["{}"]})")}, 200, 1,
                  1, true},
        // Embeddings that do not fit the store.
        FaultCase{"embedding_other_dimension", "save", Call::embeddings, {embedding_of(32)}, 500, 0, 1},
        FaultCase{"search_other_dimension", "prompt", Call::embeddings, {embedding_of(32)}, 500, 0, 1},
        FaultCase{"embedding_without_data", "save", Call::embeddings, {with_body(200, R"({"object":"list"})")}, 500, 0,
                  1},
        FaultCase{"embedding_empty", "save", Call::embeddings, {with_body(200, R"({"data":[{"embedding":[]}]})")}, 500,
                  0, 1},
        FaultCase{"embedding_not_numbers", "save", Call::embeddings,
                  {with_body(200, R"({"data":[{"embedding":["a","b"]}]})")}, 500, 0, 1},
        // A failed analysis of the context stores nothing.
        FaultCase{"insights_refused", "prompt", Call::insights,
                  {FakeLlmServer::error_answer(400, "invalid_request_error")}, 500, 0, 1},
        FaultCase{"insights_dropped", "chat/openai", Call::insights, {dropped()}, 500, 0, -1},
        // Reply failures come after the player's line was stored: it stays, nothing else is written.
        FaultCase{"openai_reply_no_choices", "chat/openai", Call::openai_reply, {with_body(200, R"({"id":"x"})")}, 500,
                  1, 1},
        FaultCase{"openai_reply_content_null", "chat/openai", Call::openai_reply,
                  {FakeLlmServer::chat_answer(std::nullopt)}, 500, 1, 1},
        // A reply's first choice must be an object; without a message object its own "content" is the reply.
        FaultCase{"openai_reply_choice_not_an_object", "chat/openai", Call::openai_reply,
                  {with_body(200, R"({"choices":["Aye."]})")}, 500, 1, 1},
        FaultCase{"openai_reply_choice_without_message", "chat/openai", Call::openai_reply,
                  {with_body(200, R"({"choices":[{"index":0}]})")}, 500, 1, 1},
        FaultCase{"openai_reply_content_on_the_choice", "chat/openai", Call::openai_reply,
                  {with_body(200, R"({"choices":[{"index":0,"content":"Aye."}]})")}, 200, 2, 1},
        FaultCase{"openai_reply_server_error", "chat/openai", Call::openai_reply, {SERVER_ERROR}, 500, 1, 3},
        FaultCase{"ollama_without_response", "chat/llama", Call::ollama,
                  {with_body(200, R"({"model":"llama3","done":true})")}, 500, 1, 1},
        FaultCase{"ollama_model_missing", "chat/mistral", Call::ollama,
                  {with_body(404, R"({"error":"model \"dolphin-mixtral\" not found, try pulling it first"})")}, 500, 1,
                  1},
        FaultCase{"ollama_not_json", "chat/llama", Call::ollama, {with_body(200, "llama3 is thinking")}, 500, 1, 1},
        FaultCase{"ollama_dropped", "chat/llama", Call::ollama, {dropped()}, 500, 1, -1},
        FaultCase{"reply_analysis_refused", "chat/openai", Call::reply_analysis,
                  {FakeLlmServer::error_answer(400, "invalid_request_error")}, 500, 1, 1},
        FaultCase{"reply_analysis_unparseable", "chat/openai", Call::reply_analysis,
                  {FakeLlmServer::chat_answer("no")}, 200, 2, 1}),
    [](const auto& info) { return std::string(info.param.name); });

class SlowModels : public ServiceFixture {};

// A model that takes long to answer holds only its own request: others are answered meanwhile,
// and the slow one still succeeds once its answer comes.
TEST_F(SlowModels, OtherRequestsAreServedWhileOneWaits) {
  struct Row {
    const char* name;
    Call call;
    std::string target;
    Json body;
    std::size_t stored;
  };
  const std::vector<Row> rows = {
      {"slow_extraction", Call::extraction, "/save/slow/one", save_body("slowly now"), 1},
      {"slow_ollama_reply", Call::ollama, "/chat/slow/two", chat_body("slowly now", true, "llama"), 2},
      {"slow_openai_reply", Call::openai_reply, "/chat/slow/three", chat_body("slowly now", true, "openai"), 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto gate = std::make_shared<Gate>();
    auto held = std::make_shared<std::atomic<int>>(0);
    auto handler = [gate, held, call = row.call](const RecordedRequest& request) -> std::optional<FakeReply> {
      if (request.body.find("slowly now") == std::string::npos || !aimed_at(call, request)) return std::nullopt;
      if (call == Call::extraction && request.body.find("Message: slowly now") == std::string::npos) return std::nullopt;
      ++*held;
      gate->wait(std::chrono::seconds(30));  // bounded, so that a stalled service cannot hang the test
      return std::nullopt;
    };
    if (row.call == Call::ollama)
      fake_->on_ollama(handler);
    else
      fake_->on_chat(handler);

    auto slow = std::async(std::launch::async, [&] { return post(row.target, row.body); });
    for (int i = 0; i < 2000 && held->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(held->load(), 1) << "the slow call never reached the model";

    // Requests of other pairs while the slow call is held; the bound only keeps a stalled
    // service from hanging the test.
    auto others = std::async(std::launch::async, [&] {
      std::vector<int> statuses;
      for (int i = 0; i < 3; ++i) statuses.push_back(post("/save/quick/" + std::to_string(i), save_body("a quick line")).status);
      statuses.push_back(post("/prompt/quick/0", prompt_body("a quick line", false)).status);
      return statuses;
    });
    const bool served = others.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    EXPECT_TRUE(served) << "other requests were not answered while one model call was slow";
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the slow call was not held";
    gate->open();
    EXPECT_EQ(others.get(), (std::vector<int>{200, 200, 200, 200}));
    TestReply reply = slow.get();
    EXPECT_EQ(reply.status, 200) << reply.body;
    const std::string key = row.target.substr(6, row.target.find('/', 6) - 6) + "_" +
                            row.target.substr(row.target.rfind('/') + 1);
    EXPECT_EQ(stored(key), row.stored);
    fake_->on_chat(nullptr);
    fake_->on_ollama(nullptr);
  }
}

// The service with the model addresses of the test's choice, otherwise as ServiceFixture.
class ServiceWithAddresses : public ServiceFixture {
 protected:
  virtual std::string openai_url() { return fake_->openai_base_url(); }
  virtual std::string ollama_url() { return fake_->ollama_host(); }

  void SetUp() override {
    original_dir_ = std::filesystem::current_path();
    work_dir_ = std::filesystem::temp_directory_path() / ("npc-recall-faults-" + std::to_string(::getpid()));
    std::filesystem::remove_all(work_dir_);
    std::filesystem::create_directories(work_dir_);
    std::filesystem::current_path(work_dir_);
    fake_ = std::make_unique<FakeLlmServer>();
    ::setenv("OPENAI_BASE_URL", openai_url().c_str(), 1);
    ::setenv("OLLAMA_HOST", ollama_url().c_str(), 1);
    setup_dialogue_service(api_key());
    server_ = std::make_unique<http::Server>(
        ioc_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), NPCChatRouter::router);
    port_ = server_->local_endpoint().port();
    server_->start();
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // A loopback port where connections are refused, and stay refused.
  static std::string closed_address() { return "http://127.0.0.1:" + std::to_string(refused_port()); }
};

class OpenAIUnreachable : public ServiceWithAddresses {
  std::string openai_url() override { return closed_address() + "/v1"; }
};

TEST_F(OpenAIUnreachable, EveryRouteFailsAndStoresNothing) {
  for (const auto& [target, body] : std::vector<std::pair<std::string, Json>>{
           {"/save/far/away", save_body()},
           {"/prompt/far/away", prompt_body()},
           {"/chat/far/away", chat_body("hello?", true, "llama")},
       }) {
    SCOPED_TRACE(target);
    ::testing::internal::CaptureStdout();
    TestReply reply = post(target, body);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply.status, 500) << reply.body;
  }
  EXPECT_EQ(stored("far_away"), 0u);
  EXPECT_TRUE(fake_->requests().empty()) << "the Ollama reply comes only after the context";
}

class OllamaUnreachable : public ServiceWithAddresses {
  std::string ollama_url() override { return closed_address(); }
};

TEST_F(OllamaUnreachable, ChatFailsAfterStoringOnlyThePlayersLine) {
  for (const char* source : {"mistral", "llama"}) {
    SCOPED_TRACE(source);
    const std::size_t before = stored("far_away");
    ::testing::internal::CaptureStdout();
    TestReply reply = post("/chat/far/away", chat_body("is anyone there?", true, source));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(stored("far_away"), before + 1);
    EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("NPC response: ")));
  }
  // OpenAI replies are unaffected.
  EXPECT_EQ(post("/chat/far/away", chat_body("is anyone there?", true, "openai")).status, 200);
}

}  // namespace
}  // namespace npc::testing
