// The PostgreSQL checkpoint book: views shared by instances, checkpoints and returns to them
// taken while others write, pruning, a player read and written whole, and transactions killed
// part-way by a server crash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clients/store/postgres/pg_connection.hpp"
#include "clients/store/postgres/postgres_catalogue.hpp"
#include "angled_vectors.hpp"
#include "postgres_server.hpp"

namespace npc {
namespace {

using ::testing::HasSubstr;
using testing::at_angle;

constexpr const char* kModel = "fake-embedding-1";

MemoryDoc memory(std::string text) { return MemoryDoc{std::move(text), Json::object()}; }

// What a pair recalls: its search's texts, in the order of the search.
std::vector<std::string> recalled(const VectorStore& store) {
  std::vector<std::string> out;
  for (const MemoryDoc& doc : store.search_embedded(at_angle(0), 1000)) out.push_back(doc.page_content);
  return out;
}

class PgCheckpoints : public ::testing::Test {
 protected:
  // One catalogue per instance of the service, all on the one database.
  std::unique_ptr<PostgresCatalogue> instance(std::string model = kModel) {
    auto catalogue = std::make_unique<PostgresCatalogue>(conninfo_, std::move(model));
    catalogue->prepare();
    return catalogue;
  }

  // The store of the pair (player, npc), its ids recorded as a request records them.
  static std::unique_ptr<VectorStore> pair_of(PostgresCatalogue& catalogue, const std::string& player,
                                              const std::string& npc) {
    auto store = catalogue.open(player + "_" + npc);
    store->record_pair(PairIds{player, npc});
    return store;
  }

  static void say(VectorStore& store, const std::string& text) { store.add_embedded(memory(text), at_angle(0)); }

