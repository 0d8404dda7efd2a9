// Turn traces: what a prompt or chat turn leaves in its trace as the fake models answer it, the
// keeper's bounds and eviction, and the routes that read the traces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "dialogue_helpers.hpp"
#include "service_fixture.hpp"
#include "traces/trace_keeper.hpp"
#include "traces/turn_recorder.hpp"

namespace npc::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

const std::string LINE = "Where is the old mill?";
const std::string REPLY = "Down the lane, past the well.";

class TurnTraces : public ServiceFixture {
 protected:
  TestReply get(const std::string& target) { return send_request(port_, "GET", target, "", {}); }

  // The newest kept turn of p/n, whole.
  Json newest_turn() {
    const TestReply list = get("/api/pairs/p/n/turns?limit=1");
    EXPECT_EQ(list.status, 200) << list.body;
    const Json turns = list.json()["turns"];
    if (turns.empty()) return Json();
    const TestReply turn = get("/api/pairs/p/n/turns/" + turns[0]["turn_id"].get<std::string>());
    EXPECT_EQ(turn.status, 200) << turn.body;
    return turn.json();
  }
};

std::vector<std::string> names_of(const Json& items, const char* member) {
  std::vector<std::string> names;
  for (const Json& item : items) names.push_back(item[member]);
  return names;
}

// The fake's answers for one case: `reply_status` 0 answers REPLY, anything else fails the
// reply with that status; the insights analysis answers `insights`.
void script(FakeLlmServer& fake, const std::string& insights, int reply_status) {
  fake.on_chat([=](const RecordedRequest& request) -> std::optional<FakeReply> {
    const std::string kind = analysis_of(request);
    if (kind == "insights") return FakeLlmServer::chat_answer(insights);
    if (kind.empty()) {
      if (reply_status != 0) return FakeLlmServer::error_answer(reply_status, "invalid_request_error");
      return FakeLlmServer::chat_answer(REPLY);
    }
    return std::nullopt;
  });
}

