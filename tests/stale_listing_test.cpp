// Paging through a store root's pairs when the index of pairs still holds rows of stores that
// were removed behind the catalogue's back, wherever those rows fall among the live ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/store/sqlite/sqlite_catalogue.hpp"
#include "clients/store/sqlite/sqlite_vector_store.hpp"
#include "clients/store/sqlite/store_file.hpp"

namespace npc {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

// Every page at `limit` pairs, as player ids; each page but the last holds `limit` pairs.
std::vector<std::string> all_pages(StoreCatalogue& catalogue, std::size_t limit) {
  std::vector<std::string> players;
  std::optional<std::string> cursor;
  for (int pages = 0; pages < 100; ++pages) {
    const StoreCatalogue::PairPage page = catalogue.list_pairs("", cursor, limit);
    for (const auto& pair : page.pairs) players.push_back(pair.ids.player_id);
    cursor = page.next_cursor;
    if (!cursor) break;
    EXPECT_EQ(page.pairs.size(), limit) << "a page before the last one is short";
  }
  return players;
}

// A page that meets a stale row goes on to the next live pair, and the next page starts after
// it: every live pair is listed once, in order, at every page size.
TEST(StaleListingTest, EveryPageListsTheNextLivePairPastRowsWhoseStoreIsGone) {
  struct Case {
    const char* name;
    std::vector<std::string> players;
    std::vector<std::string> removed;
  };
  const std::vector<Case> cases = {
      {"one in the middle", {"alice", "bob", "carol"}, {"bob"}},
      {"the first", {"alice", "bob", "carol"}, {"alice"}},
      {"two in a row", {"alice", "bob", "carol", "dave", "erin"}, {"bob", "carol"}},
      {"every other one", {"alice", "bob", "carol", "dave", "erin", "frank"}, {"bob", "dave", "frank"}},
      {"all but one", {"alice", "bob", "carol", "dave"}, {"alice", "bob", "dave"}},
  };
  for (const Case& c : cases) {
    for (std::size_t limit : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(c.name) + ", limit " + std::to_string(limit));
      std::string pattern = (fs::temp_directory_path() / "npc-stale-listing-XXXXXX").string();
      ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
      const fs::path root = pattern;
      {
        SqliteCatalogue catalogue(root, "test-embedding-model");
        catalogue.prepare();
        for (const std::string& player : c.players) {
          std::unique_ptr<VectorStore> store = catalogue.open(player + "_npc");
          store->record_pair(PairIds{player, "npc"});
          store->add_embedded(MemoryDoc{"hello", Json{{"speaker", "player"}}}, {1, 0});
        }
        // Listed once, so the index holds every row before the stores go.
        ASSERT_EQ(all_pages(catalogue, 500).size(), c.players.size());
        for (const std::string& player : c.removed) fs::remove(StoreFile::in(root / (player + "_npc")));
        std::vector<std::string> live;
        for (const std::string& player : c.players)
          if (std::find(c.removed.begin(), c.removed.end(), player) == c.removed.end()) live.push_back(player);
        EXPECT_THAT(all_pages(catalogue, limit), ElementsAreArray(live));
        EXPECT_THAT(all_pages(catalogue, limit), ElementsAreArray(live)) << "once the stale rows are dropped";
      }
      std::error_code ignored;
      fs::remove_all(root, ignored);
    }
  }
}

}  // namespace
}  // namespace npc