  testing::PostgresServer server_;
  std::string conninfo_ = server_.fresh_database();
};

// Save A, talk, save B, load A, talk, load B, load A again, over two instances: each step is
// taken by one and read by the other's stores, held open throughout. A pair made after a
// checkpoint recalls nothing older once it is loaded; what was said after a load is a branch
// of its own, kept by a checkpoint taken there.
TEST_F(PgCheckpoints, ReturnsShowInAnotherInstancesOpenStores) {
  auto one = instance();
  auto two = instance();
  auto smith = pair_of(*one, "p", "smith");
  auto smith_there = two->open("p_smith");
  say(*smith, "s1");
  say(*smith, "s2");
  EXPECT_EQ(one->checkpoints().record("p", "A").memories, 2u);
  say(*smith, "s3");
  auto guard = pair_of(*one, "p", "guard");  // made after A
  say(*guard, "g1");
  const auto b = two->checkpoints().record("p", "B");
  EXPECT_EQ(b.pairs, 2u);
  EXPECT_EQ(b.memories, 4u);

  ASSERT_TRUE(two->checkpoints().restore("p", "A"));
  auto guard_there = two->open("p_guard");
  EXPECT_EQ(recalled(*smith), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(recalled(*smith_there), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(recalled(*guard), std::vector<std::string>{});
  EXPECT_EQ(smith->size(), 2u);
  EXPECT_EQ(smith->stored_size(), 3u);
  EXPECT_EQ(smith->view().text(), "0-2,3-");
  say(*smith_there, "s4 after loading A");
  EXPECT_EQ(recalled(*smith), (std::vector<std::string>{"s1", "s2", "s4 after loading A"}));
  const auto listed = smith->newest(10, 10, VectorStore::Branches::all);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_FALSE(listed[1].in_view);  // s3, on the abandoned branch
  EXPECT_EQ(smith->newest(10, 10).size(), 3u);
  one->checkpoints().record("p", "C");

  ASSERT_TRUE(one->checkpoints().restore("p", "B"));
  EXPECT_EQ(recalled(*smith_there), (std::vector<std::string>{"s1", "s2", "s3"}));
  EXPECT_EQ(recalled(*guard_there), std::vector<std::string>{"g1"});
  ASSERT_TRUE(two->checkpoints().restore("p", "C"));
  EXPECT_EQ(recalled(*smith), (std::vector<std::string>{"s1", "s2", "s4 after loading A"}));
  EXPECT_EQ(recalled(*guard), std::vector<std::string>{});

  const auto checkpoints = one->checkpoints().list("p");
  ASSERT_EQ(checkpoints.size(), 3u);
  EXPECT_EQ(checkpoints[0].name, "A");
  EXPECT_EQ(checkpoints[2].name, "C");
  EXPECT_EQ(checkpoints[2].memories, 3u);
  EXPECT_FALSE(two->checkpoints().restore("p", "missing"));
  EXPECT_FALSE(two->checkpoints().restore("q", "A"));  // another player's name space
  EXPECT_TRUE(two->checkpoints().forget("p", "A"));
  EXPECT_FALSE(two->checkpoints().forget("p", "A"));
  EXPECT_FALSE(one->checkpoints().restore("p", "A"));
  EXPECT_EQ(one->checkpoints().view_of("p_smith")->text(), "0-2,3-");
  EXPECT_TRUE(one->checkpoints().view_of("nobody_n")->is_everything());
}

// Erasing a pair takes its view and its places in checkpoints; erasing a player its checkpoints.
TEST_F(PgCheckpoints, ErasuresTakeViewsAndCheckpoints) {
  auto one = instance();
  auto smith = pair_of(*one, "p", "smith");
  say(*smith, "s1");
  one->checkpoints().record("p", "A");
  say(*smith, "s2");
  ASSERT_TRUE(one->checkpoints().restore("p", "A"));
  smith.reset();
  one->checkpoints().forget_pair("p_smith");
  ASSERT_TRUE(one->erase("p_smith"));
  EXPECT_TRUE(one->checkpoints().view_of("p_smith")->is_everything());
  const PlayerState state = one->checkpoints().read_player("p");
  EXPECT_TRUE(state.pairs.empty());
  ASSERT_EQ(state.checkpoints.size(), 1u);
  EXPECT_TRUE(state.checkpoints[0].views.empty());
  one->checkpoints().forget_player("p");
  EXPECT_TRUE(one->checkpoints().list("p").empty());
}

// Adds run on three pairs from two instances while checkpoints are taken: each holds every add
// acknowledged before it began and none begun after it answered.
TEST_F(PgCheckpoints, ACheckpointHoldsWhatWasAcknowledgedBeforeIt) {
  auto one = instance();
  auto two = instance();
  const std::vector<std::string> npcs{"a", "b", "c"};
  std::vector<std::unique_ptr<VectorStore>> stores;  // instance i, npc k at 3 * i + k
  for (auto* catalogue : {one.get(), two.get()})
    for (const std::string& npc : npcs) stores.push_back(pair_of(*catalogue, "p", npc));

  std::mutex mutex;
  std::set<std::string> acknowledged;
  std::vector<std::pair<long, std::string>> begun;  // each add's start, on the clock below
  std::atomic<long> clock{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        const std::string text = std::to_string(t) + "-" + std::to_string(i);
        {
          std::lock_guard lock(mutex);
          begun.emplace_back(clock++, text);
        }
        say(*stores[t], text);
        std::lock_guard lock(mutex);
        acknowledged.insert(text);
      }
    });
  }
  struct Taken {
    std::set<std::string> acknowledged_before;
    long answered_at = 0;
  };
  std::vector<Taken> taken;
  for (int round = 0; round < 8; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    Taken t;
    {
      std::lock_guard lock(mutex);
      t.acknowledged_before = acknowledged;
    }
    (round % 2 == 0 ? one : two)->checkpoints().record("p", "c" + std::to_string(round));
    t.answered_at = clock++;
    taken.push_back(std::move(t));
  }
  stop = true;
  for (std::thread& writer : writers) writer.join();

  const PlayerState state = one->checkpoints().read_player("p");
  ASSERT_EQ(state.pairs.size(), npcs.size());
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("checkpoint " + std::to_string(round));
    std::set<std::string> held;
    for (const auto& [key, view] : state.checkpoints.at(round).views) {
      const std::string& memory_key = key;  // clang before 16 cannot capture a structured binding
      const auto pair = std::find_if(state.pairs.begin(), state.pairs.end(),
                                     [&](const KeptPair& p) { return p.memory_key == memory_key; });
      ASSERT_NE(pair, state.pairs.end());
      for (const PositionRange& range : view.ranges())
        for (std::size_t position = range.begin; position < range.end; ++position)
          held.insert(pair->memories.at(position).page_content);
    }
    for (const std::string& text : taken[round].acknowledged_before) EXPECT_TRUE(held.contains(text)) << text;
    for (const auto& [start, text] : begun)
      if (start > taken[round].answered_at) {
        EXPECT_FALSE(held.contains(text)) << text;
      }
  }
}

