#include "clients/models/ollama_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "clients/http/shown_url.hpp"
#include "fake_llm.hpp"
#include "refused_port.hpp"
#include "scoped_env.hpp"
#include "threads/blocking_wait.hpp"

namespace npc {
namespace {

using ::testing::HasSubstr;
using testing::FakeLlmServer;
using testing::FakeReply;
using testing::RecordedRequest;
using testing::ScopedEnv;

// The two ways to call generate, blocking and asynchronous: the tests that loop over them
// expect the same of both.
struct GeneratePath {
  const char* name;
  std::function<std::string(const OllamaClient&, const std::string&, const std::string&, double)> call;
};
const GeneratePath GENERATE_PATHS[] = {
    {"blocking", [](const OllamaClient& client, const std::string& model, const std::string& prompt,
                    double temperature) { return client.generate(model, prompt, temperature); }},
    {"async", [](const OllamaClient& client, const std::string& model, const std::string& prompt,
                 double temperature) { return blocking_wait(client.async_generate(model, prompt, temperature)); }},
};

TEST(OllamaClientTest, SendsTheExactBodyAndReturnsTheResponseUnchanged) {
  for (const GeneratePath& path : GENERATE_PATHS) {
    SCOPED_TRACE(path.name);
    FakeLlmServer server;
    server.on_ollama([](const RecordedRequest&) {
      return FakeReply{.body = R"({"model":"llama3","response":"\n\n  Well met, traveller.  \n","done":true})"};
    });
    const OllamaClient client(server.ollama_host());

    const std::string reply = path.call(client, "llama3", "System: Be terse.\n\nUser: Hello — “friend”", 0.7);

    EXPECT_EQ(reply, "\n\n  Well met, traveller.  \n");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/generate");
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(requests[0].body,
              R"({"model":"llama3","prompt":"System: Be terse.\n\nUser: Hello — “friend”","stream":false,)"
              R"("options":{"temperature":0.7}})");
  }
}

TEST(OllamaClientTest, DefaultFakeAnswerIsAccepted) {
  FakeLlmServer server;
  const OllamaClient client(server.ollama_host());
  EXPECT_EQ(client.generate("dolphin-mixtral", "User: where is the smith?", 0.7), "(stand-in reply) User: where is the smith?");
}

struct FailureCase {
  const char* name;
  FakeReply reply;
  const char* expected_part;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class OllamaFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(OllamaFailureTest, FailsWithoutRetry) {
  const FailureCase& c = GetParam();
  for (const GeneratePath& path : GENERATE_PATHS) {
    SCOPED_TRACE(path.name);
    FakeLlmServer server;
    server.on_ollama([&](const RecordedRequest&) { return c.reply; });
    const OllamaClient client(server.ollama_host());
    try {
      path.call(client, "llama3", "hi", 0.7);
      ADD_FAILURE() << "expected OllamaError";
    } catch (const OllamaError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.expected_part));
    }
    EXPECT_GE(server.requests().size(), 1u);
    if (!c.reply.close_without_answer) {
      EXPECT_EQ(server.requests().size(), 1u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, OllamaFailureTest,
    ::testing::Values(
        FailureCase{"ServerError", FakeReply{.status = 500, .body = R"({"error":"out of memory"})"},
                    "HTTP status 500: out of memory"},
        FailureCase{"ModelMissing",
                    FakeReply{.status = 404, .body = R"({"error":"model 'llama3' not found, try pulling it first"})"},
                    "not found"},
        FailureCase{"ErrorMemberWithOkStatus", FakeReply{.status = 200, .body = R"({"error":"boom","response":"x"})"},
                    "boom"},
        FailureCase{"NotJson", FakeReply{.status = 200, .body = "hello"}, "not JSON"},
        FailureCase{"NoResponse", FakeReply{.status = 200, .body = R"({"done":true})"}, "response"},
        FailureCase{"ResponseNotText", FakeReply{.status = 200, .body = R"({"response":42})"}, "response"},
        FailureCase{"DroppedConnection", FakeReply{.close_without_answer = true}, "/api/generate"}),
    [](const auto& info) { return std::string(info.param.name); });

// The failure names the host, but a password in its user part never reaches the message, which
// the log and the inspector's turn traces show.
TEST(OllamaClientTest, RefusedConnectionFailsWithoutShowingThePassword) {
  const unsigned short port = testing::refused_port();
  const OllamaClient client("http://gpu:s3cret@127.0.0.1:" + std::to_string(port));
  for (const GeneratePath& path : GENERATE_PATHS) {
    SCOPED_TRACE(path.name);
    try {
      path.call(client, "llama3", "hi", 0.7);
      ADD_FAILURE() << "expected OllamaError";
    } catch (const OllamaError& e) {
      EXPECT_THAT(e.what(),
                  HasSubstr("Ollama request POST http://gpu:***@127.0.0.1:" + std::to_string(port) + "/api/generate failed"));
      EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("s3cret")));
    }
  }
}

TEST(ShownUrlTest, HidesOnlyThePassword) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://gpu:pw@box:11434", "http://gpu:***@box:11434"},
      {"https://team:p%40ss@proxy.example/v1?x=@", "https://team:***@proxy.example/v1?x=@"},
      {"http://user@box:11434", "http://user@box:11434"},          // no password
      {"http://box:11434/a@b", "http://box:11434/a@b"},            // '@' past the authority
      {"http://[::1]:11434", "http://[::1]:11434"},
      {"http://:pw@box", "http://:***@box"},
      {"box:11434", "box:11434"},                                  // not a URL with an authority
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(url_without_password(c.url), c.shown) << c.url;
}

TEST(OllamaClientTest, TextThatIsNotUtf8IsNotSent) {
  FakeLlmServer server;
  const OllamaClient client(server.ollama_host());
  for (const GeneratePath& path : GENERATE_PATHS) {
    SCOPED_TRACE(path.name);
    EXPECT_THROW(path.call(client, "llama3", "caf\xe9", 0.7), OllamaError);
  }
  EXPECT_TRUE(server.requests().empty());
}

struct HostCase {
  const char* value;  // nullptr: unset
  const char* expected;
};
void PrintTo(const HostCase& c, std::ostream* os) { *os << (c.value ? c.value : "(unset)"); }

class OllamaHostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(OllamaHostTest, ReadsTheEnvironmentAsOllamaDoes) {
  ScopedEnv env("OLLAMA_HOST", GetParam().value);
  EXPECT_EQ(ollama_host_from_env(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, OllamaHostTest,
                         ::testing::Values(HostCase{nullptr, "http://127.0.0.1:11434"},
                                           HostCase{"", "http://127.0.0.1:11434"},
                                           HostCase{"127.0.0.1:8080", "http://127.0.0.1:8080"},
                                           HostCase{"gpu-box", "http://gpu-box:11434"},
                                           HostCase{":9000", "http://127.0.0.1:9000"},
                                           HostCase{" \"http://gpu-box:11434/\" ", "http://gpu-box:11434"},
                                           HostCase{"https://ollama.example.com", "https://ollama.example.com"},
                                           HostCase{"[::1]:11500", "http://[::1]:11500"},
                                           HostCase{"http://10.0.0.2:11434/proxy/", "http://10.0.0.2:11434/proxy"}));

TEST(OllamaClientTest, HostWithoutSchemeFromEnvironmentWorks) {
  FakeLlmServer server;
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  ScopedEnv env("OLLAMA_HOST", host.c_str());
  const OllamaClient client;  // default host argument
  EXPECT_EQ(client.host(), "http://" + host);
  EXPECT_NO_THROW(client.generate("llama3", "hi", 0.7));
  EXPECT_EQ(server.requests_to("/api/generate").size(), 1u);
}

}  // namespace
}  // namespace npc
