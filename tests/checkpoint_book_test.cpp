// The SQLite checkpoint book beneath the routes: returns to checkpoints over several pairs, a
// player's state written to another store root, pruning, and the undoing of an import a crash
// interrupted.
#include "clients/store/sqlite/sqlite_checkpoints.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "clients/store/open_stores.hpp"
#include "clients/store/sqlite/sqlite_catalogue.hpp"
#include "clients/store/sqlite/sqlite_db.hpp"
#include "clients/store/sqlite/store_file.hpp"
#include "clients/store/sqlite/store_rows.hpp"

namespace npc {
namespace {

namespace fs = std::filesystem;

constexpr const char* kModel = "fake-embedding-1";

std::vector<float> vector_of(const std::string& text) {
  std::vector<float> v(8, 0.25f);
  for (std::size_t i = 0; i < text.size(); ++i) v[i % v.size()] += static_cast<float>(text[i] % 13);
  return v;
}

class CheckpointBookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("npc-checkpoint-book-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    stores_ = open_root(base_ / "one");
  }
  void TearDown() override {
    stores_.reset();
    fs::remove_all(base_);
  }

  static std::unique_ptr<OpenStores> open_root(const fs::path& root, const std::string& model = kModel) {
    auto catalogue = std::make_unique<SqliteCatalogue>(root, model);
    catalogue->prepare();
    return std::make_unique<OpenStores>(std::move(catalogue));
  }

  static void say(OpenStores& stores, const std::string& player, const std::string& npc, const std::string& line) {
    StoreLease lease = stores.acquire(player + "_" + npc);
    lease->record_pair(PairIds{player, npc});
    MemoryDoc doc;
    doc.page_content = line;
    doc.metadata = Json{{"speaker", player}};
    lease->add_embedded(doc, vector_of(line));
  }

  // What a pair recalls: its listing newest first, and the top of a search, as one text.
  static std::string recalls(OpenStores& stores, const std::string& key) {
    StoreLease lease = stores.acquire(key);
    std::string out = std::to_string(lease->size()) + ":";
    for (const auto& placed : lease->newest(lease->stored_size(), 100)) out += " " + placed.doc.page_content;
    out += " |";
    for (const MemoryDoc& doc : lease->search_embedded(vector_of("x"), 100)) out += " " + doc.page_content;
    return out;
  }

  // The lines a pair lists, oldest first.
  static std::vector<std::string> lines(OpenStores& stores, const std::string& key) {
    StoreLease lease = stores.acquire(key);
    std::vector<std::string> out;
    for (const auto& placed : lease->newest(lease->stored_size(), 100)) out.insert(out.begin(), placed.doc.page_content);
    EXPECT_EQ(lease->size(), out.size());
    EXPECT_EQ(lease->search_embedded(vector_of("x"), 100).size(), out.size());
    return out;
  }

  CheckpointBook& book() { return stores_->catalogue().checkpoints(); }

