// Listing the pairs of an SQLite store root a page at a time: the order, the filter, cursors
// that hold while pairs come and go, and the index of pairs kept true to the store files when
// it is missing, stale or unreadable.
#ifndef _WIN32  // the cases that need them are POSIX-only
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clients/store/sqlite/catalogue_index.hpp"
#include "clients/store/sqlite/sqlite_catalogue.hpp"
#include "clients/store/sqlite/sqlite_vector_store.hpp"
#include "clients/store/sqlite/store_file.hpp"

namespace npc {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr const char* kModel = "test-embedding-model";

class PairListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pair-listing-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    catalogue_ = std::make_unique<SqliteCatalogue>(root_, kModel);
    catalogue_->prepare();
  }
  void TearDown() override {
    catalogue_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static MemoryDoc memory(const std::string& text, const std::string& timestamp) {
    return MemoryDoc{text, Json{{"speaker", "player"}, {"timestamp", timestamp}}};
  }

  // The pair's store through the catalogue, as a request uses it: its ids recorded, then
  // `count` memories, the last one stamped `timestamp`.
  void save(const std::string& player, const std::string& npc, std::size_t count,
            const std::string& timestamp = "2025-01-02T10:00:00.000001") {
    const std::string key = player + "_" + npc;
    std::unique_ptr<VectorStore> store = catalogue_->open(key);
    store->record_pair(PairIds{player, npc});
    for (std::size_t i = 0; i < count; ++i) store->add_embedded(memory("line " + std::to_string(i), timestamp), {1, 0});
  }

  // Every page of the listing for `filter`, `limit` pairs at a time, as "player/npc" names.
  std::vector<std::string> all_pages(const std::string& filter, std::size_t limit) {
    std::vector<std::string> names;
    std::optional<std::string> cursor;
    do {
      const StoreCatalogue::PairPage page = catalogue_->list_pairs(filter, cursor, limit);
      EXPECT_LE(page.pairs.size(), limit);
      for (const auto& pair : page.pairs) names.push_back(pair.ids.player_id + "/" + pair.ids.npc_id);
      cursor = page.next_cursor;
    } while (cursor);
    return names;
  }

  std::map<std::string, std::size_t> counts() {
    std::map<std::string, std::size_t> out;
    for (const auto& pair : catalogue_->list_pairs("", std::nullopt, 500).pairs) out[pair.memory_key] = pair.count;
    return out;
  }

  // A new catalogue over the same root, as the next start of the service makes.
  void restart() {
    catalogue_.reset();
    catalogue_ = std::make_unique<SqliteCatalogue>(root_, kModel);
    catalogue_->prepare();
  }

  fs::path index_file() const { return root_ / CatalogueIndex::kFileName; }

  fs::path root_;
  std::unique_ptr<SqliteCatalogue> catalogue_;
};

TEST_F(PairListingTest, PagesInKeyOrderWithTheFilterAppliedBeforeTheLimit) {
  save("alice", "brom", 3, "2025-01-02T10:00:03.000001");
  save("alice", "mara", 1);
  save("bob", "mara", 2);
  save("carol", "finn", 1);
  save("Dave", "Smith", 1);
  // Two pairs whose keys agree share one store, and both are listed with its count.
  save("a_b", "c", 1);
  save("a", "b_c", 0);

  struct Case {
    std::string filter;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", {"Dave/Smith", "a/b_c", "a_b/c", "alice/brom", "alice/mara", "bob/mara", "carol/finn"}},
      {"mara", {"alice/mara", "bob/mara"}},
      {"MARA", {"alice/mara", "bob/mara"}},   // ASCII letters match in any case
      {"smi", {"Dave/Smith"}},
      {"b_c", {"a/b_c"}},                      // an id, not the key: a_b/c does not hold it
      {"%", {}},                               // a plain text, never a pattern
      {"nobody", {}},
  };
  for (const Case& c : cases) {
    for (std::size_t limit : {1u, 2u, 3u, 500u}) {
      SCOPED_TRACE("filter \"" + c.filter + "\", limit " + std::to_string(limit));
      EXPECT_THAT(all_pages(c.filter, limit), ElementsAreArray(c.expected));
    }
  }

  const StoreCatalogue::PairPage first = catalogue_->list_pairs("alice", std::nullopt, 1);
  ASSERT_EQ(first.pairs.size(), 1u);
  EXPECT_EQ(first.pairs[0].memory_key, "alice_brom");
  EXPECT_EQ(first.pairs[0].count, 3u);
  EXPECT_EQ(first.pairs[0].newest_timestamp, "2025-01-02T10:00:03.000001");
  EXPECT_FALSE(first.pairs[0].error);
  EXPECT_TRUE(first.next_cursor);
  // The last page says so; a cursor that no page gave is refused.
  EXPECT_FALSE(catalogue_->list_pairs("alice", first.next_cursor, 1).next_cursor);
  for (const std::string cursor : {"", "abc", "[1,2]", "[\"a\"]", "{\"a\":1}"}) {
    SCOPED_TRACE(cursor);
    EXPECT_THROW(catalogue_->list_pairs("", cursor, 2), std::invalid_argument);
  }
}

