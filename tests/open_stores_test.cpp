// Tests of the registry of open stores as a bounded cache: what a closed pair answers when it
// opens again, that a leased store is never closed, adds racing closes, erasure beside it, and
// many pairs under a small descriptor limit; and of the bound on the stores' connections, which
// close while their pairs stay loaded.
#include "clients/store/open_stores.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32  // the cases that need them are POSIX-only
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clients/store/sqlite/connection_pool.hpp"
#include "clients/store/sqlite/sqlite_catalogue.hpp"
#include "clients/store/sqlite/sqlite_vector_store.hpp"
#include "clients/store/sqlite/store_file.hpp"

namespace npc {
namespace {

namespace fs = std::filesystem;

std::vector<float> vector_of(std::size_t i) {
  return {1.0f, static_cast<float>(i % 7), static_cast<float>(i % 3), 0.5f};
}

// A memory whose metadata holds a string, an integer and members out of alphabetical order.
MemoryDoc memory(const std::string& text, int importance) {
  MemoryDoc doc;
  doc.page_content = text;
  doc.metadata = Json::object();
  doc.metadata["speaker"] = "player";
  doc.metadata["importance"] = importance;
  doc.metadata["emotion"] = "calm";
  return doc;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

class OpenStoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("npc-open-stores-" + std::to_string(::getpid()));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<OpenStores> make(OpenStores::Limits limits, ConnectionPool& pool = ConnectionPool::shared()) {
    auto catalogue = std::make_unique<SqliteCatalogue>(root_, "fake-embedding-1", pool);
    catalogue->prepare();
    return std::make_unique<OpenStores>(std::move(catalogue), limits);
  }

  static void add(OpenStores& stores, const std::string& key, std::size_t count) {
    StoreLease lease = stores.acquire(key);
    for (std::size_t i = 0; i < count; ++i)
      lease->add_embedded(memory(key + " line " + std::to_string(i), static_cast<int>(i)), vector_of(i));
  }

  // Everything a pair answers: its memories newest first, and a search's order and scores.
  static std::string answers(OpenStores& stores, const std::string& key) {
    StoreLease lease = stores.acquire(key);
    Json out = Json::array();
    for (const auto& placed : lease->newest(lease->size(), 1000))
      out.push_back(Json{{"position", placed.position}, {"doc", to_json(placed.doc)}});
    for (const auto& scored : lease->search_embedded_scored(vector_of(2), 3))
      out.push_back(Json{{"position", scored.position}, {"similarity", scored.similarity}, {"doc", to_json(scored.doc)}});
    return out.dump();
  }

  fs::path root_;
};

// Either bound closes idle pairs, and a closed pair answers exactly as it did, metadata
// members in their order and of their kinds.
TEST_F(OpenStoresTest, AClosedPairAnswersAsBeforeWhenItOpensAgain) {
  struct Case {
    const char* bound;
    OpenStores::Limits limits;
  };
  const std::vector<Case> cases = {
      {"pairs", {.max_pairs = 2}},
      {"bytes", {.max_bytes = 1}},  // every idle pair is over it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    SetUp();
    auto stores = make(c.limits);
    add(*stores, "alice_smith", 6);
    const std::string before = answers(*stores, "alice_smith");
    EXPECT_THAT(before, ::testing::HasSubstr(R"({"speaker":"player","importance":5,"emotion":"calm"})"));
    // Each used twice, so that they rank above alice_smith, which was used twice before them.
    for (const char* other : {"bob_smith", "carol_smith", "dave_smith"}) {
      add(*stores, other, 2);
      stores->acquire(other);
    }
    const OpenStores::Counts pressed = stores->counts();
    EXPECT_LE(pressed.open_pairs, 2u);
    EXPECT_GE(pressed.evictions, 2u);
    EXPECT_EQ(answers(*stores, "alice_smith"), before);
    const OpenStores::Counts after = stores->counts();
    EXPECT_EQ(after.misses, pressed.misses + 1) << "the closed pair was opened again";
    stores.reset();
    TearDown();
  }
}

// The counts for /metrics come from each store's figures at its open and at the end of its
// last lease, not from the stores themselves: an add under a lease still held shows once the
// lease ends, an erased or closed pair takes its part off, and an acquire never waits for them.
TEST_F(OpenStoresTest, MemoryCountFollowsLeaseEndsAndCloses) {
  auto stores = make({.max_pairs = 2});
  add(*stores, "alice_smith", 3);
  add(*stores, "bob_smith", 2);
  EXPECT_EQ(stores->memory_count(), 5u);
  const std::size_t bytes_of_two = stores->counts().resident_bytes;
  {
    StoreLease lease = stores->acquire("alice_smith");
    lease->add_embedded(memory("held", 1), vector_of(1));
    EXPECT_EQ(stores->memory_count(), 5u) << "counted at the lease's end";
    EXPECT_EQ(stores->counts().resident_bytes, bytes_of_two);
  }
  EXPECT_EQ(stores->memory_count(), 6u);
  EXPECT_GT(stores->counts().resident_bytes, bytes_of_two);
  add(*stores, "carol_smith", 1);  // closes bob_smith, leased once
  EXPECT_EQ(stores->size(), 2u);
  EXPECT_EQ(stores->memory_count(), 5u);
  EXPECT_TRUE(stores->erase("alice_smith", [] { return true; }));
  EXPECT_EQ(stores->memory_count(), 1u);
  EXPECT_TRUE(stores->erase("carol_smith", [] { return true; }));
  EXPECT_EQ(stores->memory_count(), 0u);
  EXPECT_EQ(stores->counts().resident_bytes, 0u);
}

// A pair opened again from its file takes its next saves in the room its open left, so that a
// cache that keeps closing and opening pairs does not copy every vector at each first save;
// that room is a sixteenth of the rows, and a pair of a few rows gets none.
TEST_F(OpenStoresTest, APairOpenedAgainTakesItsNextSavesWithoutGrowing) {
  auto stores = make({});
  add(*stores, "alice_smith", 160);
  add(*stores, "bob_smith", 3);
  stores.reset();  // closes both; the next registry opens them from their files

  stores = make({});
  StoreLease alice = stores->acquire("alice_smith");
  const std::size_t opened = alice->resident_bytes();
  for (std::size_t i = 0; i < 10; ++i) alice->add_embedded(memory("after " + std::to_string(i), 1), vector_of(i));
  EXPECT_EQ(alice->resident_bytes(), opened) << "a save after the open grew the index";
  EXPECT_EQ(alice->size(), 170u);

  StoreLease bob = stores->acquire("bob_smith");
  const std::size_t small = bob->resident_bytes();
  bob->add_embedded(memory("after", 1), vector_of(4));
  EXPECT_GT(bob->resident_bytes(), small) << "a pair of three rows was given room";
}

// The bytes bound counts what a pair grew while it was leased: pairs of a population, each
// opened empty, written once and never leased again, are closed once over it.
TEST_F(OpenStoresTest, PairsWrittenOnceAreHeldWithinTheBytesBound) {
  std::size_t one_pair = 0;
  {
    auto probe = make({});
    add(*probe, "probe_smith", 1);
    one_pair = probe->counts().resident_bytes;
  }
  ASSERT_GT(one_pair, 0u);
  auto stores = make({.max_bytes = 4 * one_pair});
  for (int i = 0; i < 20; ++i) add(*stores, "pair" + std::to_string(i) + "_smith", 1);
  const OpenStores::Counts counts = stores->counts();
  // The last pair's add is counted at its lease's end and trimmed at the next open.
  EXPECT_LE(counts.resident_bytes, 5 * one_pair);
  EXPECT_GE(counts.evictions, 15u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(stores->acquire("pair" + std::to_string(i) + "_smith")->size(), 1u);
}

// Pairs the game talks to now stay open over pairs leased twice long ago, even while new
// pairs keep arriving: a pair opened again soon after its close counts as leased again, and
// the pairs leased twice are closed first once they outnumber the others three to one.
TEST_F(OpenStoresTest, PairsInUseNowOutlastPairsUsedTwiceLongAgo) {
  auto stores = make({.max_pairs = 4});
  for (const char* old : {"old1_smith", "old2_smith", "old3_smith"}) {
    add(*stores, old, 1);
    stores->acquire(old);
  }
  std::vector<std::size_t> misses_per_round;
  for (int round = 0; round < 6; ++round) {
    const std::size_t before = stores->counts().misses;
    stores->acquire("now1_smith");
    stores->acquire("now2_smith");
    stores->acquire("fresh" + std::to_string(round) + "_smith");
    misses_per_round.push_back(stores->counts().misses - before);
    EXPECT_LE(stores->counts().open_pairs, 4u);
  }
  // Only the new pair of each round opens once the two in use have come back.
  EXPECT_THAT(std::vector<std::size_t>(misses_per_round.begin() + 2, misses_per_round.end()),
              ::testing::Each(1u));
  EXPECT_EQ(stores->acquire("old1_smith")->size(), 1u) << "a closed pair opens again whole";
}

// A leased store stays open however far the registry is over its bound, and the key's other
// users get the same store; once the lease goes, the pair is closed like any other.
TEST_F(OpenStoresTest, ALeasedStoreIsNeverClosedUnderItsUser) {
  auto stores = make({.max_pairs = 1});
  add(*stores, "alice_smith", 3);
  StoreLease held = stores->acquire("alice_smith");
  for (int i = 0; i < 20; ++i) add(*stores, "pair" + std::to_string(i) + "_smith", 1);
  EXPECT_EQ(stores->acquire("alice_smith").get(), held.get());
  EXPECT_EQ(held->search_embedded(vector_of(1), 5).size(), 3u);
  EXPECT_EQ(held->size(), 3u);
  // Over the bound by the leased one only: no request failed for want of room.
  EXPECT_LE(stores->size(), 2u);
  // A caller that would rather wait than go over the bound is told to while every open store
  // is leased, and opens nothing; an idle one makes room for it.
  StoreLease other = stores->acquire("pair19_smith");
  EXPECT_THROW(stores->acquire("waiting_smith", OpenStores::WhenFull::refuse), StoresAllInUse);
  EXPECT_EQ(stores->size(), 2u);
  other = StoreLease();
  EXPECT_EQ(stores->acquire("waiting_smith", OpenStores::WhenFull::refuse)->size(), 0u);
  EXPECT_EQ(stores->size(), 2u);
  held = StoreLease();
  add(*stores, "last_smith", 1);
  EXPECT_EQ(stores->size(), 1u);
  EXPECT_EQ(stores->acquire("alice_smith")->size(), 3u);
}

// Adds to one pair from two threads while two others open pairs to close it again and again:
// every add lands once, and a close never runs beside a store of the same key.
TEST_F(OpenStoresTest, AddsRacingClosesLandOnce) {
  auto stores = make({.max_pairs = 1});
  constexpr int kAddsPerThread = 40;
  std::atomic<bool> adding{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAddsPerThread; ++i) {
        StoreLease lease = stores->acquire("alice_smith");
        const std::size_t before = lease->size();
        lease->add_embedded(memory("t" + std::to_string(t) + " add " + std::to_string(i), i), vector_of(i));
        EXPECT_GT(lease->size(), before);
      }
    });
  std::atomic<int> pressure{0};
  std::vector<std::thread> pressing;
  for (int t = 0; t < 2; ++t)
    pressing.emplace_back([&, t] {
      for (int i = 0; adding; ++i) {
        add(*stores, "t" + std::to_string(t) + "p" + std::to_string(i % 5) + "_smith", i % 5 == 0 ? 1 : 0);
        ++pressure;
      }
    });
  for (auto& thread : threads) thread.join();
  adding = false;
  for (auto& thread : pressing) thread.join();
  EXPECT_GT(stores->counts().evictions, 0u);