  fs::path base_;
  std::unique_ptr<OpenStores> stores_;
};

using Lines = std::vector<std::string>;

TEST_F(CheckpointBookTest, ReturnsToCheckpointsOverEveryPairOfThePlayer) {
  say(*stores_, "ann", "smith", "s1");
  say(*stores_, "ann", "guard", "g1");
  say(*stores_, "bob", "smith", "b1");
  const CheckpointBook::Checkpoint a = book().record("ann", "slot-a");
  EXPECT_EQ(a.pairs, 2u);
  EXPECT_EQ(a.memories, 2u);
  say(*stores_, "ann", "smith", "s2");
  say(*stores_, "ann", "bard", "d1");  // a pair made after slot-a
  book().record("ann", "slot-b");

  ASSERT_TRUE(book().restore("ann", "slot-a"));
  EXPECT_EQ(lines(*stores_, "ann_smith"), Lines{"s1"});
  EXPECT_EQ(lines(*stores_, "ann_guard"), Lines{"g1"});
  EXPECT_EQ(lines(*stores_, "ann_bard"), Lines{});
  say(*stores_, "ann", "smith", "s3");  // a new branch
  say(*stores_, "bob", "smith", "b2");
  EXPECT_EQ(lines(*stores_, "ann_smith"), (Lines{"s1", "s3"}));
  EXPECT_EQ(lines(*stores_, "bob_smith"), (Lines{"b1", "b2"}));  // another player is untouched
  book().record("ann", "slot-c");

  ASSERT_TRUE(book().restore("ann", "slot-b"));
  EXPECT_EQ(lines(*stores_, "ann_smith"), (Lines{"s1", "s2"}));
  EXPECT_EQ(lines(*stores_, "ann_bard"), Lines{"d1"});
  // Every branch stays stored, and a listing of every branch marks which is in view.
  {
    StoreLease lease = stores_->acquire("ann_smith");
    std::string marks;
    for (const auto& placed : lease->newest(lease->stored_size(), 10, VectorStore::Branches::all))
      marks += placed.doc.page_content + (placed.in_view ? "+ " : "- ");
    EXPECT_EQ(marks, "s3- s2+ s1+ ");
  }
  const std::string on_b = recalls(*stores_, "ann_smith");

  // The views and checkpoints survive a restart.
  stores_ = open_root(base_ / "one");
  EXPECT_EQ(recalls(*stores_, "ann_smith"), on_b);
  ASSERT_TRUE(book().restore("ann", "slot-c"));
  EXPECT_EQ(lines(*stores_, "ann_smith"), (Lines{"s1", "s3"}));
  EXPECT_EQ(lines(*stores_, "ann_bard"), Lines{});

  std::vector<std::string> names;
  for (const auto& checkpoint : book().list("ann")) names.push_back(checkpoint.name);
  EXPECT_EQ(names, (Lines{"slot-a", "slot-b", "slot-c"}));
  EXPECT_TRUE(book().list("bob").empty());
  EXPECT_TRUE(book().forget("ann", "slot-b"));
  EXPECT_FALSE(book().forget("ann", "slot-b"));
  EXPECT_FALSE(book().restore("ann", "slot-b"));
  EXPECT_FALSE(book().restore("bob", "slot-a"));  // checkpoints are the player's own
}

TEST_F(CheckpointBookTest, PlayerStateMovesToAnotherRootWhole) {
  say(*stores_, "ann", "smith", "s1");
  book().record("ann", "a");
  say(*stores_, "ann", "smith", "s2");
  say(*stores_, "ann", "guard", "g1");
  book().record("ann", "b");
  book().restore("ann", "a");
  say(*stores_, "ann", "smith", "s3");
  const PlayerState state = book().read_player("ann");
  ASSERT_EQ(state.pairs.size(), 2u);
  EXPECT_EQ(state.dimension, 8u);
  EXPECT_EQ(state.pairs[1].memory_key, "ann_smith");
  EXPECT_EQ(state.pairs[1].view.text(), "0-1,2-");
  EXPECT_EQ(state.pairs[1].memories.size(), 3u);
  ASSERT_EQ(state.checkpoints.size(), 2u);

  auto other = open_root(base_ / "two");
  other->catalogue().checkpoints().write_player(state);
  for (const char* key : {"ann_smith", "ann_guard"}) EXPECT_EQ(recalls(*other, key), recalls(*stores_, key)) << key;
  EXPECT_EQ(other->catalogue().checkpoints().list("ann").size(), 2u);
  ASSERT_TRUE(other->catalogue().checkpoints().restore("ann", "b"));
  EXPECT_EQ(lines(*other, "ann_smith"), (Lines{"s1", "s2"}));
  EXPECT_EQ(lines(*other, "ann_guard"), Lines{"g1"});

  // Refused: a player who is here already, another model, a damaged state; each writes nothing.
  EXPECT_THROW(other->catalogue().checkpoints().write_player(state), PlayerAlreadyStored);
  PlayerState another_model = state;
  another_model.embedding_model = "another-model";
  auto third = open_root(base_ / "three");
  EXPECT_THROW(third->catalogue().checkpoints().write_player(another_model), StoreError);
  PlayerState damaged = state;
  damaged.pairs[1].memories[1].embedding.resize(3);
  EXPECT_THROW(third->catalogue().checkpoints().write_player(damaged), StoreError);
  PlayerState misplaced = state;
  misplaced.pairs[0].memory_key = "../ann_guard";
  EXPECT_THROW(third->catalogue().checkpoints().write_player(misplaced), StoreError);
  EXPECT_TRUE(third->catalogue().keys().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(base_ / "three"), fs::directory_iterator()), 0);
  EXPECT_TRUE(third->catalogue().checkpoints().list("ann").empty());
  EXPECT_EQ(third->catalogue().list_pairs("", std::nullopt, 10).pairs.size(), 0u);
  // A current view kept closed opens again at the pair's end: later lines are recalled.
  PlayerState closed = state;
  closed.pairs[0].view = MemoryView::of({{0, 1}}, std::nullopt);
  auto fourth = open_root(base_ / "four");
  fourth->catalogue().checkpoints().write_player(closed);
  say(*fourth, "ann", "guard", "g2");
  EXPECT_EQ(lines(*fourth, "ann_guard"), (Lines{"g1", "g2"}));

  // What the import wrote is listed, and the import is undone by nothing at the next start.
  other = open_root(base_ / "two");
  EXPECT_EQ(other->catalogue().list_pairs("ann", std::nullopt, 10).pairs.size(), 2u);
  EXPECT_EQ(lines(*other, "ann_smith"), (Lines{"s1", "s2"}));
}

