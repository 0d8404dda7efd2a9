// A player's memory moved as one file: exported from one store directory and imported into a
// fresh one, it answers the same recalls byte for byte; an import that is refused writes
// nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "saves/player_file.hpp"
#include "service_fixture.hpp"

namespace npc::testing {
namespace {

using ::testing::HasSubstr;

class TransferRoutes : public ServiceFixture {
 protected:
  static CheckpointBook& book() { return NPCChatRouter::vector_stores().catalogue().checkpoints(); }

  void save(const std::string& player, const std::string& npc, const std::string& line) {
    TestReply reply = post("/save/" + player + "/" + npc, save_body(line));
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  TestReply get(const std::string& target) { return send_request(port_, "GET", target); }
  TestReply post_empty(const std::string& target) { return send_request(port_, "POST", target); }

  TestReply import(const std::string& player, const std::string& file) {
    return send_request(port_, "POST", "/api/players/" + player + "/import", file,
                        {{"Content-Type", "application/octet-stream"}});
  }

  // What the inspector and the book answer of alice's pairs: their listing, each pair's
  // memories and searches, and the checkpoints.
  std::vector<std::string> recalls() {
    std::vector<std::string> answers;
    answers.push_back(get("/api/pairs?q=alice").body);
    for (const std::string npc : {"bob", "carol"}) {
      answers.push_back(get("/api/pairs/alice/" + npc + "/memories?limit=50").body);
      for (const std::string query : {"sword", "the old mill", "rain"})
        answers.push_back(get("/api/pairs/alice/" + npc + "/search?q=" + query).body);
    }
    answers.push_back(get("/api/players/alice/checkpoints").body);
    return answers;
  }

  // Alice with two pairs, one back on a checkpoint so that its view leaves a branch out, and
  // two checkpoints; and another player, whose memories stay where they are.
  void seed_alice() {
    save("alice", "bob", "I lost my sword by the old mill.");
    save("alice", "bob", "The rain will not stop.");
    save("alice", "carol", "Carol sells bread at the old mill.");
    ASSERT_EQ(post_empty("/api/players/alice/checkpoints/slot-1").status, 200);
    save("alice", "bob", "I found the sword again.");  // the branch the restore abandons
    ASSERT_EQ(post_empty("/api/players/alice/checkpoints/slot-1/restore").status, 200);
    save("alice", "bob", "A sword is only as good as its smith.");
    save("alice", "carol", "Bread, and rain again.");
    ASSERT_EQ(post_empty("/api/players/alice/checkpoints/slot-2").status, 200);
    save("zed", "bob", "Zed was never here.");
  }

  // Serves the service afresh over an empty store directory of its own.
  void move_to_fresh_directory(const std::string& name) {
    Settings settings = backend_settings();
    settings.store_dir = work_dir_ / name;
    serve_anew(settings);
  }

  // The pairs the backend knows and every entry under the store directory (none on
  // PostgreSQL), to see that nothing was left behind.
  static std::set<std::string> entries(const std::filesystem::path& directory) {
    std::set<std::string> names;
    for (const std::string& key : NPCChatRouter::vector_stores().catalogue().keys()) names.insert("pair " + key);
    if (!std::filesystem::exists(directory)) return names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory))
      names.insert(std::filesystem::relative(entry.path(), directory).string());
    return names;
  }
};

TEST_F(TransferRoutes, AMovedPlayerAnswersTheSameRecallsByteForByte) {
  seed_alice();
  const std::vector<std::string> before = recalls();
  TestReply exported = get("/api/players/alice/export");
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.headers["content-type"], "application/octet-stream");
  const PlayerState state = decode_player_file(exported.body);
  ASSERT_EQ(state.pairs.size(), 2u);
  EXPECT_EQ(state.pairs[0].memories.size(), 4u);  // the abandoned branch's memory too
  EXPECT_EQ(state.pairs[0].view.text(), "0-2,3-");

  move_to_fresh_directory("moved");
  EXPECT_EQ(get("/api/pairs/alice/bob/memories").status, 404);
  TestReply imported = import("alice", exported.body);
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.json(), (Json{{"player_id", "alice"}, {"pairs", 2}, {"memories", 6}, {"checkpoints", 2}}));
  EXPECT_EQ(recalls(), before);
  EXPECT_EQ(get("/api/pairs/zed/bob/memories").status, 404);  // only the player moved
  // The moved player goes on as at home: returning to slot-1 brings back its branch, and the
  // file it exports now is the one it came in.
  EXPECT_EQ(get("/api/players/alice/export").body, exported.body);
  ASSERT_EQ(post_empty("/api/players/alice/checkpoints/slot-1/restore").status, 200);
  EXPECT_EQ(stored("alice_bob"), 2u);
}

