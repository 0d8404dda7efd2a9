// Tests of erasure: DELETE /api/pairs/{player_id}/{npc_id} and DELETE /api/players/{player_id}
// against open, closed, in-use, shared-key and older stores, and the rule that decides which
// stores an erasure may remove.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "clients/store/sqlite/sqlite_db.hpp"
#include "dialogue_helpers.hpp"
#include "ops/erasure.hpp"
#include "service_fixture.hpp"

namespace npc::testing {
namespace {

namespace fs = std::filesystem;
using Verdict = ErasureJudgement::Verdict;

class Erasure : public ServiceFixture {
 protected:
  TestReply erase(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return send_request(port_, "DELETE", target, "", headers);
  }

  void save(const std::string& player, const std::string& npc, const std::string& line) {
    ASSERT_EQ(post("/save/" + player + "/" + npc, save_body(line)).status, 200) << player << "/" << npc;
  }

  // The memory keys the inspector lists.
  std::vector<std::string> listed() {
    std::vector<std::string> keys;
    const Json answer = send_request(port_, "GET", "/api/pairs").json();
    for (const Json& pair : answer["pairs"]) keys.push_back(pair["memory_key"].get<std::string>());
    return keys;
  }

  // The texts of the memories /prompt recalls for `line`.
  std::vector<std::string> recalled(const std::string& player, const std::string& npc, const std::string& line) {
    const TestReply reply = post("/prompt/" + player + "/" + npc, prompt_body(line, false));
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> texts;
    const Json answer = reply.json();
    for (const Json& doc : answer["context"]["memory_docs"]) texts.push_back(doc["page_content"].get<std::string>());
    return texts;
  }

