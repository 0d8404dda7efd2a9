// Benchmarks of listing a store root's pairs: a page of GET /api/pairs's catalogue call at 100
// and at 100,000 pairs (with the ratio of the two, measured in the same run), a filtered page,
// the whole list paged through, the start-up check of the index against the store files, the
// rebuild of a missing index, and what the index adds to a durable save (with and without the
// disk's commit around it).
//
// A population is pair directories under /tmp/npc-listing-bench/<n>/, each holding a hard link
// to one real store file of one memory, with an index written to match; it is rebuilt on every
// run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "clients/store/sqlite/catalogue_index.hpp"
#include "clients/store/sqlite/pair_index.hpp"
#include "clients/store/sqlite/sqlite_catalogue.hpp"
#include "clients/store/sqlite/sqlite_vector_store.hpp"
#include "clients/store/sqlite/store_file.hpp"
#include "clients/store/sqlite/store_stamp.hpp"

namespace npc {
namespace {

namespace fs = std::filesystem;

constexpr const char* kModel = "text-embedding-3-small";
constexpr std::size_t kDimension = 1536;
constexpr std::size_t kPage = 50;  // the route's default limit
constexpr std::size_t kLinksPerFile = 50'000;
const fs::path kRoot = "/tmp/npc-listing-bench";

MemoryDoc memory_doc(std::size_t i) {
  MemoryDoc doc;
  doc.page_content = "I remember the trade of line " + std::to_string(i) + ": three iron ingots for a silver ring.";
  doc.metadata = Json{{"speaker", "player"}, {"timestamp", "2024-05-01T12:30:45.123456"}, {"emotion", "neutral"},
                      {"importance", 3}, {"type", "dialogue"}, {"tags", "trade"}};
  return doc;
}

std::vector<float> vector_of(std::size_t i) {
  std::vector<float> v(kDimension, 0.001f);
  v[i % kDimension] = 1;
  return v;
}

std::string player_of(std::size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "p%06zu", i);
  return name;
}

// `n` pairs "p000000_guard" ... sharing one store file by hard links, and their index.
struct Population {
  fs::path root;
  std::unique_ptr<SqliteCatalogue> catalogue;
};

Population& population(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Population>> made;
  auto& slot = made[n];
  if (slot) return *slot;
  slot = std::make_unique<Population>();
  slot->root = kRoot / std::to_string(n);
  fs::remove_all(slot->root);
  fs::create_directories(slot->root);
  fs::path model_file;
  std::string stamp;
  {
    PairIndex index(slot->root / CatalogueIndex::kFileName);
    std::vector<PairIndex::StoreRow> rows;
    for (std::size_t i = 0; i < n; ++i) {
      if (i % kLinksPerFile == 0) {
        // A file system allows a file only so many links: a new model file now and then.
        const fs::path model_dir = kRoot / ("model-" + std::to_string(n) + "-" + std::to_string(i));
        fs::remove_all(model_dir);
        fs::create_directories(model_dir);
        SqliteVectorStore::open(model_dir, "model_store", kModel)->add_embedded(memory_doc(0), vector_of(0));
        model_file = StoreFile::in(model_dir);
        stamp = read_store_stamp(model_file);
      }
      const std::string key = player_of(i) + "_guard";
      fs::create_directory(slot->root / key);
      fs::create_hard_link(model_file, StoreFile::in(slot->root / key));
      rows.push_back(PairIndex::StoreRow{key, {PairIds{player_of(i), "guard"}}, 1, "2024-05-01T12:30:45.123456",
                                         std::nullopt, stamp});
      if (rows.size() == 4096 || i + 1 == n) {
        index.apply(rows, {});
        rows.clear();
      }
    }
  }
  slot->catalogue = std::make_unique<SqliteCatalogue>(slot->root, kModel);
  slot->catalogue->prepare();
  return *slot;
}

void Populations(benchmark::internal::Benchmark* b) { b->Arg(100)->Arg(100'000); }

// A page of 50 from a cursor anywhere in the list, unfiltered: the route's common call.
void BM_ListPage(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  SqliteCatalogue& catalogue = *population(n).catalogue;
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> where(0, n - kPage - 1);
  for (auto _ : state) {
    const std::string cursor = Json::array({player_of(where(rng)) + "_guard", player_of(0)}).dump();
    benchmark::DoNotOptimize(catalogue.list_pairs("", cursor, kPage));
  }
}
BENCHMARK(BM_ListPage)->Apply(Populations)->Unit(benchmark::kMicrosecond);

// The first page of a filter that matches only the last ten of 100,000 pairs and none of 100:
// every index row is tested, so this one grows with the population.
void BM_ListFilteredPage(benchmark::State& state) {
  SqliteCatalogue& catalogue = *population(static_cast<std::size_t>(state.range(0))).catalogue;
  for (auto _ : state) benchmark::DoNotOptimize(catalogue.list_pairs("p09999", std::nullopt, kPage));
}
BENCHMARK(BM_ListFilteredPage)->Apply(Populations)->Unit(benchmark::kMicrosecond);

// Every pair, 500 a page: what a client reading the whole list pays.
void BM_ListEverything(benchmark::State& state) {
  SqliteCatalogue& catalogue = *population(static_cast<std::size_t>(state.range(0))).catalogue;
  std::size_t listed = 0;
  for (auto _ : state) {
    std::optional<std::string> cursor;
    listed = 0;
    do {
      StoreCatalogue::PairPage page = catalogue.list_pairs("", cursor, 500);
      listed += page.pairs.size();
      cursor = page.next_cursor;
    } while (cursor);
  }
  state.counters["pairs"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListEverything)->Apply(Populations)->Unit(benchmark::kMillisecond)->Iterations(3);

// The start-up check: every store's stamp against the index, nothing to read again.
void BM_StartupCheck(benchmark::State& state) {
  SqliteCatalogue& catalogue = *population(static_cast<std::size_t>(state.range(0))).catalogue;
  for (auto _ : state) catalogue.prepare();
}
BENCHMARK(BM_StartupCheck)->Apply(Populations)->Unit(benchmark::kMillisecond)->Iterations(3);

// The rebuild of a missing index: every store file read again.
void BM_Rebuild(benchmark::State& state) {
  Population& people = population(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    people.catalogue.reset();
    for (const char* suffix : {"", "-wal", "-shm"})
      fs::remove(people.root.string() + "/" + CatalogueIndex::kFileName + suffix);
    people.catalogue = std::make_unique<SqliteCatalogue>(people.root, kModel);
    state.ResumeTiming();
    people.catalogue->prepare();
  }
}
BENCHMARK(BM_Rebuild)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// A durable add to a pair's store opened alone, and to one opened through the catalogue of
// 100,000 pairs, which also updates the index: the difference is the index's cost per save.
void BM_AddDurable(benchmark::State& state) {
  const bool catalogued = state.range(0) != 0;
  Population& people = population(100'000);
  const std::string key = catalogued ? "catalogued_pair" : "alone_pair";
  fs::remove_all(people.root / key);
  std::unique_ptr<VectorStore> store;
  if (catalogued) {
    store = people.catalogue->open(key);
  } else {
    fs::create_directories(people.root / key);
    store = SqliteVectorStore::open(people.root / key, key, kModel);
  }
  std::size_t i = 0;
  const MemoryDoc doc = memory_doc(1);
  for (auto _ : state) store->add_embedded(doc, vector_of(i++));
  state.SetLabel(catalogued ? "through the catalogue" : "store alone");
}
BENCHMARK(BM_AddDurable)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(400);

// What a save's report costs the index, without the disk's durable commit around it: the
// stamp of the store's files, the newest memory's timestamp, and one flush in 256.
void BM_ReportToIndex(benchmark::State& state) {
  Population& people = population(static_cast<std::size_t>(state.range(0)));
  const std::string key = "reported_pair";
  fs::remove_all(people.root / key);
  fs::create_directories(people.root / key);
  std::unique_ptr<VectorStore> store = SqliteVectorStore::open(people.root / key, key, kModel);
  store->add_embedded(memory_doc(1), vector_of(1));
  CatalogueIndex index(
      people.root, [&people](const std::string& name) { return fs::exists(people.root / name); },
      [&people] { return people.catalogue->keys(); });
  index.check();
  for (auto _ : state) index.store_changed(key, *store);
}
BENCHMARK(BM_ReportToIndex)->Apply(Populations)->Unit(benchmark::kMicrosecond);

// Prints, after the table, the ratios that the figures are about.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) per_iteration_[run.benchmark_name()] += run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto ratio = [this](const std::string& over, const std::string& under) {
      if (!per_iteration_.contains(over) || !per_iteration_.contains(under)) return;
      std::printf("%s / %s = %.2f\n", over.c_str(), under.c_str(), per_iteration_[over] / per_iteration_[under]);
    };
    ratio("BM_ListPage/100000", "BM_ListPage/100");
    ratio("BM_ListFilteredPage/100000", "BM_ListFilteredPage/100");
    ratio("BM_ListEverything/100000/iterations:3", "BM_ListEverything/100/iterations:3");
    ratio("BM_AddDurable/1/iterations:400", "BM_AddDurable/0/iterations:400");
  }

 private:
  std::map<std::string, double> per_iteration_;
};

}  // namespace
}  // namespace npc

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  npc::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
