// The checkpoint benchmarks on PostgreSQL, in the same program as those on SQLite: recording a
// checkpoint and returning to one for a player of 100 pairs of 1,000 memories of 1,536
// dimensions (and 100 pairs of 100, 20 pairs of 1,000), and a search within a view of 20
// ranges against a search of the same open store with no view, alternated in one loop (the
// ratio is `view_over_none`); each search includes its catch-up query, which reads the view.
// Also a player of 100 pairs of 1,000 memories read whole and written whole, as an export and
// an import of the player's file use the book.
//
// The first of them starts a PostgreSQL server of its own the way the tests start one (fsync
// on, a temporary data directory), removed when the program ends. A player's pairs are copies,
// made by the server, of one pair stored through the service's own write of a player.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "clients/store/postgres/pg_connection.hpp"
#include "clients/store/postgres/postgres_catalogue.hpp"
#include "postgres_server.hpp"
#include "view_timings.hpp"

namespace npc {
namespace {

constexpr const char* kModel = "text-embedding-3-small";
constexpr std::size_t kDimension = 1536;

// The server and a catalogue over its database, made at first use.
struct Database {
  testing::PostgresServer server;
  std::string conninfo = server.fresh_database();
  PostgresCatalogue catalogue{conninfo, kModel};
  Database() { catalogue.prepare(); }
};

Database& database() {
  static Database made;
  return made;
}

// Runs `sql` with a statement time-out long enough for copying hundreds of megabytes.
void run_long(const std::string& sql) {
  PgConnection admin(database().conninfo, 10, 600000);
  admin.run_script("cannot make the benchmark's pairs", sql.c_str());
}

// The pair "model_<memories>" stored once, through write_player.
std::string model_pair(std::size_t memories) {
  static std::map<std::size_t, std::string> made;
  auto& key = made[memories];
  if (!key.empty()) return key;
  PlayerState state;
  state.player_id = "model" + std::to_string(memories);
  state.embedding_model = kModel;
  state.dimension = kDimension;
  KeptPair pair;
  pair.ids = PairIds{state.player_id, "npc"};
  pair.memory_key = state.player_id + "_npc";
  std::mt19937 random(static_cast<unsigned>(memories));
  std::uniform_real_distribution<float> value(-1, 1);
  for (std::size_t i = 0; i < memories; ++i) {
    std::vector<float> embedding(kDimension);
    for (float& x : embedding) x = value(random);
    pair.memories.push_back(KeptMemory{"I remember the trade of line " + std::to_string(i) + ": three ingots for a ring.",
                                       R"({"speaker":"player","timestamp":"2024-05-01T12:30:45.123456","importance":3})",
                                       std::move(embedding)});
  }
  state.pairs.push_back(std::move(pair));
  database().catalogue.checkpoints().write_player(state);
  key = state.pairs.front().memory_key;
  return key;
}

// The player "p<pairs>x<memories>", whose pairs each hold the model pair's memories.
std::string player(std::size_t pairs, std::size_t memories) {
  const std::string model = model_pair(memories);
  const std::string id = "p" + std::to_string(pairs) + "x" + std::to_string(memories);
  static std::map<std::string, bool> made;
  if (made[id]) return id;
  const std::string copies = "generate_series(0, " + std::to_string(pairs - 1) + ") n";
  const std::string key = "'" + id + "_npc' || n";
  run_long("INSERT INTO npc_recall_pairs (memory_key, embedding_model, dimension, next_position, pairs_complete) "
           "SELECT " + key + ", embedding_model, dimension, next_position, true FROM npc_recall_pairs, " + copies +
           " WHERE memory_key = '" + model + "';"
           "INSERT INTO npc_recall_pair_ids (memory_key, player_id, npc_id) SELECT " + key + ", '" + id +
           "', 'npc' || n FROM " + copies + ";"
           "INSERT INTO npc_recall_memories (memory_key, position, page_content, metadata, embedding) "
           "SELECT " + key + ", position, page_content, metadata, embedding FROM npc_recall_memories, " + copies +
           " WHERE memory_key = '" + model + "'");
  made[id] = true;
  return id;
}

void BM_PgCheckpoint(benchmark::State& state) {
  const std::string id = player(state.range(0), state.range(1));
  CheckpointBook& book = database().catalogue.checkpoints();
  for (auto _ : state) benchmark::DoNotOptimize(book.record(id, "slot-1"));
  state.counters["pairs"] = static_cast<double>(state.range(0));
  state.counters["memories"] = static_cast<double>(state.range(0) * state.range(1));
}

void BM_PgRestore(benchmark::State& state) {
  const std::string id = player(state.range(0), state.range(1));
  CheckpointBook& book = database().catalogue.checkpoints();
  book.record(id, "slot-2");
  for (auto _ : state) benchmark::DoNotOptimize(book.restore(id, "slot-2"));
  state.counters["pairs"] = static_cast<double>(state.range(0));
}

// The bytes a player's state carries: its texts and embeddings.
std::size_t bytes_of(const PlayerState& player) {
  std::size_t bytes = 0;
  for (const KeptPair& pair : player.pairs)
    for (const KeptMemory& memory : pair.memories)
      bytes += memory.page_content.size() + memory.metadata_json.size() + memory.embedding.size() * sizeof(float);
  return bytes;
}

// A player read whole in one snapshot, as an export reads it.
void BM_PgReadPlayer(benchmark::State& state) {
  const std::string id = player(state.range(0), state.range(1));
  CheckpointBook& book = database().catalogue.checkpoints();
  std::size_t bytes = 0;
  for (auto _ : state) bytes += bytes_of(book.read_player(id));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// A player written whole in one transaction, as an import writes it, then erased untimed.
void BM_PgWritePlayer(benchmark::State& state) {
  const std::string id = player(state.range(0), state.range(1));
  CheckpointBook& book = database().catalogue.checkpoints();
  PlayerState moved = book.read_player(id);
  moved.player_id = "w" + id;
  for (KeptPair& pair : moved.pairs) {
    pair.ids.player_id = moved.player_id;
    pair.memory_key = moved.player_id + "_" + pair.ids.npc_id;
  }
  moved.checkpoints.clear();
  std::size_t bytes = 0;
  for (auto _ : state) {
    book.write_player(moved);
    bytes += bytes_of(moved);
    state.PauseTiming();
    run_long("DELETE FROM npc_recall_pairs WHERE memory_key IN "
             "(SELECT memory_key FROM npc_recall_pair_ids WHERE player_id = '" + moved.player_id + "')");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// One open store searched with no view and within a view of 20 ranges in turn (the view row
// written, or deleted, and read once by an untimed search before each timed one), so that both
// see the same caches and the same machine load. The view leaves out one position between its ranges.
void BM_PgSearchWithinView(benchmark::State& state) {
  const std::size_t memories = static_cast<std::size_t>(state.range(0));
  const std::string key = model_pair(memories);
  const std::unique_ptr<VectorStore> store = database().catalogue.open(key);
  std::vector<PositionRange> ranges;
  const std::size_t step = memories / 20;
  for (std::size_t r = 0; r < 20; ++r) ranges.push_back({r * step, (r + 1) * step - 1});
  const MemoryView twenty = MemoryView::of(ranges, std::nullopt);
  const std::string set_view = "INSERT INTO npc_recall_views (memory_key, view) VALUES ('" + key + "', '" +
                               twenty.text() + "') ON CONFLICT (memory_key) DO UPDATE SET view = EXCLUDED.view";
  const std::string no_view = "DELETE FROM npc_recall_views WHERE memory_key = '" + key + "'";
  PgConnection admin(database().conninfo, 10, 60000);
  std::vector<float> query(kDimension, 0.01f);
  query[memories % kDimension] = 1.0f;
  std::vector<double> none_us, view_us;
  for (auto _ : state) {
    for (const bool within : {false, true}) {
      state.PauseTiming();
      admin.run_script("cannot set the view", (within ? set_view : no_view).c_str());
      store->search_embedded_scored(query, 5);  // reads the new view: the timed search is a steady one
      state.ResumeTiming();
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(store->search_embedded_scored(query, 5));
      const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
      (within ? view_us : none_us).push_back(us);
    }
  }
  admin.run_script("cannot set the view", no_view.c_str());
  report_view_timings(state, std::move(none_us), std::move(view_us), twenty.ranges().size());
}

BENCHMARK(BM_PgCheckpoint)->Args({100, 1000})->Args({100, 100})->Args({20, 1000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PgRestore)->Args({100, 1000})->Args({100, 100})->Args({20, 1000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PgReadPlayer)->Args({100, 1000})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PgWritePlayer)->Args({100, 1000})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PgSearchWithinView)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace npc