// Checkpoints and returns from two instances at once never deadlock or fail, and each
// checkpoint keeps the views of one moment: every pair as one return left it, none mixed.
TEST_F(PgCheckpoints, ConcurrentCheckpointsAndReturnsNeverMix) {
  auto one = instance();
  auto two = instance();
  std::vector<std::unique_ptr<VectorStore>> stores;
  for (int n = 0; n < 5; ++n) stores.push_back(pair_of(*one, "p", "n" + std::to_string(n)));
  for (auto& store : stores) say(*store, "first"), say(*store, "second");
  one->checkpoints().record("p", "short");  // 0-2 of each
  for (auto& store : stores) say(*store, "third"), say(*store, "fourth");
  one->checkpoints().record("p", "long");  // 0-4 of each

  std::atomic<bool> stop{false};
  std::vector<std::string> failures;
  std::mutex mutex;
  auto guarded = [&](const std::function<void(int)>& step) {
    return [&, step] {
      for (int i = 0; !stop; ++i) {
        try {
          step(i);
        } catch (const std::exception& e) {
          std::lock_guard lock(mutex);
          failures.push_back(e.what());
        }
      }
    };
  };
  std::thread returns_one(guarded([&](int i) { one->checkpoints().restore("p", i % 2 ? "short" : "long"); }));
  std::thread returns_two(guarded([&](int i) { two->checkpoints().restore("p", i % 2 ? "long" : "short"); }));
  std::thread records(guarded([&](int i) { two->checkpoints().record("p", "taken" + std::to_string(i % 4)); }));
  // Each read of a pair sees one whole view: two or four memories.
  std::thread reads(guarded([&](int i) {
    const std::size_t seen = recalled(*stores[i % stores.size()]).size();
    if (seen != 2 && seen != 4) throw std::runtime_error("a read saw " + std::to_string(seen) + " memories");
  }));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  for (std::thread* t : {&returns_one, &returns_two, &records, &reads}) t->join();
  EXPECT_THAT(failures, ::testing::IsEmpty());

  for (const KeptCheckpoint& checkpoint : two->checkpoints().read_player("p").checkpoints) {
    SCOPED_TRACE(checkpoint.name);
    ASSERT_EQ(checkpoint.views.size(), stores.size());
    for (const auto& [key, view] : checkpoint.views) EXPECT_EQ(view, checkpoint.views.front().second) << key;
  }
  ASSERT_TRUE(two->checkpoints().restore("p", "short"));
  for (auto& store : stores) EXPECT_EQ(recalled(*store), (std::vector<std::string>{"first", "second"}));
}

// Pruning empties what no checkpoint and no view can reach again, keeps positions, and leaves
// every recall as it was; a store opened afterwards loads the emptied rows.
TEST_F(PgCheckpoints, PruningEmptiesOnlyTheUnreachable) {
  auto one = instance();
  auto smith = pair_of(*one, "p", "smith");
  auto other = pair_of(*one, "q", "smith");  // another player's pair: untouched
  for (const char* text : {"s0", "s1"}) say(*smith, text);
  say(*other, "q0");
  one->checkpoints().record("p", "A");
  for (const char* text : {"s2", "s3"}) say(*smith, text);
  one->checkpoints().record("p", "B");
  say(*smith, "s4");
  ASSERT_TRUE(one->checkpoints().restore("p", "A"));
  say(*smith, "s5");
  EXPECT_EQ(one->checkpoints().prune("p").memories, 1u);  // s4: after B, before the return
  EXPECT_TRUE(one->checkpoints().forget("p", "B"));
  const auto pruned = one->checkpoints().prune("p");
  EXPECT_EQ(pruned.memories, 2u);  // s2, s3
  EXPECT_EQ(pruned.pairs, 1u);
  EXPECT_EQ(one->checkpoints().prune("p").memories, 0u);

  const auto cached = smith->newest(10, 10, VectorStore::Branches::all);  // open before the pruning
  ASSERT_EQ(cached.size(), 6u);
  for (std::size_t i = 1; i <= 3; ++i) EXPECT_EQ(cached[i].doc.page_content, "") << cached[i].position;
  auto reopened = instance()->open("p_smith");
  for (const VectorStore* store : {smith.get(), reopened.get()})
    EXPECT_EQ(recalled(*store), (std::vector<std::string>{"s0", "s1", "s5"}));
  EXPECT_EQ(reopened->stored_size(), 6u);
  const auto all = reopened->newest(10, 10, VectorStore::Branches::all);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[1].doc.page_content, "");  // s4
  EXPECT_FALSE(all[1].in_view);
  say(*reopened, "s6");
  EXPECT_EQ(recalled(*smith), (std::vector<std::string>{"s0", "s1", "s5", "s6"}));
  const PlayerState state = one->checkpoints().read_player("p");
  ASSERT_EQ(state.pairs.size(), 1u);
  EXPECT_TRUE(state.pairs[0].memories[3].embedding.empty());
  EXPECT_EQ(state.pairs[0].memories[3].metadata_json, "{}");
  EXPECT_EQ(recalled(*other), std::vector<std::string>{"q0"});
}

