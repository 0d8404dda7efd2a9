// Tests of the PostgreSQL backend that the embedded one has no counterpart for: several
// instances on one database, the schema version, the listing in SQL, and a server that stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clients/store/postgres/pg_connection.hpp"
#include "clients/store/postgres/pg_schema.hpp"
#include "clients/store/postgres/postgres_catalogue.hpp"
#include "angled_vectors.hpp"
#include "postgres_server.hpp"

namespace npc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::at_angle;

constexpr const char* kModel = "fake-embedding-1";

MemoryDoc memory(std::string text, Json metadata = Json::object()) { return MemoryDoc{std::move(text), std::move(metadata)}; }

std::vector<std::string> texts(const std::vector<MemoryDoc>& docs) {
  std::vector<std::string> out;
  for (const MemoryDoc& d : docs) out.push_back(d.page_content);
  return out;
}

class PostgresStore : public ::testing::Test {
 protected:
  // One catalogue per instance of the service, all on the one database.
  std::unique_ptr<PostgresCatalogue> instance(PgLimits limits = {}) {
    auto catalogue = std::make_unique<PostgresCatalogue>(conninfo_, kModel, limits);
    catalogue->prepare();
    return catalogue;
  }

  testing::PostgresServer server_;
  std::string conninfo_ = server_.fresh_database();
};

// What one instance commits, another finds on its next call, on a store it had already open;
// equally near memories come oldest first on both.
TEST_F(PostgresStore, AnotherInstanceSeesEveryAddOnItsNextCall) {
  auto first = instance();
  auto second = instance();
  auto here = first->open("p_n");
  auto there = second->open("p_n");
  here->add_embedded(memory("one"), at_angle(0));
  there->add_embedded(memory("two"), at_angle(0));
  here->add_embedded(memory("three", Json{{"z", 1}, {"a", "x"}}), at_angle(0));
  there->add_embedded(memory("far"), at_angle(90));
  for (auto* store : {here.get(), there.get()}) {
    SCOPED_TRACE(store == here.get() ? "first instance" : "second instance");
    EXPECT_EQ(store->size(), 4u);
    EXPECT_THAT(texts(store->search_embedded(at_angle(0), 5)), ElementsAre("one", "two", "three", "far"));
    const auto page = store->newest(4, 2);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].position, 3u);
    EXPECT_EQ(page[1].doc.metadata.dump(), R"({"z":1,"a":"x"})");
  }
  EXPECT_EQ(first->summarize("p_n").count, 4u);
  EXPECT_EQ(second->summarize("p_n").newest->page_content, "far");
}

// Every memory of `store`, checked to sit at dense positions, each text once.
std::set<std::string> dense_texts(const VectorStore& store) {
  const auto all = store.newest(100000, 100000);
  std::set<std::string> distinct;
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].position, all.size() - 1 - i);
    distinct.insert(all[i].doc.page_content);
  }
  EXPECT_EQ(distinct.size(), all.size()) << "a memory stored twice";
  return distinct;
}

// Adds from two instances at once, to one pair and across two, are all kept, each once, at
// dense positions. Two connections an instance for eight threads: the adds queue and are
// committed several to a transaction, in both key orders at once.
TEST_F(PostgresStore, ConcurrentAddsFromTwoInstancesAreAllKeptOnce) {
  constexpr int kThreads = 8;
  constexpr int kAddsEach = 25;
  PgLimits limits;
  limits.connections = 2;
  std::vector<std::unique_ptr<PostgresCatalogue>> instances;
  instances.push_back(instance(limits));
  instances.push_back(instance(limits));
  const std::vector<std::string> keys{"p_n", "q_m"};
  std::vector<std::unique_ptr<VectorStore>> stores;  // instance i, key k at 2 * i + k
  for (auto& catalogue : instances)
    for (const std::string& key : keys) stores.push_back(catalogue->open(key));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAddsEach; ++i) {
        const int key = (t + i) % 2;
        stores[2 * (t % 2) + key]->add_embedded(memory(keys[key] + "/" + std::to_string(t) + "-" + std::to_string(i)),
                                                 at_angle(i));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t s = 0; s < stores.size(); ++s) {
    SCOPED_TRACE("instance " + std::to_string(s / 2) + ", pair " + keys[s % 2]);
    const std::set<std::string> kept = dense_texts(*stores[s]);
    EXPECT_EQ(kept.size(), static_cast<std::size_t>(kThreads * kAddsEach / 2));
    for (const std::string& text : kept) EXPECT_TRUE(text.starts_with(keys[s % 2] + "/")) << text;
  }
}

