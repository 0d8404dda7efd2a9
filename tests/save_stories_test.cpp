// Memory that follows a game's saves, through the HTTP routes: a table of save-and-load stories
// over several pairs of one player (each step checks what every pair lists, counts and finds),
// and the refusals of the checkpoint routes. The stories run per backend.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service_fixture.hpp"

namespace npc::testing {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Where the service under test keeps its memories.
enum class Backend { sqlite, postgres };

// Gives the suffix of the test names, so a failure shows which backend it came from.
std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::sqlite ? "sqlite" : "postgres";
}

// One step of a story: a line said to a pair, a save (a checkpoint), a load (a restore), a
// forgotten save, or what a pair recalls now.
struct Step {
  // Decides how the other fields are read: target is an NPC for say and recalls, and a
  // checkpoint's name for save, load and forget.
  enum class Kind { say, save, load, forget, recalls } kind;
  std::string player;
  std::string target;  // the NPC, or the checkpoint's name
  Lines lines{};       // say: the line; recalls: the lines of the pair's branch, oldest first
  int pairs = -1;      // save: the pairs and memories it keeps, when checked
  int memories = -1;
};

// Wraps the line in a list of one, which run() reads back as lines[0].
Step say(std::string player, std::string npc, std::string line) {
  return {Step::Kind::say, std::move(player), std::move(npc), {std::move(line)}};
}
// A count of -1 leaves that figure unchecked, while 0 is a real expectation, as for a save made
// before any line was said.
Step save(std::string player, std::string name, int pairs = -1, int memories = -1) {
  return {Step::Kind::save, std::move(player), std::move(name), {}, pairs, memories};
}
Step load(std::string player, std::string name) { return {Step::Kind::load, std::move(player), std::move(name)}; }
Step forget(std::string player, std::string name) { return {Step::Kind::forget, std::move(player), std::move(name)}; }
// An empty list means the pair recalls nothing, which also holds for a pair the service does not
// know.
Step recalls(std::string player, std::string npc, Lines lines) {
  return {Step::Kind::recalls, std::move(player), std::move(npc), std::move(lines)};
}

// A player mapped to an empty list is checked too: bob must list no checkpoint although ann saved
// two.
struct Story {
  const char* name;
  std::vector<Step> steps;
  std::map<std::string, Lines> checkpoints;  // what each player lists at the end, by name
};

// Runs the steps of a story as HTTP calls to a service whose storage can be replaced in the middle
// of a test. The parameter picks the backend.
class SaveStories : public ServiceFixture, public ::testing::WithParamInterface<Backend> {
 protected:
  // The base fixture is set up first, because serve_afresh() needs its work directory. A skip
  // returns from here before any storage of the backend is made, and the test body then does not
  // run.
  void SetUp() override {
    ServiceFixture::SetUp();
#if NPC_WITH_POSTGRES
    if (GetParam() == Backend::postgres && !fs::exists(POSTGRES_BIN)) GTEST_SKIP() << "no PostgreSQL server here";
#else
    if (GetParam() == Backend::postgres) GTEST_SKIP() << "this build has no PostgreSQL backend";
#endif
    serve_afresh();
  }

  // Serves again over empty storage of the test's backend.
  void serve_afresh() {
    // Shared by all tests of the process, so each call names a new directory: stores-0, then
    // stores-1. Within one test, too, no story can find the memories of the one before.
    static int made = 0;
    Settings settings;
    settings.store_dir = work_dir_ / ("stores-" + std::to_string(made++));
#if NPC_WITH_POSTGRES
    if (GetParam() == Backend::postgres) {
      // Built at the first PostgreSQL call and kept until the process ends, so SQLite runs start
      // no server. Isolation comes from the fresh database taken for each call.
      static PostgresServer server;  // one per test process
      settings.database_url = server.fresh_database();
    }
#endif
    serve_anew(settings);
  }

  // The path is appended as it is: "" lists, "/A" names a checkpoint and "/A/restore" loads it.
  // Callers must percent-encode special characters themselves.
  TestReply checkpoint_call(const std::string& method, const std::string& player, const std::string& path) {
    return send_request(port_, method, "/api/players/" + player + "/checkpoints" + path);
  }