// Pairs added and erased between pages: every pair present throughout is listed once, an
// erased pair is never listed after its erasure, and a pair added behind the cursor waits for
// the next listing.
TEST_F(PairListingTest, ACursorHoldsWhilePairsAreAddedAndErased) {
  for (const std::string player : {"b", "d", "f", "h", "j"}) save(player, "npc", 1);

  StoreCatalogue::PairPage page = catalogue_->list_pairs("", std::nullopt, 2);
  std::vector<std::string> seen;
  for (const auto& pair : page.pairs) seen.push_back(pair.ids.player_id);
  ASSERT_THAT(seen, ElementsAre("b", "d"));

  save("a", "npc", 1);       // behind the cursor
  save("e", "npc", 1);       // ahead of it
  ASSERT_TRUE(catalogue_->erase("f_npc"));
  save("d", "npc", 1);       // the last pair of the page gains a memory
  while (page.next_cursor) {
    page = catalogue_->list_pairs("", page.next_cursor, 2);
    for (const auto& pair : page.pairs) seen.push_back(pair.ids.player_id);
    if (seen.size() == 4) {
      ASSERT_TRUE(catalogue_->erase("j_npc"));
      save("i", "npc", 2);
    }
  }
  EXPECT_THAT(seen, ElementsAre("b", "d", "e", "h", "i"));
  EXPECT_THAT(all_pages("", 500), ElementsAre("a/npc", "b/npc", "d/npc", "e/npc", "h/npc", "i/npc"));
}

TEST_F(PairListingTest, APairWithoutAStoreIsNeverListed) {
  save("alice", "brom", 1);
  save("bob", "mara", 1);
  save("carol", "finn", 1);
  fs::create_directories(root_ / "dave_eve");  // a directory that never got a store
  std::ofstream(root_ / "notes_txt") << "a file, not a pair";
  // A store removed behind the catalogue's back, and a directory renamed away.
  fs::remove(StoreFile::in(root_ / "bob_mara"));
  fs::rename(root_ / "carol_finn", root_ / "elsewhere");

  EXPECT_THAT(all_pages("", 1), ElementsAre("alice/brom"));
  restart();
  EXPECT_THAT(all_pages("", 1), ElementsAre("alice/brom"));
}

TEST_F(PairListingTest, TheIndexIsRebuiltWhenMissingStaleOrUnreadable) {
  save("alice", "brom", 2);
  save("bob", "mara", 1);
  save("a_b", "c", 1);  // the store records its pair: the listing names it, not a split of the key
  const std::vector<std::string> names = all_pages("", 500);
  ASSERT_THAT(names, ElementsAre("a_b/c", "alice/brom", "bob/mara"));

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;  // done to the index while no catalogue runs
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path& file) {
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
       }},
      {"not a database", [](const fs::path& file) {
         for (const char* suffix : {"-wal", "-shm"}) fs::remove(file.string() + suffix);
         std::ofstream(file, std::ios::trunc) << "this is not an index, it is text";
       }},
      {"another database", [](const fs::path& file) {
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
         SqliteVectorStore::open(file.parent_path() / "alice_brom", "alice_brom", kModel);  // not the index
         fs::copy_file(StoreFile::in(file.parent_path() / "alice_brom"), file);
       }},
  };
  std::size_t memories = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    catalogue_.reset();
    c.damage(index_file());
    // Meanwhile another program adds to a store: the rebuilt index counts it.
    SqliteVectorStore::open(root_ / "alice_brom", "alice_brom", kModel)
        ->add_embedded(memory("written outside", "2025-02-03T04:05:06.000007"), {0, 1});
    ++memories;
    restart();
    EXPECT_THAT(all_pages("", 500), ElementsAreArray(names));
    EXPECT_EQ(counts(), (std::map<std::string, std::size_t>{{"a_b_c", 1}, {"alice_brom", memories}, {"bob_mara", 1}}));
    EXPECT_EQ(catalogue_->list_pairs("alice", std::nullopt, 1).pairs.at(0).newest_timestamp,
              "2025-02-03T04:05:06.000007");
  }
}

