// The API key stays a secret: it appears in no answer, console line, log line or store file,
// even when OpenAI echoes it back in an error, and it is sent only to OpenAI. Every outbound
// request goes to the configured addresses.
#include <fstream>
#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service_fixture.hpp"

namespace npc::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string KEY = ServiceFixture::api_key();
// OpenAI shows the start and the end of a refused key; the rest must never come out.
const std::string KEY_MIDDLE = KEY.substr(3, KEY.size() - 7);

std::string everything_in(const std::filesystem::path& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    all += content.str();
  }
  return all;
}

FakeReply echoing(int status, const Json& error) {
  return FakeReply{.status = status, .body = Json{{"error", error}}.dump()};
}

const std::string REFUSED = "Incorrect API key provided: " + KEY + ". You can find your API key at the dashboard.";

enum class Endpoint { extraction, embeddings, openai_reply };

struct EchoCase {
  const char* name;
  Endpoint endpoint;
  FakeReply reply;
};

class KeyEchoes : public ServiceFixture, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(KeyEchoes, NeverLeaveTheService) {
  const EchoCase& c = GetParam();
  const FakeReply reply = c.reply;
  auto handler = [reply, endpoint = c.endpoint](const RecordedRequest& request) -> std::optional<FakeReply> {
    const bool json_mode = request.body.find("response_format") != std::string::npos;
    if (endpoint == Endpoint::extraction && !json_mode) return std::nullopt;
    if (endpoint == Endpoint::openai_reply && json_mode) return std::nullopt;
    return reply;
  };
  // A memory first, written before the fault, so the store files exist and are searched.
  ASSERT_EQ(post("/save/key/keeper", save_body("the vault code is written on the wall")).status, 200);
  if (c.endpoint == Endpoint::embeddings)
    fake_->on_embeddings(handler);
  else
    fake_->on_chat(handler);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  TestReply answer = c.endpoint == Endpoint::openai_reply ? post("/chat/key/keeper", chat_body("what is the code?"))
                                                          : post("/save/key/keeper", save_body("what is the code?"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(answer.status, 500);
  EXPECT_THAT(err, HasSubstr("failed")) << "the failure should be logged";
  std::printf("[ logged ] %s", err.substr(err.rfind("[error]")).c_str());
  std::string headers;
  for (const auto& [name, value] : answer.headers) headers += name + ": " + value + "\n";
  for (const std::string& secret : {KEY, KEY_MIDDLE}) {
    EXPECT_THAT(answer.body + headers, Not(HasSubstr(secret)));
    EXPECT_THAT(out, Not(HasSubstr(secret)));
    EXPECT_THAT(err, Not(HasSubstr(secret)));
    EXPECT_THAT(everything_in(work_dir_), Not(HasSubstr(secret)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Echoes, KeyEchoes,
    ::testing::Values(
        EchoCase{"extraction_refuses_the_key", Endpoint::extraction,
                 echoing(401, {{"message", REFUSED}, {"type", "invalid_request_error"}, {"code", "invalid_api_key"}})},
        EchoCase{"embeddings_refuse_the_key", Endpoint::embeddings,
                 echoing(401, {{"message", REFUSED}, {"type", "invalid_request_error"}, {"code", "invalid_api_key"}})},
        EchoCase{"reply_model_refuses_the_key", Endpoint::openai_reply,
                 echoing(401, {{"message", REFUSED}, {"type", "invalid_request_error"}, {"code", "invalid_api_key"}})},
        // The key is shaped like the identifiers that error messages keep.
        EchoCase{"key_as_the_error_code", Endpoint::extraction,
                 echoing(403, {{"message", "no"}, {"type", "invalid_request_error"}, {"code", KEY}})},
        EchoCase{"key_as_the_error_type", Endpoint::embeddings, echoing(400, {{"message", "no"}, {"type", KEY}})},
        EchoCase{"key_in_a_rate_limit_after_retries", Endpoint::extraction,
                 FakeReply{.status = 429,
                           .body = Json{{"error", {{"message", "Rate limit reached for key " + KEY}, {"code", KEY}}}}.dump(),
                           .headers = {{"retry-after-ms", "20"}}}},
        EchoCase{"key_in_a_body_that_is_not_json", Endpoint::extraction,
                 FakeReply{.status = 200, .body = "<html>proxy refused " + KEY + "</html>"}},
        EchoCase{"key_in_a_server_error_page", Endpoint::openai_reply,
                 FakeReply{.status = 502, .body = "bad gateway for Bearer " + KEY}}),
    [](const auto& info) { return std::string(info.param.name); });

class Destinations : public ServiceFixture {};

// A chat turn for every source name reaches only the fake's three endpoints; only the OpenAI
// requests carry the key, and nothing listens elsewhere for a request that ignored the settings.
TEST_F(Destinations, ModelCallsGoOnlyWhereConfiguredAndOnlyOpenAIGetsTheKey) {
  // Ollama's own default address: a request that ignored OLLAMA_HOST would arrive here.
  std::unique_ptr<FakeLlmServer> trap;
  try {
    trap = std::make_unique<FakeLlmServer>(11434);
  } catch (const std::exception&) {
    std::printf("[ note ] port 11434 is taken: the trap for Ollama's default address is not set\n");
  }

  for (const char* source : {"mistral", "llama", "openai"}) {
    SCOPED_TRACE(source);
    TestReply reply = post("/chat/far/ways", chat_body(std::string("tell me about ") + source, true, source));
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  std::map<std::string, int> calls;
  for (const RecordedRequest& request : fake_->requests()) {
    const Json body = request.json();
    const std::string path = request.target;
    std::string kind = path;
    if (path == "/v1/chat/completions") kind += body.contains("response_format") ? " json" : " " + body.value("model", "");
    if (path == "/api/generate") kind += " " + body.value("model", "");
    ++calls[kind];

    EXPECT_THAT(request.target, Not(HasSubstr(KEY_MIDDLE)));
    EXPECT_THAT(request.body, Not(HasSubstr(KEY_MIDDLE)));
    if (path.starts_with("/v1/")) {
      EXPECT_EQ(request.headers.at("authorization"), "Bearer " + KEY) << kind;
    } else {
      EXPECT_EQ(request.headers.count("authorization"), 0u) << kind;
      for (const auto& [name, value] : request.headers) EXPECT_THAT(value, Not(HasSubstr(KEY_MIDDLE))) << name;
    }
  }
  // Per saved turn: one search and two adds, three analyses of the context and one of the reply.
  const std::map<std::string, int> expected = {
      {"/v1/embeddings", 9},
      {"/v1/chat/completions json", 12},
      {"/v1/chat/completions gpt-4o", 1},
      {"/api/generate dolphin-mixtral", 1},
      {"/api/generate llama3", 1},
  };
  EXPECT_EQ(calls, expected);
  if (trap) {
    EXPECT_TRUE(trap->requests().empty());
  }
}

}  // namespace
}  // namespace npc::testing