// A player read whole from one database and written into another holds there the same
// memories, views and checkpoints; refused states write nothing.
TEST_F(PgCheckpoints, APlayerWrittenElsewhereReadsTheSame) {
  auto one = instance();
  auto smith = pair_of(*one, "p", "smith");
  auto guard = pair_of(*one, "p", "guard");
  smith->add_embedded(MemoryDoc{"s0", Json{{"z", 1}, {"a", "x"}}}, at_angle(0));
  say(*smith, "s1");
  one->checkpoints().record("p", "A");
  say(*smith, "s2");
  say(*guard, "g0");
  ASSERT_TRUE(one->checkpoints().restore("p", "A"));
  say(*smith, "s3");
  one->checkpoints().prune("p");
  const PlayerState state = one->checkpoints().read_player("p");
  ASSERT_EQ(state.pairs.size(), 2u);
  EXPECT_EQ(state.dimension, 8u);
  EXPECT_EQ(state.pairs[1].memories[0].metadata_json, R"({"z":1,"a":"x"})");

  conninfo_ = server_.fresh_database();
  auto elsewhere = instance();
  elsewhere->checkpoints().write_player(state);
  const PlayerState read = elsewhere->checkpoints().read_player("p");
  ASSERT_EQ(read.pairs.size(), state.pairs.size());
  for (std::size_t i = 0; i < read.pairs.size(); ++i) {
    SCOPED_TRACE(read.pairs[i].memory_key);
    EXPECT_EQ(read.pairs[i].ids, state.pairs[i].ids);
    EXPECT_EQ(read.pairs[i].view, state.pairs[i].view);
    ASSERT_EQ(read.pairs[i].memories.size(), state.pairs[i].memories.size());
    for (std::size_t m = 0; m < read.pairs[i].memories.size(); ++m) {
      EXPECT_EQ(read.pairs[i].memories[m].page_content, state.pairs[i].memories[m].page_content);
      EXPECT_EQ(read.pairs[i].memories[m].metadata_json, state.pairs[i].memories[m].metadata_json);
      EXPECT_EQ(read.pairs[i].memories[m].embedding, state.pairs[i].memories[m].embedding);
    }
  }
  ASSERT_EQ(read.checkpoints.size(), 1u);
  EXPECT_EQ(read.checkpoints[0].created_at, state.checkpoints[0].created_at);
  EXPECT_EQ(read.checkpoints[0].views, state.checkpoints[0].views);
  EXPECT_EQ(elsewhere->checkpoints().list("p").at(0).memories, 2u);
  EXPECT_EQ(recalled(*elsewhere->open("p_smith")), (std::vector<std::string>{"s0", "s1", "s3"}));
  ASSERT_TRUE(elsewhere->checkpoints().restore("p", "A"));

  struct Refusal {
    std::string name;
    std::function<void(PlayerState&)> change;
    std::string message;
  };
  const std::vector<Refusal> refusals{
      {"the player has memories here", [](PlayerState&) {}, "already has memories"},
      {"another model", [](PlayerState& s) { s.embedding_model = "another-model"; }, "\"another-model\""},
      {"another dimension", [](PlayerState& s) { s.pairs[1].memories[0].embedding.push_back(1); }, "9 dimensions"},
      {"metadata no object", [](PlayerState& s) { s.pairs[1].memories[0].metadata_json = "[1]"; }, "memory 0"},
      {"a checkpoint of an unknown pair", [](PlayerState& s) { s.checkpoints[0].views[0].first = "p_x"; }, "\"p_x\""},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    conninfo_ = r.name == refusals[0].name ? conninfo_ : server_.fresh_database();
    auto target = instance();
    PlayerState changed = state;
    r.change(changed);
    try {
      target->checkpoints().write_player(changed);
      ADD_FAILURE() << "written";
    } catch (const StoreError& e) {
      EXPECT_THAT(e.what(), HasSubstr(r.message));
      EXPECT_EQ(dynamic_cast<const PlayerAlreadyStored*>(&e) != nullptr, r.name == refusals[0].name);
    }
    if (r.name != refusals[0].name) {
      EXPECT_TRUE(target->checkpoints().read_player("p").pairs.empty());
    }
  }
}