// A crash after a store's commit and before the index's own commit reached the disk leaves an
// index that misses the add: the next start reads that store again and counts it.
TEST_F(PairListingTest, AnIndexThatLostItsLastCommitsIsRepairedAtTheNextStart) {
  save("alice", "brom", 1);
  save("bob", "mara", 1);
  catalogue_.reset();  // the index as it stood, whole on disk
  const fs::path saved = root_.string() + "-index-copy";
  fs::copy_file(index_file(), saved, fs::copy_options::overwrite_existing);

  catalogue_ = std::make_unique<SqliteCatalogue>(root_, kModel);
  catalogue_->prepare();
  {
    std::unique_ptr<VectorStore> store = catalogue_->open("alice_brom");
    store->add_embedded(memory("after the copy", "2025-03-04T05:06:07.000008"), {1, 0});
    store->add_embedded(memory("and another", "2025-03-04T05:06:08.000008"), {1, 0});
    ASSERT_EQ(counts().at("alice_brom"), 3u);
    // The process dies here: the index keeps only what the copy holds.
    catalogue_.reset();
  }
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(index_file().string() + suffix);
  fs::remove(index_file());  // copy_file on Windows (GCC 12, under Wine) refused to overwrite despite the option
  fs::copy_file(saved, index_file(), fs::copy_options::overwrite_existing);
  fs::remove(saved);

  restart();
  EXPECT_EQ(counts(), (std::map<std::string, std::size_t>{{"alice_brom", 3}, {"bob_mara", 1}}));
  EXPECT_EQ(catalogue_->list_pairs("alice", std::nullopt, 1).pairs.at(0).newest_timestamp,
            "2025-03-04T05:06:08.000008");
}

#ifndef _WIN32  // POSIX record locks, seen from a forked child
// Whether a process other than this one sees a lock of this process over SQLite's shared-lock
// bytes of `file`. Asked from a child, since fcntl reports only other processes' locks; the
// child touches nothing of SQLite's state.
bool another_process_sees_a_shared_lock(const fs::path& file) {
  const pid_t child = fork();
  if (child == 0) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0x40000002;  // SQLite's shared range: after its pending and reserved bytes
    probe.l_len = 510;
    const bool held = fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    _exit(held ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A connection in WAL mode holds a shared lock on its file for as long as it is open, and the
// last connection to close (in any process: a backup, a developer's sqlite3 shell) deletes the
// log only when it can lock the file exclusively. Reading a store's stamp after a write must
// not give that lock up: closing any descriptor of a file drops all of a process's locks on it,
// and the next close elsewhere would take the log, and the memories in it, from under the store.
TEST_F(PairListingTest, ReportingAWriteKeepsTheStoreLockedAgainstOtherProcesses) {
  std::unique_ptr<VectorStore> store = catalogue_->open("alice_brom");
  store->record_pair(PairIds{"alice", "brom"});
  store->add_embedded(memory("a line", "2025-01-02T10:00:00.000001"), {1, 0});
  const fs::path file = StoreFile::in(root_ / "alice_brom");
  EXPECT_TRUE(another_process_sees_a_shared_lock(file));
  store->add_embedded(memory("another line", "2025-01-02T10:00:01.000001"), {1, 0});
  EXPECT_EQ(counts().at("alice_brom"), 2u);  // a listing reads the stamps of the stores it reports
  EXPECT_TRUE(another_process_sees_a_shared_lock(file));
}
#endif

}  // namespace
}  // namespace npc