  // What a pair recalls: its listing (oldest first), the listing's count, and a search's lines.
  void expect_recalls(const std::string& player, const std::string& npc, const Lines& expected) {
    SCOPED_TRACE(player + "/" + npc);
    const TestReply listed = send_request(port_, "GET", "/api/pairs/" + player + "/" + npc + "/memories?limit=100");
    // A pair without any line yet may be unknown to the service, which counts as recalling
    // nothing. There is then nothing to search, so the check ends here.
    if (listed.status == 404) {
      EXPECT_TRUE(expected.empty()) << "the pair is unknown";
      return;
    }
    ASSERT_EQ(listed.status, 200) << listed.body;
    const Json page = listed.json();
    Lines lines;
    // The listing comes newest first, and inserting at the front turns it round: s3, s1 becomes
    // s1, s3, the order in which stories are written.
    for (const Json& memory : page["memories"]) lines.insert(lines.begin(), memory["page_content"].get<std::string>());
    EXPECT_EQ(lines, expected);
    // The limit of 100 is far above the few lines a story says, so the page holds the whole branch
    // and the count must equal its length.
    EXPECT_EQ(page["count"], expected.size());
    // The search must keep to the branch as well: a line left behind by a load would show up here
    // even if the listing hid it.
    const TestReply searched =
        send_request(port_, "GET", "/api/pairs/" + player + "/" + npc + "/search?q=what%20happened");
    ASSERT_EQ(searched.status, 200) << searched.body;
    const Json results = searched.json()["results"];
    Lines found;
    for (const Json& result : results) found.push_back(result["page_content"].get<std::string>());
    // Results come ranked by likeness to the query, not by age, so both sides are sorted before
    // comparing. Missing, extra and doubled lines still fail.
    Lines sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, sorted) << "the search";
  }

  // A failed ASSERT returns from this function alone, not from the test, so a caller that must
  // stop has to ask HasFatalFailure() afterwards.
  void run(const Step& step) {
    switch (step.kind) {
      case Step::Kind::say:
        ASSERT_EQ(post("/save/" + step.player + "/" + step.target, save_body(step.lines[0])).status, 200);
        break;
      case Step::Kind::save: {
        const TestReply reply = checkpoint_call("POST", step.player, "/" + step.target);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.json()["name"], step.target);
        // Negative means the story gave no figure. The counts cover all pairs of the player, not
        // just the one spoken to last.
        if (step.pairs >= 0) EXPECT_EQ(reply.json()["pairs"], step.pairs);
        if (step.memories >= 0) EXPECT_EQ(reply.json()["memories"], step.memories);
        break;
      }
      case Step::Kind::load: {
        const TestReply reply = checkpoint_call("POST", step.player, "/" + step.target + "/restore");
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.json()["name"], step.target);
        break;
      }
      case Step::Kind::forget: {
        const TestReply reply = checkpoint_call("DELETE", step.player, "/" + step.target);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.json(), (Json{{"forgotten", step.target}}));
        break;
      }
      case Step::Kind::recalls:
        expect_recalls(step.player, step.target, step.lines);
        break;
    }
  }
};