TEST_F(TransferRoutes, AnImportItRefusesWritesNothing) {
  seed_alice();
  const std::string file = get("/api/players/alice/export").body;
  const PlayerState state = decode_player_file(file);
  PlayerState other_model = state;
  other_model.embedding_model = "text-embedding-ada-002";
  PlayerState other_dimension = state;
  other_dimension.dimension = 8;
  for (KeptPair& pair : other_dimension.pairs)
    for (KeptMemory& memory : pair.memories) memory.embedding.resize(8);
  PlayerState hidden_checkpoint = state;
  hidden_checkpoint.checkpoints[0].name = ".hidden";
  PlayerState foreign_pair = state;
  foreign_pair.pairs[1].ids.player_id = "zed";
  std::string flipped = file;
  flipped[file.size() / 2] ^= 0x01;

  move_to_fresh_directory("elsewhere");
  save("yuri", "bob", "Yuri holds memories of 64 dimensions here.");
  const std::filesystem::path root = work_dir_ / "elsewhere";
  const std::set<std::string> before = entries(root);
  struct Case {
    const char* name;
    std::string player;
    std::string file;
    int status;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a flipped bit", "alice", flipped, 400, "checksum does not match"},
      {"cut short", "alice", file.substr(0, file.size() - 100), 400, "checksum does not match"},
      {"not a player's file", "alice", R"({"player_id":"alice"})", 400, "not a player's memory file"},
      {"another player's file", "bob", file, 400, "holds the memory of the player \"alice\", not of \"bob\""},
      {"a pair of another player", "alice", encode_player_file(foreign_pair), 400, "of the player \"zed\""},
      {"a checkpoint name no route takes", "alice", encode_player_file(hidden_checkpoint), 400,
       "checkpoint name no route takes: \".hidden\""},
      {"another model", "alice", encode_player_file(other_model), 400,
       "embedded with \"text-embedding-ada-002\"; this service embeds with \"text-embedding-3-small\""},
      {"another dimension", "alice", encode_player_file(other_dimension), 400,
       "embeddings of 8 dimensions; the memories held here have 64"},
      {"an id no pair can have", "a%2Fb", file, 400, "must not contain '/'"},
  };
  for (const Case& c : cases) {
    TestReply reply = import(c.player, c.file);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    EXPECT_THAT(reply.json().value("error", ""), HasSubstr(c.message)) << c.name;
    EXPECT_FALSE(pair_exists("alice_bob")) << c.name;
    EXPECT_TRUE(book().list("alice").empty()) << c.name;
    EXPECT_EQ(entries(root), before) << c.name;
  }

  // A player who has memories here keeps them, and the file is not merged in.
  save("alice", "bob", "Alice has begun anew here.");
  TestReply refused = import("alice", file);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_THAT(refused.json().value("error", ""), HasSubstr("has memories here already"));
  EXPECT_EQ(stored("alice_bob"), 1u);
  EXPECT_FALSE(pair_exists("alice_carol"));
  EXPECT_TRUE(book().list("alice").empty());
}

// A pair of the player that exists here without memories, its store open, gives way to the
// file's: the import's memories are what it recalls afterwards, not an empty store's.
TEST_F(TransferRoutes, AnImportReplacesThePlayersEmptyPairsEvenWhenOpen) {
  seed_alice();
  const std::string file = get("/api/players/alice/export").body;
  move_to_fresh_directory("fresh");
  // A prompt that does not save opens the pair's store and records it, with no memory.
  ASSERT_EQ(post("/prompt/alice/bob", prompt_body("Hello?", false)).status, 200);
  ASSERT_TRUE(pair_exists("alice_bob"));
  EXPECT_EQ(stored("alice_bob"), 0u);
  TestReply imported = import("alice", file);
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(stored("alice_bob"), 3u);  // its view: the branch of slot-1 and the line after it
  EXPECT_EQ(search("alice_bob", "sword", 5).size(), 3u);
}

TEST_F(TransferRoutes, APlayerWithoutPairsExportsAFileWithoutPairs) {
  TestReply exported = get("/api/players/nobody/export");
  ASSERT_EQ(exported.status, 200);
  const PlayerState state = decode_player_file(exported.body);
  EXPECT_EQ(state.player_id, "nobody");
  EXPECT_TRUE(state.pairs.empty());
  TestReply imported = import("nobody", exported.body);
  EXPECT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(get("/api/players/a%2Fb/export").status, 400);
}

}  // namespace
}  // namespace npc::testing