// Adds committed together keep each its own outcome: one to a pair another instance erased,
// one of another dimension, one the server refuses (which rolls back what was sent with it)
// fail alone, with their own messages; every other add is stored once. The erased pair is
// opened afresh after its first refusal, as a first use after an erasure would.
TEST_F(PostgresStore, AddsCommittedTogetherKeepEachItsOwnOutcome) {
  struct Case {
    std::string name;
    std::string key;
    std::vector<float> embedding;
    std::string refused;      // a part of the error of a refused add
    int refused_rounds;       // the first rounds refused; the later ones are stored
    std::size_t kept;         // the memories the pair holds at the end
  };
  constexpr int kRounds = 20;
  const std::vector<Case> cases{
      {"kept", "kept_a", at_angle(0), "", 0, kRounds},
      {"kept too", "kept_b", at_angle(10), "", 0, kRounds},
      {"erased", "gone_a", at_angle(0), "was erased", 1, kRounds - 1},
      {"other dimension", "wide_a", std::vector<float>(3, 1.0f), "holds vectors of 8 dimensions", kRounds, 1},
      {"refused by the server", "poison_a", at_angle(0), "no_poison", kRounds, 0},
  };
  PgLimits limits;
  limits.connections = 1;  // every add that comes while one commits waits for the next
  auto catalogue = instance(limits);
  std::vector<std::unique_ptr<VectorStore>> stores;
  for (const Case& c : cases) stores.push_back(catalogue->open(c.key));
  stores[3]->add_embedded(memory("fixes the dimension"), at_angle(0));
  instance()->erase("gone_a");
  PgConnection admin(conninfo_, 5, 10000);
  admin.exec("constrain", "ALTER TABLE npc_recall_memories ADD CONSTRAINT no_poison CHECK (page_content <> 'poison')");

  std::vector<std::vector<std::string>> errors(cases.size());  // each case's thread's own
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    threads.emplace_back([&, c] {
      for (int round = 0; round < kRounds; ++round) {
        try {
          stores[c]->add_embedded(memory(c == 4 ? "poison" : cases[c].name + " " + std::to_string(round)),
                                  cases[c].embedding);
          errors[c].push_back("");
        } catch (const StoreError& e) {
          errors[c].push_back(e.what());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  auto fresh = instance();
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].name);
    ASSERT_EQ(errors[c].size(), std::size_t{kRounds});
    for (int round = 0; round < kRounds; ++round) {
      if (round < cases[c].refused_rounds) {
        EXPECT_THAT(errors[c][round], HasSubstr(cases[c].refused)) << "round " << round;
      } else {
        EXPECT_EQ(errors[c][round], "") << "round " << round;
      }
    }
    EXPECT_EQ(dense_texts(*fresh->open(cases[c].key)).size(), cases[c].kept);
  }
}

// A pair another instance erased, or erased and made again, is seen so by this instance's
// next call on the store it holds open: the cached memories are gone, and the store goes on
// as a first use after the erasure would, the pair ids recorded by its callers kept.
TEST_F(PostgresStore, APairErasedByAnotherInstanceIsSeenByTheNextCall) {
  struct Case {
    std::string name;
    bool made_again;  // the other instance adds "new" after erasing
  };
  for (const Case& c : {Case{"erased", false}, Case{"erased and made again", true}}) {
    SCOPED_TRACE(c.name);
    const std::string key = c.made_again ? "again_n" : "gone_n";
    auto here = instance();
    auto there = instance();
    auto held = here->open(key);
    held->record_pair(PairIds{"old", "n"});
    held->add_embedded(memory("old one"), at_angle(0));
    held->add_embedded(memory("old two"), at_angle(0));
    ASSERT_EQ(held->size(), 2u);
    ASSERT_TRUE(there->erase(key));
    if (c.made_again) {
      auto made = there->open(key);
      made->add_embedded(memory("new"), at_angle(0));
      made->add_embedded(memory("newer"), at_angle(0));
      made->add_embedded(memory("newest"), at_angle(0));
    }
    held->record_pair(PairIds{"again", "n"});  // a request after the erasure, before its search

    const std::vector<std::string> now = c.made_again ? std::vector<std::string>{"new", "newer", "newest"}
                                                      : std::vector<std::string>{};
    EXPECT_EQ(held->size(), now.size());
    EXPECT_EQ(texts(held->search_embedded(at_angle(0), 5)), now);
    held->add_embedded(memory("after"), at_angle(0));
    std::vector<std::string> expected = now;
    expected.push_back("after");
    EXPECT_EQ(texts(there->open(key)->search_embedded(at_angle(0), 5)), expected);
    EXPECT_EQ(held->newest(100, 1).at(0).position, now.size());
    EXPECT_EQ(there->pairs_of(key).pairs, (std::vector<PairIds>{{"again", "n"}}));
  }
}

// An add that finds its pair erased by another instance is refused and stores nothing; the
// next add goes into the pair made anew.
TEST_F(PostgresStore, AnAddAfterAnotherInstanceErasedThePairIsRefusedOnce) {
  auto here = instance();
  auto held = here->open("p_n");
  held->add_embedded(memory("old"), at_angle(0));
  ASSERT_TRUE(instance()->erase("p_n"));
  try {
    held->add_embedded(memory("refused"), at_angle(0));
    ADD_FAILURE() << "the add succeeded";
  } catch (const StoreError& e) {
    EXPECT_THAT(e.what(), HasSubstr("\"p_n\""));
    EXPECT_THAT(e.what(), HasSubstr("was erased"));
  }
  held->add_embedded(memory("kept"), at_angle(0));
  EXPECT_EQ(texts(instance()->open("p_n")->search_embedded(at_angle(0), 5)), std::vector<std::string>{"kept"});
  EXPECT_EQ(held->size(), 1u);
}

// The pairs another instance records show in recorded_pairs of a store opened before.
TEST_F(PostgresStore, RecordedPairsIncludeThoseOfOtherInstances) {
  auto held = instance()->open("a_b_c");
  held->record_pair(PairIds{"a_b", "c"});
  instance()->open("a_b_c")->record_pair(PairIds{"a", "b_c"});
  EXPECT_EQ(held->recorded_pairs(), (PairRecord{{PairIds{"a", "b_c"}, PairIds{"a_b", "c"}}, true}));
}

// A database of an older version is upgraded at start, its memories kept, by any number of
// instances starting together; after the upgrade, views and checkpoints work on it.
TEST_F(PostgresStore, AnOlderDatabaseIsUpgradedKeepingItsMemories) {
  struct Case {
    int version;
    const char* downgrade;  // from version 2 on, after the step down to it
  };
  constexpr const char* kTo2 =
      "DROP TABLE npc_recall_checkpoint_views, npc_recall_checkpoints, npc_recall_views; "
      "DROP INDEX npc_recall_pair_ids_player; UPDATE npc_recall_schema SET version = 2";
  const std::vector<Case> cases{
      {2, ""},
      {1, "ALTER TABLE npc_recall_pairs DROP COLUMN incarnation; DROP SEQUENCE npc_recall_incarnations; "
          "UPDATE npc_recall_schema SET version = 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("from version " + std::to_string(c.version));
    conninfo_ = server_.fresh_database();
    auto first = instance();
    auto old = first->open("p_n");
    old->record_pair(PairIds{"p", "n"});
    old->add_embedded(memory("kept"), at_angle(0));
    PgConnection admin(conninfo_, 5, 10000);
    admin.run_script("downgrade", kTo2);
    if (*c.downgrade != 0) admin.run_script("downgrade", c.downgrade);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { PostgresCatalogue(conninfo_, kModel).prepare(); });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(admin.exec("version", "SELECT version FROM npc_recall_schema").integer(0, 0), PG_SCHEMA_VERSION);
    auto catalogue = instance();
    auto store = catalogue->open("p_n");
    catalogue->checkpoints().record("p", "a");
    store->add_embedded(memory("added"), at_angle(0));
    EXPECT_EQ(texts(store->search_embedded(at_angle(0), 5)), (std::vector<std::string>{"kept", "added"}));
    ASSERT_TRUE(catalogue->checkpoints().restore("p", "a"));
    EXPECT_EQ(texts(store->search_embedded(at_angle(0), 5)), (std::vector<std::string>{"kept"}));
  }
}

TEST_F(PostgresStore, AnotherEmbeddingModelIsRefused) {
  instance()->open("p_n")->add_embedded(memory("kept"), at_angle(0));
  PostgresCatalogue other(conninfo_, "another-model");
  other.prepare();
  try {
    other.open("p_n");
    ADD_FAILURE() << "open succeeded";
  } catch (const StoreError& e) {
    EXPECT_THAT(e.what(), HasSubstr("\"fake-embedding-1\""));
    EXPECT_THAT(e.what(), HasSubstr("\"another-model\""));
  }
  EXPECT_EQ(instance()->open("p_n")->size(), 1u);
}

// A database made by a newer version may hold what this one would break: refused, unchanged.
TEST_F(PostgresStore, ANewerSchemaIsRefusedAndLeftAlone) {
  instance()->open("p_n")->add_embedded(memory("kept"), at_angle(0));
  PgConnection admin(conninfo_, 5, 10000);
  const std::string newer_version = std::to_string(PG_SCHEMA_VERSION + 1);
  admin.exec("bump", ("UPDATE npc_recall_schema SET version = " + newer_version).c_str());
  PostgresCatalogue newer(conninfo_, kModel);
  try {
    newer.prepare();
    ADD_FAILURE() << "prepare succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("schema version " + newer_version));
  }
  admin.exec("restore", ("UPDATE npc_recall_schema SET version = " + std::to_string(PG_SCHEMA_VERSION)).c_str());
  EXPECT_EQ(instance()->open("p_n")->size(), 1u);
}

// Instances starting at the same moment create the schema once, and all of them start.
TEST_F(PostgresStore, InstancesStartingTogetherCreateTheSchemaOnce) {
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      PostgresCatalogue catalogue(conninfo_, kModel);
      catalogue.prepare();
      ++started;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(started, 6);
}

// Pages in order of key then player id, filtered, each pair once, cursors resumed.
TEST_F(PostgresStore, ListsPairsInPagesFilteredAndErasesWhole) {
  auto catalogue = instance();
  for (const auto& [key, ids] : std::vector<std::pair<std::string, std::vector<PairIds>>>{
           {"b_x", {{"b", "x"}}}, {"a_b_c", {{"a_b", "c"}, {"a", "b_c"}}}, {"c_y", {}}}) {
    auto store = catalogue->open(key);
    for (const PairIds& pair : ids) store->record_pair(pair);
    store->add_embedded(memory("m", Json{{"timestamp", "2024-01-0" + std::to_string(key.size())}}), at_angle(0));
  }
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  do {
    const auto page = catalogue->list_pairs("", cursor, 2);
    for (const auto& entry : page.pairs) seen.push_back(entry.memory_key + "/" + entry.ids.player_id);
    cursor = page.next_cursor;
  } while (cursor);
  EXPECT_THAT(seen, ElementsAre("a_b_c/a", "a_b_c/a_b", "b_x/b", "c_y/c"));
  // The filter ignores the case of ASCII letters, as the embedded backend's does.
  for (const std::string filter : {"x", "X"}) {
    const auto filtered = catalogue->list_pairs(filter, std::nullopt, 10);
    ASSERT_EQ(filtered.pairs.size(), 1u) << filter;
    EXPECT_EQ(filtered.pairs[0].count, 1u);
    EXPECT_EQ(filtered.pairs[0].newest_timestamp, "2024-01-03");
  }
  EXPECT_THROW(catalogue->list_pairs("", std::string("not a cursor"), 2), std::invalid_argument);
  EXPECT_EQ(catalogue->pairs_of("a_b_c"), (PairRecord{{PairIds{"a", "b_c"}, PairIds{"a_b", "c"}}, true}));

  EXPECT_TRUE(catalogue->erase("a_b_c"));
  EXPECT_FALSE(catalogue->erase("a_b_c"));
  EXPECT_EQ(catalogue->find("a_b_c"), StoreCatalogue::PairState::unknown);
  EXPECT_EQ(catalogue->keys(), (std::vector<std::string>{"b_x", "c_y"}));
  EXPECT_EQ(catalogue->open("a_b_c")->size(), 0u);
}

// While the server is down every call fails within the time-outs, naming the cause and never
// the password; once it is back the same catalogue and store work again by themselves, and
// every add acknowledged around an immediate stop is there, those committed together too.
TEST_F(PostgresStore, AStoppedServerFailsCallsAndIsReconnectedWhenBack) {
  PgLimits limits;
  limits.connect_timeout_s = 2;
  limits.wait_for_free = std::chrono::milliseconds(2000);
  limits.connections = 2;  // four writers: their adds are committed together
  auto catalogue = instance(limits);
  auto store = catalogue->open("p_n");
  constexpr int kWriters = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> acknowledged{0};
  std::vector<std::vector<std::string>> acknowledged_lines(kWriters);  // each writer's own until joined
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) {
        const std::string line = "writer " + std::to_string(w) + " line " + std::to_string(i);
        try {
          store->add_embedded(memory(line), at_angle(0));
          acknowledged_lines[w].push_back(line);
          ++acknowledged;
        } catch (const StoreError&) {
        }
      }
    });
  }
  while (acknowledged < 40) std::this_thread::yield();
  server_.stop("immediate");
  const int before_stop = acknowledged;
  try {
    store->size();
    ADD_FAILURE() << "a read succeeded with the server down";
  } catch (const StoreError& e) {
    EXPECT_THAT(e.what(), HasSubstr("database"));
  }
  server_.start();
  while (acknowledged < before_stop + 40) std::this_thread::yield();
  stop = true;
  for (std::thread& writer : writers) writer.join();
  // An add cut off after its commit may be there unacknowledged; an acknowledged one is never missing.
  std::set<std::string> kept;
  for (const auto& placed : instance()->open("p_n")->newest(100000, 100000)) kept.insert(placed.doc.page_content);
  for (const auto& lines : acknowledged_lines)
    for (const std::string& line : lines) EXPECT_TRUE(kept.contains(line)) << line << " was lost";
  EXPECT_EQ(store->size(), kept.size());
}

}  // namespace
}  // namespace npc
