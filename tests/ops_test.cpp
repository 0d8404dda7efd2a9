// The operators' side of the service as a monitor sees it: health, readiness and the access
// line of every request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "metrics/metrics.hpp"
#include "service_fixture.hpp"

namespace npc::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// `text` as a regular expression that matches it literally.
std::string escaped(const std::string& text) {
  // Compiled once, on the first call. The class lists each character with a meaning in a regular
  // expression, and $& in the replacement is the matched text, so /save/{npc_id} becomes
  // /save/\{npc_id\}. Unescaped, the braces would be read as a repeat count.
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

class OpsTest : public ServiceFixture {
 protected:
  TestReply get(const std::string& target, const std::string& method = "GET") {
    return send_request(port_, method, target, "");
  }
};

TEST_F(OpsTest, HealthAndReadinessAnswerAndReadinessFollowsTheStoreRoot) {
  EXPECT_EQ(get("/healthz").json(), (Json{{"status", "ok"}}));
  EXPECT_EQ(get("/readyz").json(), (Json{{"status", "ready"}}));
  const TestReply head = get("/healthz", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // is_empty throws when the path is missing, so this also shows that the directory exists. It
  // must come before the save below.
  EXPECT_TRUE(fs::is_empty("vector_stores")) << "the readiness probe leaves nothing behind";

  // A store root that can take no file: the process still serves, but is not ready.
  fs::remove_all("vector_stores");
  // The temporary stream closes at the end of this statement, so the plain file is in place before
  // the next request. The directory had to go first, since a directory cannot be opened for
  // writing.
  std::ofstream("vector_stores") << "not a directory";
  EXPECT_EQ(get("/healthz").status, 200);
  const TestReply not_ready = get("/readyz");
  EXPECT_EQ(not_ready.status, 503);
  EXPECT_EQ(not_ready.json()["status"], "not ready");
  EXPECT_THAT(not_ready.json()["reason"].get<std::string>(), HasSubstr("cannot write in the store root ./vector_stores"));
  EXPECT_EQ(post("/save/p/n", save_body()).status, 500);

  // The plain file has to be removed first, because create_directories fails on a path held by
  // something else. The 200 that follows shows readiness is judged anew, with no restart.
  fs::remove("vector_stores");
  fs::create_directories("vector_stores");
  EXPECT_EQ(get("/readyz").status, 200);
}

TEST_F(OpsTest, EveryRequestLogsOneAccessLineWithRouteStatusDurationAndPair) {
  struct Case {
    std::string method;
    std::string target;
    std::string line;  // the access line, duration as <ms>
  };
  // The save comes first so that the memories request reads a pair that exists. The routes show
  // placeholders, not the ids asked for, and a target that matches no route is logged as a dash.
  for (const Case& c : {
           Case{"POST", "/save/ann/mara", "POST /save/{player_id}/{npc_id} 200 <ms> pair key \"ann_mara\""},
           Case{"GET", "/api/pairs/ann/mara/memories", "GET /api/pairs/{player_id}/{npc_id}/memories 200 <ms> pair key \"ann_mara\""},
           Case{"GET", "/healthz", "GET /healthz 200 <ms>"},
           Case{"GET", "/no/such/route", "GET - 404 <ms>"},
       }) {
    SCOPED_TRACE(c.target);
    ::testing::internal::CaptureStderr();
    const int status = c.method == "POST" ? post(c.target, save_body()).status : get(c.target).status;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_LT(status, 500);
    // The line's text around the duration, matched literally.
    const std::size_t at = c.line.find("<ms>");
    // For "GET /healthz 200 <ms>" the marker is at 17, and at + 4 steps over its four characters,
    // leaving an empty tail. The closing $ then rejects a line that goes on to name a pair key.
    // Nothing anchors the start, so a log prefix is allowed.
    const std::regex line(escaped(c.line.substr(0, at)) + "[0-9]+\\.[0-9] ms" + escaped(c.line.substr(at + 4)) + "$");
    bool found = false;
    std::istringstream lines(err);
    // Standard error may hold other log lines, so one match among them is enough.
    for (std::string text; std::getline(lines, text);) found = found || std::regex_search(text, line);
    EXPECT_TRUE(found) << err;
  }
}

TEST_F(OpsTest, MetricsCountTheRequestsAndReadTheOpenPairs) {
  ASSERT_EQ(post("/save/ann/mara", save_body()).status, 200);
  ASSERT_EQ(post("/save/ann/mara", save_body("The well is dry.")).status, 200);
  // The empty object makes this save fail, which gives the route a second status. The duration
  // series has no status label, so it counts 2 + 1 = 3, while the open pairs stay at 1.
  ASSERT_EQ(post("/save/bob/mara", Json::object()).status, 500);
  TestReply reply = get("/metrics");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  // The newline ends each expected value: without it, a count of 1 would also match 10 or 12.
  for (const char* line : {
           "npc_recall_requests_total{route=\"/save/{player_id}/{npc_id}\",status=\"200\"} 2\n",
           "npc_recall_requests_total{route=\"/save/{player_id}/{npc_id}\",status=\"500\"} 1\n",
           "npc_recall_request_duration_seconds_count{route=\"/save/{player_id}/{npc_id}\"} 3\n",
           "npc_recall_open_pairs 1\n",
           "npc_recall_open_pair_memories 2\n",
           "npc_recall_store_cache_misses_total 1\n",
           "npc_recall_store_cache_hits_total 1\n",
           "npc_recall_store_cache_evictions_total 0\n",
       }) {
    EXPECT_NE(reply.body.find(line), std::string::npos) << line << reply.body;
  }
  // Two memories of the stand-in's 64 floats each, and their texts.
  std::smatch bytes;
  // The leading newline ties the match to the start of a sample line, and the class admits
  // exponents such as 1.2e+03. The match points into reply.body, which must stay alive while it is
  // read.
  ASSERT_TRUE(std::regex_search(reply.body, bytes, std::regex("\nnpc_recall_open_pair_bytes ([0-9.e+]+)\n")));
  // The vectors alone take 2 * 64 * 4 = 512 bytes; the texts come on top, so this is a lower
  // bound.
  EXPECT_GE(std::stod(bytes[1]), 2 * 64 * 4.0);
}

TEST_F(OpsTest, MetricsCountModelCallsByKindWithTheirRetriesFailuresAndTokens) {
  const metrics::Registry& registry = metrics::registry();
  ASSERT_EQ(post("/save/ann/mara", save_body("I found a rusty key.")).status, 200);
  // The fake counts 10 prompt tokens per chat completion and a word per embedded word.
  EXPECT_EQ(registry.value(metrics::MODEL_CALLS, {{"kind", "extraction"}, {"model", "gpt-4-turbo"}, {"outcome", "ok"}}), 1);
  EXPECT_EQ(registry.value(metrics::MODEL_CALLS,
                           {{"kind", "embedding"}, {"model", "text-embedding-3-small"}, {"outcome", "ok"}}),
            1);
  EXPECT_EQ(registry.value(metrics::MODEL_TOKENS, {{"model", "gpt-4-turbo"}, {"type", "prompt"}}), 10);
  EXPECT_GT(registry.value(metrics::MODEL_TOKENS, {{"model", "gpt-4-turbo"}, {"type", "completion"}}), 0);
  EXPECT_EQ(registry.value(metrics::MODEL_TOKENS, {{"model", "text-embedding-3-small"}, {"type", "prompt"}}), 5);

  // A chat turn's reply is a call of its own kind; a failing model is retried, then failed.
  fake_->on_chat([](const RecordedRequest& request) -> std::optional<FakeReply> {
    // The closing quote makes the name match only at its end, so a longer name that begins the
    // same way is not caught, and neither is gpt-4-turbo.
    if (request.body.find("gpt-4o\"") == std::string::npos) return std::nullopt;
    return FakeReply{.status = 503, .body = R"({"error": {"type": "overloaded"}})"};
  });
  Json chat = prompt_body("Where is the old mill?", false);
  chat["responder"] = "Mara";
  ASSERT_EQ(post("/chat/ann/mara", chat).status, 500);
  EXPECT_EQ(registry.value(metrics::MODEL_CALLS, {{"kind", "reply"}, {"model", "gpt-4o"}, {"outcome", "failed"}}), 1);
  // Two retries after the first attempt make three attempts, yet they count as one failed call
  // and, below, as one duration.
  EXPECT_EQ(registry.value(metrics::MODEL_RETRIES, {{"kind", "reply"}, {"model", "gpt-4o"}}), 2);
  EXPECT_NE(get("/metrics").body.find("npc_recall_model_call_duration_seconds_count{kind=\"reply\",model=\"gpt-4o\"} 1\n"),
            std::string::npos);
}

}  // namespace
}  // namespace npc::testing
