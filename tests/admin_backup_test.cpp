// Tests of npc-recall-admin's backup and restore: a backup taken while the service adds
// memories, restored into a fresh directory and served by a fresh service, and the refusals.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup.hpp"
#include "service_fixture.hpp"

namespace npc::testing {
namespace {

namespace fs = std::filesystem;
using admin::AdminError;

// Serves from the current directory, which lets the tests pass the live root to backup_stores as
// the relative path "vector_stores". A test fills pairs over HTTP, backs that root up while it is
// being served, restores into another directory, and after restart_in reads the pairs back through
// the same routes.
class Backup : public ServiceFixture {
 protected:
  // Stops serving, and serves again from `directory` with the service set up anew there, as a
  // restart of the program in that directory would.
  void restart_in(const fs::path& directory) {
    // Comes before serve_anew because the store root is found relative to the current directory:
    // the new service then opens the restored vector_stores, not the old one.
    fs::current_path(directory);
    serve_anew(Settings{});
  }

  // The texts of a pair's memories, as the inspector lists them.
  std::multiset<std::string> memories_of(const std::string& player, const std::string& npc) {
    const TestReply reply = send_request(port_, "GET", "/api/pairs/" + player + "/" + npc + "/memories?limit=500");
    // EXPECT rather than ASSERT, since a fatal assertion can only return from a void function.
    EXPECT_EQ(reply.status, 200) << reply.body;
    // A multiset, so that a memory restored twice counts 2 and fails the checks for exactly 1.
    std::multiset<std::string> texts;
    const Json page = reply.json();
    for (const Json& memory : page["memories"]) texts.insert(memory["page_content"].get<std::string>());
    return texts;
  }
};

TEST_F(Backup, ACopyTakenWhileAddsRunRestoresEveryMemoryAcknowledgedBeforeIt) {
  const std::vector<std::pair<std::string, std::string>> pairs = {{"ann", "smith"}, {"ann", "mill"}, {"bo_b", "smith"}};
  // Holds only lines whose save was answered with 200 before the backup began: three for each of
  // the three pairs. These are the ones the copy must contain.
  std::map<std::pair<std::string, std::string>, std::multiset<std::string>> acknowledged;
  for (const auto& [player, npc] : pairs) {
    for (int i = 0; i < 3; ++i) {
      const std::string line = player + " tells " + npc + " secret " + std::to_string(i);
      ASSERT_EQ(post("/save/" + player + "/" + npc, save_body(line)).status, 200);
      acknowledged[{player, npc}].insert(line);
    }
  }
  // A pair opened but never written is copied as the empty store it is.
  ASSERT_EQ(post("/prompt/cy/smith", prompt_body("hello", false)).status, 200);

  std::atomic<bool> stop{false};
  std::atomic<int> added_meanwhile{0};
  // Saves to the three pairs in turn until told to stop. Its lines stay out of `acknowledged`,
  // because each may land before or after its store is copied.
  std::thread adds([&] {
    for (int i = 0; !stop; ++i) {
      const auto& [player, npc] = pairs[i % pairs.size()];
      if (post("/save/" + player + "/" + npc, save_body("said during the backup " + std::to_string(i))).status == 200)
        ++added_meanwhile;
    }
  });
  while (added_meanwhile == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Starts only after one concurrent save has succeeded, so the copy does overlap with a running
  // writer.
  const std::vector<admin::CopiedStore> copied = admin::backup_stores("vector_stores", work_dir_ / "backup");
  // The writer is stopped and joined before the next ASSERT: a fatal failure returns from the
  // test, and destroying a thread that is still joinable ends the process.
  stop = true;
  adds.join();
  // The three saved pairs and cy/smith, which was only prompted. The copies come ordered by key,
  // so ann_mill is first and cy_smith last.
  ASSERT_EQ(copied.size(), 4u);
  EXPECT_EQ(copied[0].memory_key, "ann_mill");
  EXPECT_EQ(copied[3].memory_key, "cy_smith");
  EXPECT_EQ(copied[3].count, 0u);
  EXPECT_TRUE(fs::exists(work_dir_ / "backup" / admin::BACKUP_MANIFEST));
  // With a write-ahead log, SQLite can keep commits outside the main file; without one beside it,
  // the copied file must hold everything by itself.
  EXPECT_FALSE(fs::exists(work_dir_ / "backup" / "ann_mill" / "memories.sqlite3-wal")) << "the copy is one file";

  const fs::path fresh = work_dir_ / "fresh";
  fs::create_directories(fresh);
  const std::vector<admin::CopiedStore> restored = admin::restore_stores(work_dir_ / "backup", fresh / "vector_stores");
  ASSERT_EQ(restored.size(), copied.size());
  restart_in(fresh);
  // Compares by index, so it also relies on the restore listing the stores in the backup's order.
  for (std::size_t i = 0; i < copied.size(); ++i) EXPECT_EQ(restored[i].count, copied[i].count);
  for (const auto& [pair, lines] : acknowledged) {
    SCOPED_TRACE(pair.first + "/" + pair.second);
    const std::multiset<std::string> found = memories_of(pair.first, pair.second);
    // Looks only for the acknowledged lines, so lines saved during the backup may be present too.
    for (const std::string& line : lines) EXPECT_EQ(found.count(line), 1u) << line;
  }
  // The restored pairs go on as before.
  ASSERT_EQ(post("/save/ann/smith", save_body("after the restore")).status, 200);
  EXPECT_EQ(memories_of("ann", "smith").count("after the restore"), 1u);
}

// The views the pairs returned to and the player's checkpoints come back with the stores.
TEST_F(Backup, CarriesThePairsViewsAndThePlayersCheckpoints) {
  // Builds two branches: slot-1 holds the first line, slot-2 the first and the abandoned one.
  // Going back to slot-1 hides the abandoned line, and the next save continues from there.
  ASSERT_EQ(post("/save/ann/smith", save_body("before the save")).status, 200);
  ASSERT_EQ(post("/api/players/ann/checkpoints/slot-1", Json::object()).status, 200);
  ASSERT_EQ(post("/save/ann/smith", save_body("on the abandoned branch")).status, 200);
  ASSERT_EQ(post("/api/players/ann/checkpoints/slot-2", Json::object()).status, 200);
  ASSERT_EQ(post("/api/players/ann/checkpoints/slot-1/restore", Json::object()).status, 200);
  ASSERT_EQ(post("/save/ann/smith", save_body("on the new branch")).status, 200);
  const std::multiset<std::string> in_view = {"before the save", "on the new branch"};
  ASSERT_EQ(memories_of("ann", "smith"), in_view);

  admin::backup_stores("vector_stores", work_dir_ / "backup");
  const fs::path fresh = work_dir_ / "fresh";
  // Nothing has created `fresh` yet, so the restore has to make the parent directories as well;
  // restart_in could not enter a missing one.
  admin::restore_stores(work_dir_ / "backup", fresh / "vector_stores");
  restart_in(fresh);
  EXPECT_EQ(memories_of("ann", "smith"), in_view);
  const TestReply listed = send_request(port_, "GET", "/api/players/ann/checkpoints");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.json()["checkpoints"].size(), 2u);
  ASSERT_EQ(post("/api/players/ann/checkpoints/slot-2/restore", Json::object()).status, 200);
  // The abandoned line was out of view when the backup ran, so finding it here shows that the copy
  // carries hidden memories and not just the current view.
  EXPECT_EQ(memories_of("ann", "smith"), (std::multiset<std::string>{"before the save", "on the abandoned branch"}));
}

TEST_F(Backup, RefusesToWriteOverAnythingOrRestoreWhatIsNotABackup) {
  ASSERT_EQ(post("/save/ann/smith", save_body("a line")).status, 200);
  // Serves twice: as a target that already holds a file, and later as a source without a manifest.
  const fs::path used = work_dir_ / "used";
  fs::create_directories(used);
  std::ofstream(used / "notes.txt") << "someone's notes\n";
  const fs::path a_file = work_dir_ / "a_file";
  std::ofstream(a_file) << "x";
  EXPECT_THROW(admin::backup_stores("vector_stores", used), AdminError);
  EXPECT_THROW(admin::backup_stores("vector_stores", a_file), AdminError);
  EXPECT_THROW(admin::backup_stores(work_dir_ / "no_such_root", work_dir_ / "b"), AdminError);

  ASSERT_NO_THROW(admin::backup_stores("vector_stores", work_dir_ / "backup"));
  EXPECT_THROW(admin::restore_stores(work_dir_ / "backup", "vector_stores"), AdminError) << "over a live store root";
  EXPECT_THROW(admin::restore_stores(used, work_dir_ / "restored"), AdminError) << "no manifest";
  // The stores stay complete and only the manifest goes, which is enough for the restore to
  // refuse.
  fs::remove(work_dir_ / "backup" / admin::BACKUP_MANIFEST);
  EXPECT_THROW(admin::restore_stores(work_dir_ / "backup", work_dir_ / "restored"), AdminError) << "unfinished";
  EXPECT_FALSE(fs::exists(work_dir_ / "restored"));
  // Counts the directory's entries: 1 means notes.txt alone, so the refused backup left nothing
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(used), fs::directory_iterator()), 1);
  // The live store still has its single line after the refused restore over its root.
  EXPECT_EQ(stored("ann_smith"), 1u);
}

}  // namespace
}  // namespace npc::testing
