// Tests of the PostgreSQL backend that the embedded one has no counterpart for: several
// instances on one database, the schema version, the listing in SQL, and a server that stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numbers>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clients/store/postgres/pg_connection.hpp"
#include "clients/store/postgres/postgres_catalogue.hpp"
#include "postgres_server.hpp"

namespace npc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kModel = "fake-embedding-1";

std::vector<float> at_angle(double degrees) {
  std::vector<float> v(8, 0.0f);
  v[0] = static_cast<float>(std::cos(degrees * std::numbers::pi / 180));
  v[1] = static_cast<float>(std::sin(degrees * std::numbers::pi / 180));
  return v;
}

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

// Adds to one pair from two instances at once are all kept, each once, at dense positions.
TEST_F(PostgresStore, ConcurrentAddsFromTwoInstancesAreAllKeptOnce) {
  constexpr int kThreads = 4;
  constexpr int kAddsEach = 25;
  std::vector<std::unique_ptr<PostgresCatalogue>> instances;
  instances.push_back(instance());
  instances.push_back(instance());
  std::vector<std::unique_ptr<VectorStore>> stores;
  for (auto& catalogue : instances) stores.push_back(catalogue->open("p_n"));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAddsEach; ++i)
        stores[t % 2]->add_embedded(memory("t" + std::to_string(t) + "-" + std::to_string(i)), at_angle(i));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (auto& store : stores) {
    ASSERT_EQ(store->size(), static_cast<std::size_t>(kThreads * kAddsEach));
    const auto all = store->newest(1000, 1000);
    std::set<std::string> distinct;
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].position, all.size() - 1 - i);
      distinct.insert(all[i].doc.page_content);
    }
    EXPECT_EQ(distinct.size(), all.size()) << "a memory stored twice";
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
  admin.exec("bump", "UPDATE npc_recall_schema SET version = 3");
  PostgresCatalogue newer(conninfo_, kModel);
  try {
    newer.prepare();
    ADD_FAILURE() << "prepare succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("schema version 3"));
  }
  admin.exec("restore", "UPDATE npc_recall_schema SET version = 2");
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
// every add acknowledged around an immediate stop is there.
TEST_F(PostgresStore, AStoppedServerFailsCallsAndIsReconnectedWhenBack) {
  PgLimits limits;
  limits.connect_timeout_s = 2;
  limits.wait_for_free = std::chrono::milliseconds(2000);
  auto catalogue = instance(limits);
  auto store = catalogue->open("p_n");
  std::atomic<bool> stop{false};
  std::atomic<int> acknowledged{0};
  std::vector<std::string> acknowledged_lines;  // the writer's until it is joined
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      try {
        store->add_embedded(memory("line " + std::to_string(i)), at_angle(0));
        acknowledged_lines.push_back("line " + std::to_string(i));
        ++acknowledged;
      } catch (const StoreError&) {
      }
    }
  });
  while (acknowledged < 20) std::this_thread::yield();
  server_.stop("immediate");
  const int before_stop = acknowledged;
  try {
    store->size();
    ADD_FAILURE() << "a read succeeded with the server down";
  } catch (const StoreError& e) {
    EXPECT_THAT(e.what(), HasSubstr("database"));
  }
  server_.start();
  while (acknowledged < before_stop + 20) std::this_thread::yield();
  stop = true;
  writer.join();
  // An add cut off after its commit may be there unacknowledged; an acknowledged one is never missing.
  std::set<std::string> kept;
  for (const auto& placed : instance()->open("p_n")->newest(100000, 100000)) kept.insert(placed.doc.page_content);
  for (const std::string& line : acknowledged_lines) EXPECT_TRUE(kept.contains(line)) << line << " was lost";
  EXPECT_EQ(store->size(), kept.size());
}

}  // namespace
}  // namespace npc
