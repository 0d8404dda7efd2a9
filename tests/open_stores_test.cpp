// Tests of the registry of open stores as a bounded cache: what a closed pair answers when it
// opens again, that a leased store is never closed, adds racing closes, erasure beside it, and
// many pairs under a small descriptor limit.
#include "clients/store/open_stores.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "clients/store/sqlite/sqlite_catalogue.hpp"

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

class OpenStoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("npc-open-stores-" + std::to_string(::getpid()));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<OpenStores> make(OpenStores::Limits limits) {
    auto catalogue = std::make_unique<SqliteCatalogue>(root_, "fake-embedding-1");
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
        for (int i = 0; i < 200; i += 37)
          if (stores->acquire("player" + std::to_string(i) + "_smith")->size() != 1) std::_Exit(4);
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
    stores.reset();
    TearDown();
  }
}

}  // namespace
}  // namespace npc