TEST_F(TurnTraces, EachTurnIsTracedAsTheModelsAnswerIt) {
  const std::string good_insights = R"({"summary": "The player asked about the mill.", "facts": ["The mill burned down."], "interpretations": ["Brom misses it."]})";
  struct Case {
    std::string name;
    std::string route;
    bool save;
    std::string insights;  // the insights analysis's answer
    int reply_status;      // 0: the reply is REPLY
    unsigned status;
    std::vector<std::string> steps;  // in the order they started, the analyses in any order
    std::string failed_step;
    std::vector<std::string> stored;  // the stored lines
    bool insights_parsed;
  };
  const std::vector<std::string> context_steps{"search", "memory_insights", "speech_style"};
  const std::vector<Case> cases = {
      {"success", "chat", true, good_insights, 0, 200,
       {"reply_model", "search", "memory_insights", "speech_style", "line_metadata", "save_line", "reply",
        "reply_metadata", "save_reply"},
       "", {LINE, REPLY}, true},
      {"unparsed analysis", "chat", true, "the mill? no idea", 0, 200,
       {"reply_model", "search", "memory_insights", "speech_style", "line_metadata", "save_line", "reply",
        "reply_metadata", "save_reply"},
       "", {LINE, REPLY}, false},
      {"failed reply", "chat", true, good_insights, 400, 500,
       {"reply_model", "search", "memory_insights", "speech_style", "line_metadata", "save_line", "reply"},
       "reply", {LINE}, true},
      {"save off", "chat", false, good_insights, 0, 200,
       {"reply_model", "search", "memory_insights", "speech_style", "reply"}, "", {}, true},
      {"prompt", "prompt", true, good_insights, 0, 200,
       {"search", "memory_insights", "speech_style", "line_metadata", "save_line"}, "", {LINE}, true},
  };
  // One memory to recall, so that every turn has a memory text.
  add("p_n", MemoryDoc{"The mill burned down last winter.", Json{{"speaker", "npc"}, {"timestamp", "2025-01-01T00:00:00.000001"}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(*fake_, c.insights, c.reply_status);
    const Json body = c.route == "chat" ? chat_body(LINE, c.save, "openai") : prompt_body(LINE, c.save);
    const TestReply reply = post("/" + c.route + "/p/n", body);
    ASSERT_EQ(reply.status, c.status) << reply.body;

    const Json turn = newest_turn();
    ASSERT_TRUE(turn.is_object());
    EXPECT_EQ(turn["route"], c.route);
    EXPECT_EQ(turn["request"]["message"], LINE);
    EXPECT_EQ(turn["request"]["save"], c.save);
    EXPECT_EQ(turn["outcome"]["ok"], c.failed_step.empty());
    EXPECT_EQ(turn["outcome"]["failed_step"], c.failed_step.empty() ? Json(nullptr) : Json(c.failed_step));
    if (!c.failed_step.empty()) {
      EXPECT_THAT(turn["outcome"]["error"].get<std::string>(), HasSubstr("400"));
    }

    // The analyses start together and finish in any order; everything else is in sequence.
    const std::vector<std::string> steps = names_of(turn["steps"], "name");
    EXPECT_THAT(steps, UnorderedElementsAreArray(c.steps));
    for (const Json& step : turn["steps"]) {
      EXPECT_EQ(step["ok"], step["name"] != c.failed_step) << step.dump();
      EXPECT_GE(step["duration_ms"].get<double>(), 0.0);
    }

    // The recalled memory, with its similarity, and the memory text the analyses read.
    ASSERT_GE(turn["recalled"].size(), 1u);
    EXPECT_GT(turn["recalled"][0]["similarity"].get<double>(), 0.0);
    EXPECT_THAT(turn["memory_text"].get<std::string>(), HasSubstr("Memory: "));

    // The insights analysis as parsed, or its raw answer and the parser's reason.
    Json insights;
    for (const Json& analysis : turn["analyses"])
      if (analysis["step"] == "memory_insights") insights = analysis;
    ASSERT_TRUE(insights.is_object()) << turn["analyses"].dump();
    if (c.insights_parsed) {
      EXPECT_EQ(insights["parsed"]["summary"], "The player asked about the mill.");
      EXPECT_TRUE(insights["raw_answer"].is_null());
    } else {
      EXPECT_TRUE(insights["parsed"].is_null());
      EXPECT_EQ(insights["raw_answer"], c.insights);
      EXPECT_FALSE(insights["parse_error"].get<std::string>().empty());
    }
    EXPECT_EQ(names_of(turn["analyses"], "step").size(), (c.save ? 3u : 2u) + (c.stored.size() == 2 ? 1u : 0u));

    // The prompt as sent: the system message, then the user message with the line.
    ASSERT_EQ(turn["reply_prompt"].size(), 2u);
    EXPECT_EQ(turn["reply_prompt"][0]["role"], "system");
    EXPECT_THAT(turn["reply_prompt"][1]["content"].get<std::string>(), HasSubstr(LINE));
    const bool replied = c.route == "chat" && c.failed_step.empty();
    EXPECT_EQ(turn["reply"], replied ? Json(REPLY) : Json(nullptr));
    EXPECT_EQ(names_of(turn["stored"], "page_content"), c.stored);

    // One call per request the fake saw: an embedding per search and per stored line, an
    // extraction per analysis, and the reply.
    std::vector<std::string> kinds = names_of(turn["calls"], "kind");
    std::vector<std::string> expected_kinds(1 + c.stored.size(), "embedding");
    expected_kinds.insert(expected_kinds.end(), names_of(turn["analyses"], "step").size(), "extraction");
    if (c.route == "chat") expected_kinds.push_back("reply");
    EXPECT_THAT(kinds, UnorderedElementsAreArray(expected_kinds));
    for (const Json& call : turn["calls"]) {
      EXPECT_EQ(call["ok"], !(call["kind"] == "reply" && c.reply_status != 0)) << call.dump();
      EXPECT_EQ(call["retries"], 0) << call.dump();
      EXPECT_FALSE(call["model"].get<std::string>().empty());
    }
  }
}

TEST_F(TurnTraces, RoutesPageTurnsNewestFirstAndErasureForgetsThem) {
  script(*fake_, R"({"summary": "s", "facts": ["f"], "interpretations": ["i"]})", 0);
  for (const char* line : {"one", "two", "three"}) ASSERT_EQ(post("/chat/p/n", chat_body(line, false, "openai")).status, 200);
  ASSERT_EQ(post("/chat/q/n", chat_body("other", false, "openai")).status, 200);

  const TestReply first = get("/api/pairs/p/n/turns?limit=2");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["count"], 3);
  EXPECT_THAT(names_of(first.json()["turns"], "message"), ElementsAre("three", "two"));
  const std::string cursor = first.json()["next_cursor"];
  const TestReply second = get("/api/pairs/p/n/turns?limit=2&cursor=" + cursor);
  EXPECT_THAT(names_of(second.json()["turns"], "message"), ElementsAre("one"));
  EXPECT_TRUE(second.json()["next_cursor"].is_null());
  // The same turns with the ids in the query.
  EXPECT_EQ(get("/api/pair/turns?player_id=p&npc_id=n&limit=2").body, first.body);

  struct Refusal {
    std::string target;
    unsigned status;
  };
  for (const Refusal& r : std::vector<Refusal>{{"/api/pairs/p/n/turns?limit=0", 400},
                                               {"/api/pairs/p/n/turns?cursor=x", 400},
                                               {"/api/pairs/nobody/here/turns", 404},
                                               {"/api/pairs/p/n/turns/999999", 404},
                                               {"/api/pairs/p/n/turns/abc", 404},
                                               {"/api/pair/turns?player_id=p", 400}}) {
    const TestReply reply = get(r.target);
    EXPECT_EQ(reply.status, r.status) << r.target << " " << reply.body;
    EXPECT_TRUE(reply.json()["error"].is_string()) << r.target;
  }

  ASSERT_EQ(send_request(port_, "DELETE", "/api/pairs/p/n", "", {}).status, 200);
  EXPECT_EQ(NPCChatRouter::traces().newest("p", "n", std::nullopt, 10).count, 0u);
  EXPECT_EQ(NPCChatRouter::traces().newest("q", "n", std::nullopt, 10).count, 1u);
  ASSERT_EQ(send_request(port_, "DELETE", "/api/players/q", "", {}).status, 200);
  EXPECT_EQ(NPCChatRouter::traces().size(), 0u);
}

TEST_F(TurnTraces, APairWhoseIdsAreDotSegmentsIsReachableByQuery) {
  // The dialogue client sends the ids encoded; a browser would resolve /pairs/../n itself.
  ASSERT_EQ(post("/chat/%2E%2E/n", chat_body(LINE, true, "openai")).status, 200);
  const TestReply memories = get("/api/pair/memories?player_id=..&npc_id=n");
  ASSERT_EQ(memories.status, 200) << memories.body;
  EXPECT_EQ(memories.json()["count"], 2);
  EXPECT_EQ(get("/api/pair/turns?player_id=..&npc_id=n").json()["count"], 1);
  EXPECT_EQ(get("/api/pair/search?player_id=..&npc_id=n&q=mill").status, 200);
  EXPECT_EQ(get("/pair?player_id=..&npc_id=n").status, 200);
  EXPECT_EQ(get("/pair?player_id=..&npc_id=nobody").status, 404);
}

std::shared_ptr<const TurnTrace> turn_of(std::uint64_t id, const std::string& player, const std::string& npc) {
  TurnRecorder recorder(id, "chat", player, npc, TracedRequest{});
  return recorder.finish("");
}

std::vector<std::uint64_t> ids_of(const TraceKeeper::Page& page) {
  std::vector<std::uint64_t> ids;
  for (const auto& turn : page.turns) ids.push_back(turn->id);
  return ids;
}

TEST(TraceKeeper, KeepsTheNewestTurnsPerPairAndInAll) {
  TraceKeeper keeper(TraceLimits{.per_pair = 2, .total = 3});
  for (std::uint64_t id : {1, 2, 3}) keeper.keep(turn_of(id, "a", "x"));
  EXPECT_THAT(ids_of(keeper.newest("a", "x", std::nullopt, 10)), ElementsAre(3, 2));  // per pair: 1 went

  keeper.keep(turn_of(4, "b", "x"));
  keeper.keep(turn_of(5, "b", "y"));
  // Four turns in all, past the total of 3: the oldest of all (2, of a/x) went.
  EXPECT_EQ(keeper.size(), 3u);
  EXPECT_THAT(ids_of(keeper.newest("a", "x", std::nullopt, 10)), ElementsAre(3));
  EXPECT_EQ(keeper.find("a", "x", 2), nullptr);
  ASSERT_NE(keeper.find("b", "y", 5), nullptr);
  EXPECT_EQ(keeper.find("b", "x", 5), nullptr);  // a turn is found under its own pair only

  // A turn that finishes after a later one still sorts by its id.
  keeper.keep(turn_of(7, "c", "x"));
  keeper.keep(turn_of(6, "c", "x"));
  const TraceKeeper::Page page = keeper.newest("c", "x", std::nullopt, 1);
  EXPECT_THAT(ids_of(page), ElementsAre(7));
  EXPECT_TRUE(page.more);
  EXPECT_THAT(ids_of(keeper.newest("c", "x", 7, 1)), ElementsAre(6));

  // Erasing a player takes its pairs only: "c" is not "cx".
  keeper.keep(turn_of(8, "cx", "x"));
  keeper.erase_player("c");
  EXPECT_EQ(keeper.newest("c", "x", std::nullopt, 10).count, 0u);
  EXPECT_EQ(keeper.newest("cx", "x", std::nullopt, 10).count, 1u);
  keeper.erase_pair("cx", "x");
  EXPECT_EQ(keeper.size(), 0u);
}

TEST(TraceKeeper, ZeroTurnsKeepsNothing) {
  for (TraceLimits limits : {TraceLimits{.per_pair = 0, .total = 10}, TraceLimits{.per_pair = 5, .total = 0}}) {
    TraceKeeper keeper(limits);
    EXPECT_FALSE(keeper.enabled());
    keeper.keep(turn_of(1, "a", "x"));
    EXPECT_EQ(keeper.size(), 0u);
  }
}

TEST(TurnRecorder, WritesAfterTheTurnFinishedAreDropped) {
  // An analysis left running by a failed turn still ends after the trace was kept.
  auto recorder = std::make_shared<TurnRecorder>(1, "chat", "a", "x", TracedRequest{});
  auto late = std::make_unique<TraceStep>(recorder, "speech_style");
  {
    TraceStep failing(recorder, "memory_insights");
  }  // destroyed without done(): failed
  const auto kept = recorder->finish("model down");
  late->analysis(Json{{"tone", "calm"}}, "", "");
  late->record_call(ModelCallRecord{"extraction", "m", {}, {}, 0, 1, 1, true});
  late.reset();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->failed_step, "memory_insights");
  EXPECT_EQ(kept->error, "model down");
  EXPECT_TRUE(kept->analyses.empty());
  EXPECT_TRUE(kept->calls.empty());
  EXPECT_FALSE(kept->steps[0].ok);  // speech_style was still open when the turn ended
  EXPECT_EQ(recorder->finish(""), nullptr);
}

}  // namespace
}  // namespace npc::testing