// A checkpoint, a return, a pruning or a player's write killed by a crash of the server
// part-way (its rows written, its transaction not committed) leaves nothing of itself after
// the restart: what was there before is whole.
TEST_F(PgCheckpoints, AnOperationKilledPartWayLeavesNothing) {
  struct Case {
    std::string name;
    const char* table;  // whose writes are held until the crash
    std::function<void(PostgresCatalogue&)> run;
  };
  const std::vector<Case> cases{
      {"checkpoint replacing another", "npc_recall_checkpoint_views",
       [](PostgresCatalogue& c) { c.checkpoints().record("p", "A"); }},
      {"return", "npc_recall_views", [](PostgresCatalogue& c) { c.checkpoints().restore("p", "B"); }},
      {"pruning", "npc_recall_memories", [](PostgresCatalogue& c) { c.checkpoints().prune("p"); }},
      {"write of another player", "npc_recall_memories",
       [](PostgresCatalogue& c) {
         PlayerState moved = c.checkpoints().read_player("p");
         moved.player_id = "w";
         for (KeptPair& pair : moved.pairs) {
           pair.ids.player_id = "w";
           pair.memory_key = "w_" + pair.ids.npc_id;
         }
         for (KeptCheckpoint& checkpoint : moved.checkpoints)
           for (auto& [key, view] : checkpoint.views) key = "w" + key.substr(1);
         c.checkpoints().write_player(moved);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conninfo_ = server_.fresh_database();
    PlayerState before;
    {
      auto setup = instance();
      std::vector<std::unique_ptr<VectorStore>> stores;
      for (const char* npc : {"a", "b", "c"}) stores.push_back(pair_of(*setup, "p", npc));
      for (auto& store : stores) say(*store, "one");
      setup->checkpoints().record("p", "A");
      for (auto& store : stores) say(*store, "two");
      setup->checkpoints().record("p", "B");
      for (auto& store : stores) say(*store, "three");
      ASSERT_TRUE(setup->checkpoints().restore("p", "A"));
      before = setup->checkpoints().read_player("p");
    }
    {
      PgConnection admin(conninfo_, 5, 10000);
      admin.run_script("hold the writes",
                       ("CREATE FUNCTION hold() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$BEGIN PERFORM pg_sleep(60); RETURN NULL; END$$; "
                        "CREATE TRIGGER hold AFTER INSERT OR UPDATE ON " + std::string(c.table) +
                        " FOR EACH STATEMENT EXECUTE FUNCTION hold()").c_str());
    }
    auto catalogue = instance();
    std::atomic<bool> failed{false};
    std::thread running([&] {
      try {
        c.run(*catalogue);
      } catch (const StoreError&) {
        failed = true;
      }
    });
    PgConnection watch(conninfo_, 5, 10000);
    for (int i = 0; i < 500; ++i) {
      if (watch.exec("watch", "SELECT 1 FROM pg_stat_activity WHERE wait_event = 'PgSleep'").rows() > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server_.stop("immediate");
    running.join();
    EXPECT_TRUE(failed);
    server_.start();
    {
      PgConnection admin(conninfo_, 5, 10000);
      admin.run_script("release the writes", ("DROP TRIGGER hold ON " + std::string(c.table)).c_str());
    }
    const PlayerState after = instance()->checkpoints().read_player("p");
    ASSERT_EQ(after.pairs.size(), before.pairs.size());
    for (std::size_t i = 0; i < after.pairs.size(); ++i) {
      EXPECT_EQ(after.pairs[i].view, before.pairs[i].view);
      for (std::size_t m = 0; m < after.pairs[i].memories.size(); ++m)
        EXPECT_EQ(after.pairs[i].memories[m].embedding, before.pairs[i].memories[m].embedding);
    }
    EXPECT_TRUE(instance()->checkpoints().read_player("w").pairs.empty());
    ASSERT_EQ(after.checkpoints.size(), before.checkpoints.size());
    for (std::size_t i = 0; i < after.checkpoints.size(); ++i) {
      EXPECT_EQ(after.checkpoints[i].created_at, before.checkpoints[i].created_at);
      EXPECT_EQ(after.checkpoints[i].views, before.checkpoints[i].views);
    }
  }
}

}  // namespace
}  // namespace npc
