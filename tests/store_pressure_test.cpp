// The open stores under pressure, through their public interface: more pairs writing at once
// than the connection pool keeps connections, and which pair the cache closes when every open
// pair has been leased again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clients/store/open_stores.hpp"
#include "clients/store/sqlite/connection_pool.hpp"
#include "clients/store/sqlite/sqlite_catalogue.hpp"

namespace npc {
namespace {

namespace fs = std::filesystem;

class StorePressureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "npc-store-pressure-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::unique_ptr<OpenStores> make(OpenStores::Limits limits, ConnectionPool& pool = ConnectionPool::shared()) {
    auto catalogue = std::make_unique<SqliteCatalogue>(root_, "fake-embedding-1", pool);
    catalogue->prepare();
    return std::make_unique<OpenStores>(std::move(catalogue), limits);
  }

  static MemoryDoc memory(const std::string& text) { return MemoryDoc{text, Json{{"speaker", "player"}}}; }

  fs::path root_;
};

// Six pairs written at once through a pool that keeps one connection: each write opens its
// pair's connection and takes the others' away, and a connection is never taken from a pair
// while it writes. Every add lands once, in its own pair, and a restart reads them all.
TEST_F(StorePressureTest, PairsWritingAtOnceShareAPoolOfOneConnection) {
  constexpr int kPairs = 6;
  constexpr int kAddsEach = 150;
  auto key = [](int p) { return "writer" + std::to_string(p) + "_smith"; };
  ConnectionPool pool(1);
  {
    auto stores = make({}, pool);
    std::vector<std::thread> writers;
    for (int p = 0; p < kPairs; ++p) {
      writers.emplace_back([&, p] {
        try {
          for (int i = 0; i < kAddsEach; ++i) {
            StoreLease lease = stores->acquire(key(p));
            lease->add_embedded(memory(key(p) + " " + std::to_string(i)),
                                {1.0f, static_cast<float>(i % 5), static_cast<float>(p), 0.5f});
          }
        } catch (const std::exception& e) {
          ADD_FAILURE() << key(p) << ": " << e.what();
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_LE(pool.size(), 1u);
  }
  auto restarted = make({}, pool);
  for (int p = 0; p < kPairs; ++p) {
    SCOPED_TRACE(key(p));
    StoreLease lease = restarted->acquire(key(p));
    ASSERT_EQ(lease->size(), std::size_t{kAddsEach});
    std::set<std::string> texts;
    for (const auto& placed : lease->newest(kAddsEach, kAddsEach)) {
      EXPECT_TRUE(placed.doc.page_content.starts_with(key(p) + " ")) << placed.doc.page_content;
      texts.insert(placed.doc.page_content);
    }
    EXPECT_EQ(texts.size(), std::size_t{kAddsEach}) << "a memory stored twice";
  }
}

// When every open pair has been leased again, the cache closes the one leased again least
// recently, whatever order they were first opened or first leased again in.
TEST_F(StorePressureTest, AmongPairsLeasedAgainTheLeastRecentlyLeasedIsClosed) {
  struct Case {
    const char* name;
    std::vector<std::string> leases;  // after each pair was opened and leased once more, in order a, b, c
    std::string closed;
  };
  const std::vector<Case> cases = {
      {"no further lease", {}, "a_smith"},
      {"the first leased again", {"a_smith"}, "b_smith"},
      {"two leased again", {"a_smith", "b_smith"}, "c_smith"},
      {"leased again in reverse", {"c_smith", "b_smith", "a_smith"}, "c_smith"},
      {"one leased twice more", {"b_smith", "a_smith", "b_smith"}, "c_smith"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto stores = make({.max_pairs = 3});
    for (const char* key : {"a_smith", "b_smith", "c_smith"}) {
      stores->acquire(key)->add_embedded(memory(key), {1.0f, 0.0f});
      stores->acquire(key);
    }
    for (const std::string& key : c.leases) stores->acquire(key);
    ASSERT_EQ(stores->counts().evictions, 0u);
    stores->acquire("new_smith");  // a fourth pair: one of the three must go
    EXPECT_EQ(stores->counts().evictions, 1u);
    for (const char* key : {"a_smith", "b_smith", "c_smith"}) {
      const bool open = static_cast<bool>(stores->acquire_if_open(key, PairIds{std::string(key, 1), "smith"}));
      EXPECT_EQ(open, key != c.closed) << key;
    }
  }
}

}  // namespace
}  // namespace npc