// Every story starts with an empty store.
const std::vector<Story> kStories = {
    {"save A, talk, save B, load A, talk, load B, load A",
     {say("ann", "smith", "s1"), say("ann", "guard", "g1"), say("bob", "smith", "b1"), save("ann", "A", 2, 2),
      say("ann", "smith", "s2"), say("ann", "bard", "d1"), save("ann", "B", 3, 4),
      load("ann", "A"),
      recalls("ann", "smith", {"s1"}), recalls("ann", "guard", {"g1"}), recalls("ann", "bard", {}),
      recalls("bob", "smith", {"b1"}),
      say("ann", "smith", "s3"), say("ann", "bard", "d2"), say("bob", "smith", "b2"),
      recalls("ann", "smith", {"s1", "s3"}), recalls("ann", "bard", {"d2"}),
      load("ann", "B"),
      recalls("ann", "smith", {"s1", "s2"}), recalls("ann", "guard", {"g1"}), recalls("ann", "bard", {"d1"}),
      recalls("bob", "smith", {"b1", "b2"}),
      load("ann", "A"),
      recalls("ann", "smith", {"s1"}), recalls("ann", "bard", {})},
     {{"ann", {"A", "B"}}, {"bob", {}}}},
    {"a save on an abandoned branch brings it back, and a name saved again is replaced",
     {say("ann", "smith", "s1"), save("ann", "A"), say("ann", "smith", "s2"), save("ann", "B"),
      load("ann", "A"), say("ann", "smith", "s3"), save("ann", "C", 1, 2),
      load("ann", "B"), recalls("ann", "smith", {"s1", "s2"}),
      load("ann", "C"), recalls("ann", "smith", {"s1", "s3"}),
      save("ann", "A"),  // now on C's branch
      say("ann", "smith", "s4"), recalls("ann", "smith", {"s1", "s3", "s4"}),
      load("ann", "B"), say("ann", "smith", "s5"), recalls("ann", "smith", {"s1", "s2", "s5"}),
      load("ann", "A"), recalls("ann", "smith", {"s1", "s3"})},
     {{"ann", {"A", "B", "C"}}}},
    {"loading before any line, and a forgotten save",
     {save("ann", "start", 0, 0), say("ann", "smith", "s1"), say("ann", "guard", "g1"), save("ann", "later"),
      load("ann", "start"), recalls("ann", "smith", {}), recalls("ann", "guard", {}),
      say("ann", "guard", "g2"), recalls("ann", "guard", {"g2"}),
      forget("ann", "start"), load("ann", "later"), recalls("ann", "smith", {"s1"}), recalls("ann", "guard", {"g1"})},
     {{"ann", {"later"}}}},
};

// In the first story save A holds s1 and g1, so 2 pairs and 2 memories; save B adds s2 and d1, so
// 3 and 4. After loading A, s3 follows s1 on a new branch, and smith recalls s1, s3. Loading B
// brings back s1, s2 without s3. Bob's lines stay through all of ann's loads.
TEST_P(SaveStories, EachPairRecallsExactlyItsBranch) {
  for (const Story& story : kStories) {
    SCOPED_TRACE(story.name);
    // The stories reuse the same players, NPCs and checkpoint names, so each needs storage of its
    // own.
    serve_afresh();
    for (std::size_t i = 0; i < story.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      run(story.steps[i]);
      // Later steps build on the earlier ones, so going on after a failed call would only report
      // follow-up errors. The remaining stories are given up too.
      if (HasFatalFailure()) return;
    }
    // Names are compared in listed order, which is by name: in the second story A is saved again
    // last and still comes first.
    for (const auto& [player, names] : story.checkpoints) {
      const TestReply listed = checkpoint_call("GET", player, "");
      ASSERT_EQ(listed.status, 200) << listed.body;
      EXPECT_EQ(listed.json()["player_id"], player);
      const Json checkpoints = listed.json()["checkpoints"];
      Lines listed_names;
      for (const Json& checkpoint : checkpoints) listed_names.push_back(checkpoint["name"]);
      EXPECT_EQ(listed_names, names) << player;
    }
  }
}