  // A store with memories made by an earlier version of the service, which recorded no pairs:
  // a store of today's layout taken back to layout version 1. Not open in the registry.
  void make_legacy_store(const std::string& key, const std::vector<std::string>& lines) {
    fs::create_directories(pair_dir(key));
    {
      auto store = open_outside(pair_dir(key), key);
      for (const std::string& line : lines)
        store->add_embedded(MemoryDoc{line, Json{{"speaker", "player"}}}, NPCChatRouter::embedding_fn().embed(line));
    }
    SqliteDb db(pair_dir(key) / "memories.sqlite3", SQLITE_OPEN_READWRITE, 1000);
    db.exec("DROP TABLE pairs; ALTER TABLE collection DROP COLUMN pairs_complete; PRAGMA user_version = 1;");
  }
};

Json pair_json(const std::string& player, const std::string& npc) {
  return Json{{"player_id", player}, {"npc_id", npc}};
}

// Both kinds of pair: one the service has open (its requests went through the registry), and
// one only on disk (written by an earlier run). Either way the answer counts what was there,
// and nothing of it is recalled, listed or left; the next line starts a new, empty pair.
TEST_F(Erasure, AnOpenOrClosedPairIsRemovedWholeAndStartsAfreshAfterwards) {
  for (const bool open : {true, false}) {
    SCOPED_TRACE(open ? "open pair" : "closed pair");
    const std::string npc = open ? "mara" : "brom";
    const std::string key = "erin_" + npc;
    if (open) {
      save("erin", npc, "I buried the silver ring under the oak.");
      save("erin", npc, "The ring was my mother's.");
    } else {
      fs::create_directories(pair_dir(key));
      auto store = open_outside(pair_dir(key), key);
      store->record_pair(PairIds{"erin", npc});
      for (const std::string line : {"I buried the silver ring under the oak.", "The ring was my mother's."})
        store->add_embedded(MemoryDoc{line, Json{{"speaker", "player"}}}, NPCChatRouter::embedding_fn().embed(line));
    }
    // Only the open pair is asked first: asking opens the closed one.
    if (open) {
      ASSERT_EQ(recalled("erin", npc, "Where is the silver ring?").size(), 2u);
    }

    const TestReply reply = erase("/api/pairs/erin/" + npc);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json(),
              (Json{{"removed", Json::array({Json{{"memory_key", key},
                                                  {"count", 2},
                                                  {"pairs", Json::array({pair_json("erin", npc)})}}})}}));
    EXPECT_FALSE(fs::exists(pair_dir(key)));
    EXPECT_EQ(listed(), std::vector<std::string>{}) << "the erased pair is still listed";
    EXPECT_EQ(send_request(port_, "GET", "/api/pairs/erin/" + npc + "/memories").status, 404);
    EXPECT_EQ(erase("/api/pairs/erin/" + npc).status, 404) << "erased twice";

    EXPECT_EQ(recalled("erin", npc, "Where is the silver ring?"), std::vector<std::string>{});
    save("erin", npc, "Good morning.");
    EXPECT_EQ(stored(key), 1u) << "a line after the erasure went into the old store";
    ASSERT_EQ(erase("/api/pairs/erin/" + npc).status, 200);
  }
}

// A request holding the store when the erasure comes runs to its end, and what it saved is
// erased with the rest; requests that arrive meanwhile are refused with 503 having written
// nothing; once the erasure answers, the pair starts afresh.
TEST_F(Erasure, WaitsForTheRequestInFlightAndRefusesNewOnesMeanwhile) {
  save("finn", "ola", "The key is under the mat.");
  auto gate = std::make_shared<Gate>();
  auto held = std::make_shared<std::atomic<int>>(0);
  fake_->on_chat([gate, held](const RecordedRequest& request) -> std::optional<FakeReply> {
    if (!analysis_of(request).empty() || request.body.find("slowly now") == std::string::npos) return std::nullopt;
    ++*held;  // the reply of the chat turn: its line is already saved
    gate->wait(std::chrono::seconds(30));  // bounded, so that a stalled service cannot hang the test
    return std::nullopt;
  });
  auto chat = std::async(std::launch::async, [&] { return post("/chat/finn/ola", chat_body("slowly now")); });
  for (int i = 0; i < 2000 && held->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(held->load(), 1) << "the chat never reached its reply";

  auto erasure = std::async(std::launch::async, [&] { return erase("/api/pairs/finn/ola"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(erasure.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the erasure did not wait for the chat holding the store";
  const TestReply refused = post("/save/finn/ola", save_body("written during the erasure"));
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_NE(refused.json()["error"].get<std::string>().find("being erased"), std::string::npos);
  EXPECT_EQ(post("/save/finn/other", save_body("another pair")).status, 200) << "another pair was held up";

  gate->open();
  EXPECT_EQ(chat.get().status, 200);
  const TestReply reply = erasure.get();
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The first line, the chat's line and its reply.
  EXPECT_EQ(reply.json()["removed"][0]["count"], 3);
  EXPECT_FALSE(fs::exists(pair_dir("finn_ola")));
  save("finn", "ola", "After the erasure.");
  EXPECT_EQ(stored("finn_ola"), 1u);
}

// carol's erasure removes carol's pairs and never carol_x's, although every key of carol_x
// starts with "carol_" too; a pair route naming carol_x's key through carol finds nothing.
TEST_F(Erasure, APlayerErasureTakesThatPlayerOnlyNotOneWhoseIdStartsAlike) {
  save("carol", "smith", "carol's line to smith");
  save("carol", "mill", "carol's line to the miller");
  save("carol_x", "smith", "carol_x's line");

  EXPECT_EQ(erase("/api/pairs/carol/x_smith").status, 404) << "carol_x's store was taken for carol's";
  const TestReply reply = erase("/api/players/carol");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json answer = reply.json();
  EXPECT_EQ(answer["player_id"], "carol");
  std::vector<std::string> removed;
  for (const Json& store : answer["removed"]) removed.push_back(store["memory_key"].get<std::string>());
  EXPECT_EQ(removed, (std::vector<std::string>{"carol_mill", "carol_smith"}));
  EXPECT_EQ(answer["skipped"], Json::array());
  EXPECT_EQ(listed(), std::vector<std::string>{"carol_x_smith"});
  EXPECT_EQ(stored("carol_x_smith"), 1u);
  EXPECT_EQ(erase("/api/players/carol").status, 404) << "no pairs are left";
}

// Two pairs whose keys agree share one store; each is recorded in it. Erasing one of them
// would take the other's memories too: only asked for explicitly.
TEST_F(Erasure, ASharedStoreIsErasedOnlyWhenAskedWithTheSharersNamed) {
  save("carol", "x_smith", "carol's line");
  save("carol_x", "smith", "carol_x's line");
  const Json both = Json::array({pair_json("carol", "x_smith"), pair_json("carol_x", "smith")});

  const TestReply pair_refused = erase("/api/pairs/carol/x_smith");
  EXPECT_EQ(pair_refused.status, 409);
  EXPECT_NE(pair_refused.json()["error"].get<std::string>().find("carol_x/smith"), std::string::npos);
  const TestReply player = erase("/api/players/carol");
  ASSERT_EQ(player.status, 200) << player.body;
  EXPECT_EQ(player.json()["removed"], Json::array());
  EXPECT_EQ(player.json()["skipped"],
            Json::array({Json{{"memory_key", "carol_x_smith"}, {"reason", "shared"}, {"pairs", both}}}));
  EXPECT_EQ(stored("carol_x_smith"), 2u);

  const TestReply reply = erase("/api/pairs/carol/x_smith?include_shared=true");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["removed"],
            Json::array({Json{{"memory_key", "carol_x_smith"}, {"count", 2}, {"pairs", both}}}));
  EXPECT_FALSE(fs::exists(pair_dir("carol_x_smith")));
}

// Stores made before pairs were recorded: the player erasure takes those whose key can only be
// the player's, and reports the ones whose key splits several ways.
TEST_F(Erasure, OlderStoresAreTakenByTheirKeyOnlyWhenItSplitsOneWay) {
  make_legacy_store("dana_smith", {"an old line"});
  make_legacy_store("dana_x_smith", {"an old line of dana's or dana_x's"});

  const TestReply reply = erase("/api/players/dana");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["removed"],
            Json::array({Json{{"memory_key", "dana_smith"}, {"count", 1}, {"pairs", Json::array({pair_json("dana", "smith")})}}}));
  const Json splits = Json::array({pair_json("dana", "x_smith"), pair_json("dana_x", "smith")});
  EXPECT_EQ(reply.json()["skipped"],
            Json::array({Json{{"memory_key", "dana_x_smith"}, {"reason", "ambiguous"}, {"pairs", splits}}}));
  EXPECT_EQ(erase("/api/pairs/dana_x/smith").status, 409);
  EXPECT_TRUE(fs::exists(pair_dir("dana_x_smith") / "memories.sqlite3"));

  const TestReply both = erase("/api/players/dana_x?include_shared=true");
  ASSERT_EQ(both.status, 200) << both.body;
  EXPECT_EQ(both.json()["removed"][0]["memory_key"], "dana_x_smith");
  EXPECT_EQ(both.json()["removed"][0]["count"], 1);
  EXPECT_EQ(listed(), std::vector<std::string>{});
}

// Refusals: ids no pair can have, unknown pairs and players, requests from web pages and other
// methods. None of them removes anything.
TEST_F(Erasure, RefusalsRemoveNothing) {
  save("gil", "ward", "a line that stays");
  struct Case {
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"/api/pairs/gil%2F..%2Fx/ward", {}, 400},
      {"/api/pairs/gil/w%FFrd", {}, 400},
      {"/api/players/gi%00l", {}, 400},
      {"/api/pairs/gil/nobody", {}, 404},
      {"/api/players/nobody", {}, 404},
      {"/api/players/gi", {}, 404},
      {"/api/pairs/gil/ward", {{"Origin", "http://evil.example"}}, 403},
      {"/api/players/gil", {{"Host", "evil.example"}}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const TestReply reply = erase(c.target, c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(reply.json().contains("error")) << reply.body;
  }
  const TestReply get = send_request(port_, "GET", "/api/pairs/gil/ward");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.headers.at("allow"), "DELETE");
  EXPECT_EQ(stored("gil_ward"), 1u);
}

TEST(ErasureJudgement, DecidesByTheRecordedPairsOrElseByTheKeysSplits) {
  const PairIds carol_smith{"carol", "x_smith"};
  const PairIds carol_x_smith{"carol_x", "smith"};
  struct Case {
    const char* what;
    std::string key;
    PairRecord record;
    std::string player;
    std::optional<std::string> npc;
    Verdict verdict;
    std::vector<PairIds> pairs;
  };
  const std::vector<Case> cases = {
      {"recorded, the target's", "carol_x_smith", {{carol_x_smith}, true}, "carol_x", std::nullopt, Verdict::erase, {carol_x_smith}},
      {"recorded, another player's", "carol_x_smith", {{carol_x_smith}, true}, "carol", std::nullopt, Verdict::not_theirs, {carol_x_smith}},
      {"recorded, another npc of the player", "carol_x_smith", {{carol_x_smith}, true}, "carol_x", "mill", Verdict::not_theirs, {carol_x_smith}},
      {"recorded, shared", "carol_x_smith", {{carol_smith, carol_x_smith}, true}, "carol", "x_smith", Verdict::shared, {carol_smith, carol_x_smith}},
      {"older, one split", "carol_smith", {{}, false}, "carol", std::nullopt, Verdict::erase, {{"carol", "smith"}}},
      {"older, several splits", "carol_x_smith", {{}, false}, "carol_x", "smith", Verdict::ambiguous, {carol_smith, carol_x_smith}},
      {"older, not a split of the player", "carol_x_smith", {{}, false}, "car", std::nullopt, Verdict::not_theirs, {carol_smith, carol_x_smith}},
      {"older, the target's pair recorded since", "carol_x_smith", {{carol_x_smith}, false}, "carol_x", std::nullopt, Verdict::ambiguous, {carol_smith, carol_x_smith}},
      {"complete but never recorded", "carol_smith", {{}, true}, "carol", "smith", Verdict::erase, {{"carol", "smith"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ErasureJudgement judgement = judge_erasure(c.key, c.record, c.player, c.npc);
    EXPECT_EQ(judgement.verdict, c.verdict);
    EXPECT_EQ(judgement.pairs, c.pairs);
  }
}

}  // namespace
}  // namespace npc::testing