  stores = make({});  // every store read afresh from its file
  StoreLease lease = stores->acquire("alice_smith");
  ASSERT_EQ(lease->size(), 2u * kAddsPerThread);
  std::set<std::string> texts;
  for (const auto& placed : lease->newest(lease->size(), 1000)) texts.insert(placed.doc.page_content);
  EXPECT_EQ(texts.size(), 2u * kAddsPerThread);
}

// An erasure of a pair the cache has closed removes it, and one of an idle open pair takes it
// out of the cache: neither leaves a store behind.
TEST_F(OpenStoresTest, ErasureFindsClosedAndOpenPairsAlike) {
  auto stores = make({.max_pairs = 1});
  add(*stores, "alice_smith", 2);
  add(*stores, "bob_smith", 2);  // closes alice_smith
  EXPECT_TRUE(stores->erase("alice_smith", [] { return true; }));
  EXPECT_TRUE(stores->erase("bob_smith", [] { return true; }));
  EXPECT_EQ(stores->size(), 0u);
  EXPECT_EQ(stores->counts().resident_bytes, 0u);
  EXPECT_EQ(stores->acquire("alice_smith")->size(), 0u);
  EXPECT_EQ(stores->acquire("bob_smith")->size(), 0u);
}

#ifndef _WIN32  // Windows has no descriptor limit
// 200 pairs each saved to and searched in a child whose descriptor limit is 64, with the bound
// the limit allows and with none at all: a failed open closes idle stores and tries again.
TEST_F(OpenStoresTest, ManyPairsUnderADescriptorLimitOf64AreAllServed) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers probe memory through a pipe of their own, which a process out of
  // descriptors cannot open: they would report the exceptions thrown here as corrupt.
  GTEST_SKIP() << "the sanitizers need descriptors this test uses up";
#endif
  struct Case {
    const char* bound;
    OpenStores::Limits limits;
  };
  const std::vector<Case> cases = {{"16 pairs", {.max_pairs = 16}}, {"unbounded", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    SetUp();
    auto stores = make(c.limits);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      rlimit limit{64, 64};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(2);
      try {
        for (int i = 0; i < 200; ++i) {
          const std::string key = "player" + std::to_string(i) + "_smith";
          add(*stores, key, 1);
          if (stores->acquire(key)->search_embedded(vector_of(0), 5).size() != 1) std::_Exit(3);
        }
        // Pairs whose connections were closed long ago take one more memory each.
        for (int i = 0; i < 200; i += 37) add(*stores, "player" + std::to_string(i) + "_smith", 1);
        for (int i = 0; i < 200; ++i)
          if (stores->acquire("player" + std::to_string(i) + "_smith")->size() != (i % 37 == 0 ? 2u : 1u)) std::_Exit(4);
        // Without a bound on pairs, the descriptor limit closes connections, never pairs.
        if (c.limits.max_pairs > 200 && (stores->counts().evictions != 0 || stores->size() != 200)) std::_Exit(5);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::_Exit(1);
      }
      std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    stores = make({});  // what the child wrote, read afresh from the files
    for (int i = 0; i < 200; i += 13)
      EXPECT_EQ(stores->acquire("player" + std::to_string(i) + "_smith")->size(), i % 37 == 0 ? 2u : 1u) << i;
    stores.reset();
    TearDown();
  }
}
#endif

// Pairs within both bounds, the cache's and the connections': a pair whose connection or whose
// store was closed answers exactly as before, an add made through a connection opened anew
// lands once, the stores hold no more descriptors than their open connections, and each store
// closed for good has its whole content in its file, without its log, where a restart finds it.
TEST_F(OpenStoresTest, PairsWithinTheCacheAndConnectionBoundsKeepTheirAnswersAndAdds) {
  struct Case {
    const char* bound;
    OpenStores::Limits limits;
    std::size_t connections;
  };
  const std::vector<Case> cases = {
      {"1 connection", {}, 1},
      {"3 connections", {}, 3},
      {"2 pairs, 1 connection", {.max_pairs = 2}, 1},
      {"4 pairs, 8 connections", {.max_pairs = 4}, 8},
  };
  constexpr int kPairs = 6;
  auto key = [](int p) { return "player" + std::to_string(p) + "_smith"; };
  auto ids = [](int p) { return PairIds{"player" + std::to_string(p), "smith"}; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    SetUp();
    ConnectionPool pool(c.connections);
    auto stores = make(c.limits, pool);
    const std::size_t descriptors_before = open_descriptors();
    for (int p = 0; p < kPairs; ++p) {
      stores->acquire(key(p), ids(p));
      add(*stores, key(p), 3);
      EXPECT_LE(pool.size(), c.connections);
    }
    std::vector<std::string> before;
    for (int p = 0; p < kPairs; ++p) before.push_back(answers(*stores, key(p)));
    for (int p = 0; p < kPairs; ++p) EXPECT_EQ(answers(*stores, key(p)), before[p]) << p;
    for (int p = 0; p < kPairs; ++p) {
      StoreLease lease = stores->acquire(key(p));
      lease->add_embedded(memory("after", 9), vector_of(4));
      EXPECT_EQ(lease->size(), 4u) << p;
    }
    EXPECT_LE(pool.size(), c.connections);
#ifndef _WIN32  // no /proc on Windows (under Wine it lists Wine's own descriptors)
    // Three for each open connection, and three for the index of pairs.
    EXPECT_LE(open_descriptors(), descriptors_before + 3 * c.connections + 3);
#else
    (void)descriptors_before;
#endif
    stores.reset();
    EXPECT_EQ(pool.size(), 0u);

    const fs::path copy = root_.string() + "-copy";
    fs::remove_all(copy);
    fs::create_directories(copy);
    fs::copy_file(StoreFile::in(root_ / key(0)), StoreFile::in(copy));
    EXPECT_EQ(SqliteVectorStore::open(copy, key(0), "fake-embedding-1", pool)->size(), 4u) << "the file alone";
    fs::remove_all(copy);

    stores = make({}, pool);  // a restart
    for (int p = 0; p < kPairs; ++p) {
      StoreLease lease = stores->acquire(key(p));
      ASSERT_EQ(lease->size(), 4u) << p;
      const auto placed = lease->newest(4, 4);
      EXPECT_EQ(placed.front().doc.page_content, "after");
      EXPECT_EQ(placed.back().doc.page_content, key(p) + " line 0");
      EXPECT_EQ(lease->recorded_pairs().pairs, std::vector<PairIds>{ids(p)});
    }
    stores.reset();
    TearDown();
  }
}

#ifndef _WIN32  // Windows has no descriptor limit
// A pool of the default bound counts the descriptors the process holds: 300 more held by
// others leave it 100 connections fewer.
TEST(ConnectionPoolTest, TheBoundShrinksAsTheProcessHoldsMoreDescriptors) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 2048) GTEST_SKIP() << "a soft descriptor limit of 2,048 or more";
  const std::size_t before = ConnectionPool().max_open();
  std::vector<int> held;
  for (int i = 0; i < 300; ++i) held.push_back(::open("/dev/null", O_RDONLY));
  const std::size_t after = ConnectionPool().max_open();
  for (int fd : held) ::close(fd);
  EXPECT_EQ(before - after, 100u);
}
#endif

// A store's load holds its file's descriptors before the pool counts them: beyond the bound,
// another load waits for one to end.
TEST(ConnectionPoolTest, ALoadBeyondTheBoundWaitsForAnotherToEnd) {
  ConnectionPool pool(8);
  std::vector<ConnectionPool::LoadSlot> loading;
  for (std::size_t i = 0; i < pool.max_loading(); ++i) loading.push_back(pool.load_slot());
  std::atomic<bool> started{false};
  std::thread next([&] {
    const ConnectionPool::LoadSlot slot = pool.load_slot();
    started = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(started);
  loading.pop_back();
  next.join();
  EXPECT_TRUE(started);
}

}  // namespace
}  // namespace npc
