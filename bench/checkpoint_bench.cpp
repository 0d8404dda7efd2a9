// Benchmarks of a player's checkpoints on SQLite: recording a checkpoint and returning to one
// for a player of 100 pairs of 1,000 memories of 1,536 dimensions, and of 100 pairs of 100 and
// 20 pairs of 1,000 (the cost grows with the pairs, not with their memories); and a search
// within a view of 20 ranges against a search of the same store with no view, alternated in one
// loop (the ratio is the `view_over_none` counter).
//
// A population is pair directories under /tmp/npc-checkpoint-bench/, each holding a hard link
// to one real store file of its size; it is made on every run and removed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clients/store/checkpoint_book.hpp"
#include "clients/store/sqlite/sqlite_catalogue.hpp"
#include "clients/store/sqlite/sqlite_vector_store.hpp"
#include "clients/store/sqlite/store_rows.hpp"
#include "view_timings.hpp"

namespace npc {
namespace {

namespace fs = std::filesystem;

constexpr const char* kModel = "text-embedding-3-small";
constexpr std::size_t kDimension = 1536;
const fs::path kRoot = "/tmp/npc-checkpoint-bench";

std::vector<float> vector_of(std::size_t i) {
  std::vector<float> v(kDimension);
  for (std::size_t d = 0; d < kDimension; ++d) v[d] = static_cast<float>((i * 7919 + d * 104729) % 1000) / 1000.0f - 0.5f;
  return v;
}

// A store file of `memories` memories of the pair "model_<memories>", made once.
fs::path model_store(std::size_t memories) {
  const fs::path directory = kRoot / ("model_" + std::to_string(memories));
  if (fs::exists(directory)) return directory;
  fs::create_directories(directory);
  std::vector<KeptMemory> kept;
  for (std::size_t i = 0; i < memories; ++i) {
    kept.push_back(KeptMemory{"I remember the trade of line " + std::to_string(i) + ": three ingots for a ring.",
                              R"({"speaker":"player","timestamp":"2024-05-01T12:30:45.123456","importance":3})",
                              vector_of(i)});
  }
  StoreRows::write(directory, "model_" + std::to_string(memories), kModel, PairIds{"model", std::to_string(memories)},
                   kDimension, kept);
  return directory;
}

// A store root where the player "ann" has `pairs` pairs of `memories` memories each.
SqliteCatalogue& player(std::size_t pairs, std::size_t memories) {
  static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<SqliteCatalogue>> made;
  auto& slot = made[{pairs, memories}];
  if (slot) return *slot;
  const fs::path model = model_store(memories) / "memories.sqlite3";
  const fs::path root = kRoot / (std::to_string(pairs) + "x" + std::to_string(memories));
  fs::remove_all(root);
  for (std::size_t p = 0; p < pairs; ++p) {
    const fs::path directory = root / ("ann_npc" + std::to_string(p));
    fs::create_directories(directory);
    fs::create_hard_link(model, directory / "memories.sqlite3");
  }
  slot = std::make_unique<SqliteCatalogue>(root, kModel);
  slot->prepare();
  return *slot;
}

void BM_Checkpoint(benchmark::State& state) {
  CheckpointBook& book = player(state.range(0), state.range(1)).checkpoints();
  for (auto _ : state) benchmark::DoNotOptimize(book.record("ann", "slot-1"));
  state.counters["pairs"] = static_cast<double>(state.range(0));
  state.counters["memories"] = static_cast<double>(state.range(0) * state.range(1));
}

void BM_Restore(benchmark::State& state) {
  CheckpointBook& book = player(state.range(0), state.range(1)).checkpoints();
  book.record("ann", "slot-2");
  for (auto _ : state) benchmark::DoNotOptimize(book.restore("ann", "slot-2"));
  state.counters["pairs"] = static_cast<double>(state.range(0));
}

// A view the benchmark switches between searches.
class SwitchedView final : public ViewSource {
 public:
  std::shared_ptr<const MemoryView> view_of(const std::string&) const override { return std::atomic_load(&view_); }
  void set(MemoryView view) { std::atomic_store(&view_, std::make_shared<const MemoryView>(std::move(view))); }

 private:
  std::shared_ptr<const MemoryView> view_ = std::make_shared<const MemoryView>();
};

// One store searched with no view and within a view of 20 ranges in turn, so that both see the
// same caches and the same machine load. The view leaves out one position between its ranges:
// it holds nearly the memories the whole store does.
void BM_SearchWithinView(benchmark::State& state) {
  const std::size_t memories = static_cast<std::size_t>(state.range(0));
  static auto views = std::make_shared<SwitchedView>();
  static std::map<std::size_t, std::unique_ptr<SqliteVectorStore>> stores;
  auto& store = stores[memories];
  const fs::path directory = model_store(memories);
  if (!store) store = SqliteVectorStore::open(directory, "model_" + std::to_string(memories), kModel,
                                              ConnectionPool::shared(), views);
  std::vector<PositionRange> ranges;
  const std::size_t step = memories / 20;
  for (std::size_t r = 0; r < 20; ++r) ranges.push_back({r * step, (r + 1) * step - 1});
  const MemoryView twenty = MemoryView::of(ranges, std::nullopt);
  const std::vector<float> query = vector_of(memories / 3);
  std::vector<double> none_us, view_us;
  for (auto _ : state) {
    for (const bool within : {false, true}) {
      views->set(within ? twenty : MemoryView());
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(store->search_embedded_scored(query, 5));
      const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
      (within ? view_us : none_us).push_back(us);
    }
  }
  views->set(MemoryView());
  report_view_timings(state, std::move(none_us), std::move(view_us), twenty.ranges().size());
}

BENCHMARK(BM_Checkpoint)->Args({100, 1000})->Args({100, 100})->Args({20, 1000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Restore)->Args({100, 1000})->Args({100, 100})->Args({20, 1000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchWithinView)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace npc

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::filesystem::remove_all(npc::kRoot);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(npc::kRoot);
  return 0;
}