// A checkpoint's figures, the refusals of names and of unknown checkpoints, pruning, and the
// erasure of the player taking the checkpoints with it.
TEST_P(SaveStories, FiguresRefusalsPruningAndErasure) {
  // Three lines over two pairs, on the storage that SetUp() made: the save below must report 2
  // pairs and 3 memories.
  run(say("ann", "smith", "s1"));
  run(say("ann", "smith", "s2"));
  run(say("ann", "guard", "g1"));
  // The name mixes letters of both cases, a digit and all three permitted signs.
  const TestReply saved = checkpoint_call("POST", "ann", "/slot-1.a_B");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["pairs"], 2);
  EXPECT_EQ(saved.json()["memories"], 3);
  EXPECT_TRUE(saved.json()["created_at"].is_string());
  const TestReply listed = checkpoint_call("GET", "ann", "");
  // The whole entry must equal the answer to the save, creation time included.
  EXPECT_EQ(listed.json()["checkpoints"], Json::array({saved.json()}));

  const std::string rule =
      "checkpoint names are 1 to 64 letters, digits, '.', '_' or '-', not starting with '.', and not \"prune\"";
  // One name for each way to break the rule: a leading dot, a space, a letter outside ASCII, a
  // slash, 65 characters and the reserved word. The encoded ones stay within one path segment and
  // are judged after decoding.
  for (const std::string& bad : {std::string(".hidden"), std::string("a%20b"), std::string("%C3%BC"),
                                 std::string("a%2Fb"), std::string(65, 'x'), std::string("prune")}) {
    SCOPED_TRACE(bad);
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/" + bad + "/restore"}, {"DELETE", "/" + bad}, {"POST", "/" + bad}}) {
      // With "prune" as the name, saving and deleting hit the literal route, so the restore path
      // alone can show the refusal.
      if (bad == "prune" && path == "/prune") continue;  // the prune route's own path
      const TestReply refused = checkpoint_call(method, "ann", path);
      EXPECT_EQ(refused.status, 400) << method << " " << path;
      EXPECT_EQ(refused.json(), (Json{{"error", rule}}));
    }
  }
  EXPECT_EQ(checkpoint_call("DELETE", "ann", "/prune").status, 405);  // the prune route's path, not a name
  // The longest permitted name, one below the refused 65. This second checkpoint holds the same
  // lines as the first, so it does not keep the line abandoned later from being pruned.
  EXPECT_EQ(checkpoint_call("POST", "ann", "/" + std::string(64, 'x')).status, 200);
  // A well-formed name that was not saved gives 404, not 400. Saving is left out, since it would
  // create the checkpoint.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/nope/restore"}, {"DELETE", "/nope"}}) {
    const TestReply unknown = checkpoint_call(method, "ann", path);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.json(), (Json{{"error", "no checkpoint \"nope\" for the player \"ann\""}}));
  }
  EXPECT_EQ(checkpoint_call("POST", "bob", "/slot-1.a_B/restore").status, 404);  // the player's own
  // The player's id is checked as well: its encoded slash is refused even for a plain listing.
  EXPECT_EQ(checkpoint_call("GET", "a%2Fb", "").status, 400);

  // Pruning removes the abandoned branch that no checkpoint holds, and changes no recall.
  run(say("ann", "smith", "abandoned"));
  // Takes smith back to s2, so the line just said falls off the branch and s3 follows s2.
  ASSERT_EQ(checkpoint_call("POST", "ann", "/slot-1.a_B/restore").status, 200);
  run(say("ann", "smith", "s3"));
  const TestReply pruned = checkpoint_call("POST", "ann", "/prune");
  ASSERT_EQ(pruned.status, 200) << pruned.body;
  // One memory in one pair goes: the abandoned line of smith. Guard lost nothing and is not
  // counted.
  EXPECT_EQ(pruned.json(), (Json{{"memories", 1}, {"pairs", 1}}));
  expect_recalls("ann", "smith", {"s1", "s2", "s3"});
  // A second run finds nothing left to remove, so pruning can be repeated without harm to the
  // branch.
  EXPECT_EQ(checkpoint_call("POST", "ann", "/prune").json(), (Json{{"memories", 0}, {"pairs", 0}}));

  ASSERT_EQ(send_request(port_, "DELETE", "/api/players/ann").status, 200);
  EXPECT_EQ(checkpoint_call("GET", "ann", "").json()["checkpoints"], Json::array());
  // The same pair starts over after the erasure: s1 to s3 must not come back with its first new
  // line.
  run(say("ann", "smith", "anew"));
  expect_recalls("ann", "smith", {"anew"});
}

// Both backends are listed in every build, and SetUp() skips the one that is not available, so it
// shows as skipped rather than missing.
INSTANTIATE_TEST_SUITE_P(Backends, SaveStories, ::testing::Values(Backend::sqlite, Backend::postgres), backend_name);

}  // namespace
}  // namespace npc::testing