TEST_F(CheckpointBookTest, PruningEmptiesOnlyWhatNothingReaches) {
  for (const char* line : {"s1", "s2"}) say(*stores_, "ann", "smith", line);
  book().record("ann", "a");
  for (const char* line : {"s3", "s4"}) say(*stores_, "ann", "smith", line);  // reached by nothing once a is restored
  book().restore("ann", "a");
  say(*stores_, "ann", "smith", "s5");
  book().record("ann", "b");
  book().restore("ann", "a");
  say(*stores_, "ann", "smith", "s6");  // the current branch
  const CheckpointBook::Pruned pruned = book().prune("ann");
  EXPECT_EQ(pruned.memories, 2u);
  EXPECT_EQ(pruned.pairs, 1u);
  EXPECT_EQ(book().prune("ann").memories, 0u);
  const fs::path directory = base_ / "one" / "ann_smith";
  const StoreRows::Kept kept = StoreRows::read(directory);
  ASSERT_EQ(kept.memories.size(), 6u);
  EXPECT_TRUE(kept.memories[2].embedding.empty() && kept.memories[2].page_content.empty());
  EXPECT_EQ(kept.memories[3].metadata_json, "{}");
  EXPECT_FALSE(kept.memories[4].embedding.empty());
  // The store open all along lists the pruned rows empty too, on every branch.
  {
    const StoreLease open = stores_->acquire("ann_smith");
    Lines every;
    for (const auto& placed : open->newest(100, 100, VectorStore::Branches::all)) every.push_back(placed.doc.page_content);
    EXPECT_EQ(every, (Lines{"s6", "s5", "", "", "s2", "s1"}));
    EXPECT_EQ(open->newest(4, 1, VectorStore::Branches::all).at(0).doc.metadata, Json::object());
  }

  // Positions stay taken: the store loads its tombstones, and every branch answers as before.
  stores_ = open_root(base_ / "one");
  EXPECT_EQ(lines(*stores_, "ann_smith"), (Lines{"s1", "s2", "s6"}));
  say(*stores_, "ann", "smith", "s7");
  book().restore("ann", "b");
  EXPECT_EQ(lines(*stores_, "ann_smith"), (Lines{"s1", "s2", "s5"}));
  EXPECT_EQ(StoreRows::committed(directory), 7u);
}

TEST_F(CheckpointBookTest, ErasedPairsStartAfreshAndErasedPlayersLoseTheirCheckpoints) {
  say(*stores_, "ann", "smith", "s1");
  say(*stores_, "ann", "guard", "g1");
  book().record("ann", "a");
  say(*stores_, "ann", "smith", "s2");
  book().restore("ann", "a");
  ASSERT_TRUE(stores_->erase("ann_smith", [&] {
    book().forget_pair("ann_smith");
    return true;
  }));
  say(*stores_, "ann", "smith", "fresh");
  EXPECT_EQ(lines(*stores_, "ann_smith"), Lines{"fresh"});
  ASSERT_EQ(book().list("ann").size(), 1u);
  EXPECT_EQ(book().list("ann")[0].pairs, 1u);
  EXPECT_EQ(book().list("ann")[0].memories, 1u);
  book().forget_player("ann");
  EXPECT_TRUE(book().list("ann").empty());

  // A pair whose directory went while the service was stopped starts afresh at the next start.
  book().record("ann", "b");
  say(*stores_, "ann", "guard", "g2");
  book().restore("ann", "b");
  stores_.reset();
  fs::remove_all(base_ / "one" / "ann_guard");
  stores_ = open_root(base_ / "one");
  EXPECT_EQ(book().list("ann")[0].pairs, 1u);
  say(*stores_, "ann", "guard", "anew");
  EXPECT_EQ(lines(*stores_, "ann_guard"), Lines{"anew"});
}

// A crash between the journal's commit and the import's own leaves pairs in place that the
// next start removes, with the journal.
TEST_F(CheckpointBookTest, StartUndoesAnInterruptedImport) {
  say(*stores_, "ann", "smith", "s1");
  book().record("ann", "first");  // makes the book file
  stores_.reset();
  const fs::path root = base_ / "one";
  fs::create_directory(root / ".importing-1-1");
  fs::create_directory(root / ".importing-1-1" / "ann_guard");
  {
    SqliteDb db(root / SqliteCheckpointBook::kFileName, SQLITE_OPEN_READWRITE, 1000);
    db.exec("INSERT INTO import_journal (staging, memory_key) VALUES ('.importing-1-2', 'ann_bard'),"
            " ('.importing-1-2', 'ann_guard')");
  }
  fs::create_directory(root / "ann_bard");
  StoreRows::write(root / "ann_bard", "ann_bard", kModel, PairIds{"ann", "bard"}, 8, {KeptMemory{"d1", "{}", vector_of("d1")}});
  stores_ = open_root(root);
  EXPECT_EQ(stores_->catalogue().keys(), Lines{"ann_smith"});
  EXPECT_FALSE(fs::exists(root / ".importing-1-1"));
  EXPECT_EQ(lines(*stores_, "ann_smith"), Lines{"s1"});
  EXPECT_EQ(book().record("ann", "a").pairs, 1u);
}

}  // namespace
}  // namespace npc
