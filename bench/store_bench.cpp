// Benchmarks of the memory store over 1,000, 10,000 and 100,000 memories of 1,536
// dimensions: durable add (without the embedding call), exact top-5 search beside plain
// dot-product scans of the same matrix, and reopening a store from disk; what an open pair of
// 10 memories costs beyond its vectors and texts; and the bytes a store's file takes on disk.
// The open, the add and the file's bytes are measured both for the files the store makes and
// for files of 16 KiB pages, as stores made before 2 KiB pages were.
//
// Store files go under /tmp/npc-store-bench/ and are rebuilt on every run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "clients/store/huge_page_allocator.hpp"
#include "clients/store/vector_index.hpp"
#include "clients/store/sqlite/sqlite_vector_store.hpp"
#include "platform/descriptor_shares.hpp"

namespace npc {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDimension = 1536;
constexpr std::size_t kTopK = 5;
constexpr std::size_t kQueries = 16;
const fs::path kRoot = "/tmp/npc-store-bench";

constexpr const char* kEmbeddingModel = "text-embedding-3-small";

std::vector<float> random_unit_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDimension);
  double squares = 0;
  for (float& x : v) {
    x = normal(rng);
    squares += double{x} * x;
  }
  const double scale = 1.0 / std::sqrt(squares);
  for (float& x : v) x = static_cast<float>(x * scale);
  return v;
}

// A memory as save_memory builds it.
MemoryDoc memory_doc(std::size_t i) {
  MemoryDoc doc;
  doc.page_content = "I remember the trade of line " + std::to_string(i) +
                     ": three iron ingots for a silver ring, sealed at dusk.";
  doc.metadata = Json{{"speaker", i % 2 == 0 ? "player" : "npc"},
                      {"timestamp", "2024-05-01T12:30:45.123456"},
                      {"emotion", "neutral"},
                      {"importance", static_cast<int>(i % 5) + 1},
                      {"type", "dialogue"},
                      {"tags", "trade, ring"}};
  return doc;
}

// The layout of a store's file: the one the store makes, or 16 KiB pages as stores made
// before 2 KiB pages were (the same tables; SQLite keeps a file's page size for good).
enum Layout : std::int64_t { kOwnLayout = 0, kFormerLayout = 1 };

const char* layout_label(std::int64_t layout) { return layout == kFormerLayout ? "16 KiB pages" : "own layout"; }

// Prepares the blank store file in `directory` for `layout`: for the former one, a database
// with no tables whose page size is already 16 KiB, in which the store then lays itself out.
void prepare_file(const fs::path& directory, std::int64_t layout) {
  if (layout != kFormerLayout) return;
  sqlite3* db = nullptr;
  sqlite3_open((directory / "memories.sqlite3").c_str(), &db);
  sqlite3_exec(db, "PRAGMA page_size = 16384; PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Drops `file` from the kernel's page cache and reads it back in one sequential pass, as a
// store is read after the machine restarted: the cache then holds it as read ahead, in large
// pieces, rather than in the page-sized pieces its writes left.
void read_back_from_disk(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  std::vector<char> buffer(1 << 20);
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::close(fd);
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// One store of `n` random memories, built once per run, with the same vectors as one plain
// row-major matrix for the scans.
struct Fixture {
  fs::path directory;
  std::unique_ptr<SqliteVectorStore> store;
  std::vector<float> matrix;
  std::vector<std::vector<float>> queries;
  std::size_t raw_bytes = 0;  // vectors as float32 plus page_content and metadata JSON
};

Fixture& fixture(std::size_t n, std::int64_t layout = kOwnLayout) {
  static std::map<std::pair<std::size_t, std::int64_t>, std::unique_ptr<Fixture>> fixtures;
  std::unique_ptr<Fixture>& f = fixtures[{n, layout}];
  if (f) return *f;
  f = std::make_unique<Fixture>();
  f->directory = kRoot / (std::to_string(n) + (layout == kFormerLayout ? "-16k" : ""));
  fs::remove_all(f->directory);
  fs::create_directories(f->directory);
  prepare_file(f->directory, layout);

  std::mt19937 rng(20240501u + static_cast<unsigned>(n));
  f->matrix.reserve(n * kDimension);
  {
    auto store = SqliteVectorStore::open(f->directory, "player1_blacksmith", kEmbeddingModel);
    constexpr std::size_t kChunk = 1000;  // one transaction per chunk
    std::vector<VectorStore::EmbeddedDoc> chunk;
    for (std::size_t i = 0; i < n; ++i) {
      VectorStore::EmbeddedDoc d{memory_doc(i), random_unit_vector(rng)};
      f->matrix.insert(f->matrix.end(), d.embedding.begin(), d.embedding.end());
      f->raw_bytes +=
          kDimension * sizeof(float) + d.doc.page_content.size() + d.doc.metadata.dump().size();
      chunk.push_back(std::move(d));
      if (chunk.size() == kChunk || i + 1 == n) {
        store->add_embedded_batch(chunk);
        chunk.clear();
      }
    }
  }  // closing checkpoints the WAL into the main file, as after a clean stop
  f->store = SqliteVectorStore::open(f->directory, "player1_blacksmith", kEmbeddingModel);
  for (std::size_t q = 0; q < kQueries; ++q) f->queries.push_back(random_unit_vector(rng));
  return *f;
}

void StoreSizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
}

// The floor of an exact search: every dot product with the store's own kernel, keeping
// only the best score; no locking, no ranking, no results.
// One thread's scan of `matrix` (n rows) for the best dot product with each query in turn.
void scan_rows(benchmark::State& state, const Fixture& f, const float* matrix) {
  const std::size_t n = state.range(0);
  std::size_t q = 0;
  for (auto _ : state) {
    const float* query = f.queries[q++ % kQueries].data();
    float best = -2.0f;
    for (std::size_t row = 0; row < n; ++row) {
      best = std::max(best, dot_product(query, matrix + row * kDimension, kDimension));
    }
    benchmark::DoNotOptimize(best);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_ScanFloor(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  scan_rows(state, f, f.matrix.data());
}
BENCHMARK(BM_ScanFloor)->Apply(StoreSizes);

// The same scan over a copy of the vectors on huge pages, as the index holds them: the
// ratio to BM_ScanFloor is what the page-table walks of small pages cost.
void BM_ScanFloorHugePages(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  const std::vector<float, HugePageAllocator<float>> on_huge_pages(f.matrix.begin(), f.matrix.end());
  scan_rows(state, f, on_huge_pages.data());
}
BENCHMARK(BM_ScanFloorHugePages)->Apply(StoreSizes);

// The same scan written as the obvious nested loop (one running sum per row).
void BM_ScanNaive(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  const std::size_t n = state.range(0);
  std::size_t q = 0;
  for (auto _ : state) {
    const float* query = f.queries[q++ % kQueries].data();
    float best = -2.0f;
    for (std::size_t row = 0; row < n; ++row) {
      const float* v = f.matrix.data() + row * kDimension;
      float sum = 0.0f;
      for (std::size_t j = 0; j < kDimension; ++j) sum += query[j] * v[j];
      best = std::max(best, sum);
    }
    benchmark::DoNotOptimize(best);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ScanNaive)->Apply(StoreSizes);

// Exact top-5 search as the service runs it, minus the embedding call: includes the lock,
// the bounded heap, copying the five texts and parsing their metadata.
void BM_Search(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  std::size_t q = 0;
  for (auto _ : state) {
    std::vector<MemoryDoc> found = f.store->search_embedded(f.queries[q++ % kQueries], kTopK);
    benchmark::DoNotOptimize(found.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Search)->Apply(StoreSizes);

// The stores' sizes, each in both layouts.
void StoreSizesAndLayouts(benchmark::internal::Benchmark* b) {
  b->ArgNames({"memories", "former"});
  for (const std::int64_t n : {1000, 10000, 100000})
    for (const std::int64_t layout : {kOwnLayout, kFormerLayout}) b->Args({n, layout});
}

// Opening a store: reading every memory from disk into memory. Also reports the resident
// memory the open store takes, against the raw bytes of its vectors and texts, and its file's
// bytes against the same. With read_back 1, the file is first dropped from the page cache and
// read back in one pass, as after a restart; with 0 it is cached as its writes left it.
void BM_Open(benchmark::State& state) {
  Fixture& f = fixture(state.range(0), state.range(1));
  if (state.range(2) != 0) read_back_from_disk(f.directory / "memories.sqlite3");
  state.SetLabel(layout_label(state.range(1)));
  double resident_ratio = 0;
  for (auto _ : state) {
    const std::size_t before = resident_bytes();
    auto store = SqliteVectorStore::open(f.directory, "player1_blacksmith", kEmbeddingModel);
    state.PauseTiming();
    resident_ratio += static_cast<double>(resident_bytes() - before) / f.raw_bytes;
    store.reset();
    state.ResumeTiming();
  }
  // Smaller stores fit in heap memory that earlier benchmarks freed, so the resident
  // growth says nothing about them.
  if (state.range(0) >= 10000)
    state.counters["resident_ratio"] = resident_ratio / state.iterations();
  state.counters["raw_MB"] = f.raw_bytes / 1e6;
  state.counters["file_ratio"] =
      static_cast<double>(fs::file_size(f.directory / "memories.sqlite3")) / static_cast<double>(f.raw_bytes);
  // Time per memory loaded, from the CPU time as the library's rates are ("u": microseconds).
  state.counters["per_memory"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(BM_Open)
    ->Apply([](benchmark::internal::Benchmark* b) {
      b->ArgNames({"memories", "former", "read_back"});
      for (const std::int64_t n : {1000, 10000, 100000})
        for (const std::int64_t read_back : {0, 1})
          for (const std::int64_t layout : {kOwnLayout, kFormerLayout}) b->Args({n, layout, read_back});
    })
    ->Unit(benchmark::kMillisecond);

// SQLite's heap: connections, schemas, statements, page caches.
double sqlite_heap_bytes() {
  sqlite3_int64 used = 0, highwater = 0;
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &highwater, 0);
  return static_cast<double>(used);
}

// The resident bytes of the stores' shared-memory index mappings (the -shm files).
double shm_resident_bytes() {
  std::ifstream smaps("/proc/self/smaps");
  double bytes = 0;
  bool in_shm = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.find("-shm") != std::string::npos) in_shm = true;
    else if (line.rfind("Rss:", 0) == 0) {
      if (in_shm) bytes += std::stod(line.substr(4)) * 1024;
      in_shm = false;
    }
  }
  return bytes;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// What an open pair of 10 memories costs beyond its own vectors and texts (VectorIndex's heap
// bytes): 500 such stores opened side by side, and then each given one more memory, as a pair
// in use is. Reports the resident memory and the descriptors per pair; the time is that of
// opening them all. The argument bounds the stores' open connections (0: as this process's
// descriptor limit leaves; 42: as a limit of 1,024 leaves).
void BM_OpenPairCost(benchmark::State& state) {
  ConnectionPool bounded(static_cast<std::size_t>(state.range(0)));
  ConnectionPool& pool = state.range(0) == 0 ? ConnectionPool::shared() : bounded;
  constexpr std::size_t kPairs = 500;
  constexpr std::size_t kMemories = 10;
  const fs::path root = kRoot / "pairs";
  fs::remove_all(root);
  std::mt19937 rng(99);
  for (std::size_t p = 0; p < kPairs; ++p) {
    fs::create_directories(root / std::to_string(p));
    auto store = SqliteVectorStore::open(root / std::to_string(p), "player1_blacksmith", kEmbeddingModel);
    std::vector<VectorStore::EmbeddedDoc> docs;
    for (std::size_t i = 0; i < kMemories; ++i) docs.push_back({memory_doc(i), random_unit_vector(rng)});
    store->add_embedded_batch(docs);
  }
  const std::vector<float> embedding = random_unit_vector(rng);
  double opened_kb = 0, written_kb = 0, descriptors = 0, descriptors_written = 0, sqlite_kb = 0, shm_kb = 0;
  for (auto _ : state) {
    const double sqlite_before = sqlite_heap_bytes();
    const std::size_t rss_before = resident_bytes();
    const std::size_t fds_before = open_descriptors();
    std::vector<std::unique_ptr<SqliteVectorStore>> stores;
    for (std::size_t p = 0; p < kPairs; ++p)
      stores.push_back(SqliteVectorStore::open(root / std::to_string(p), "player1_blacksmith", kEmbeddingModel, pool));
    state.PauseTiming();
    auto own_bytes = [&stores] {
      std::size_t bytes = 0;
      for (const auto& store : stores) bytes += store->resident_bytes();
      return static_cast<double>(bytes);
    };
    opened_kb = (static_cast<double>(resident_bytes() - rss_before) - own_bytes()) / kPairs / 1024;
    descriptors = static_cast<double>(open_descriptors() - fds_before) / kPairs;
    for (const auto& store : stores) store->add_embedded(memory_doc(kMemories), embedding);
    written_kb = (static_cast<double>(resident_bytes() - rss_before) - own_bytes()) / kPairs / 1024;
    descriptors_written = static_cast<double>(open_descriptors() - fds_before) / kPairs;
    sqlite_kb = (sqlite_heap_bytes() - sqlite_before) / kPairs / 1024;
    shm_kb = shm_resident_bytes() / kPairs / 1024;
    stores.clear();
    state.ResumeTiming();
  }
  state.counters["KB_beyond_own_opened"] = opened_kb;
  state.counters["KB_beyond_own_after_add"] = written_kb;
  state.counters["descriptors_per_pair"] = descriptors;
  state.counters["descriptors_per_pair_after_add"] = descriptors_written;
  state.counters["KB_sqlite_heap_after_add"] = sqlite_kb;
  state.counters["KB_shm_after_add"] = shm_kb;
}
BENCHMARK(BM_OpenPairCost)
    ->Arg(0)
    ->Arg(static_cast<std::int64_t>(descriptor_shares::store_connections(1024, std::nullopt)))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A durable add of one memory whose embedding is already known: one transaction with a
// full sync of the WAL. The store grows by one memory per iteration, so the iterations
// are fixed to keep it near its nominal size.
void BM_AddDurable(benchmark::State& state) {
  Fixture& f = fixture(state.range(0), state.range(1));
  state.SetLabel(layout_label(state.range(1)));
  std::mt19937 rng(7);
  const std::vector<float> embedding = random_unit_vector(rng);
  const MemoryDoc doc = memory_doc(0);
  for (auto _ : state) f.store->add_embedded(doc, embedding);
  state.counters["store_size"] = static_cast<double>(f.store->size());
}
BENCHMARK(BM_AddDurable)->Apply(StoreSizesAndLayouts)->Iterations(300)->Unit(benchmark::kMicrosecond);

// A memory as a dialogue line stores it: a line of 60 to 140 bytes and its metadata, some
// 200 bytes of JSON in save_memory's members.
MemoryDoc dialogue_memory(std::size_t i, std::mt19937& rng) {
  static const std::string kWords =
      "the caravan from the eastern pass brought salt iron and rumours of a wolf pack near the old mill "
      "and the smith asked twice about the price of charcoal before the bell rang for the evening watch";
  const std::size_t length = std::uniform_int_distribution<std::size_t>(60, 140)(rng);
  const std::size_t start = std::uniform_int_distribution<std::size_t>(0, kWords.size() - length)(rng);
  MemoryDoc doc;
  doc.page_content = kWords.substr(start, length);
  doc.metadata = Json{{"speaker", i % 2 == 0 ? "player" : "npc"},
                      {"timestamp", "2024-05-01T12:30:45.123456"},
                      {"emotion", i % 3 == 0 ? "curious" : "neutral"},
                      {"importance", static_cast<int>(i % 5) + 1},
                      {"type", i % 4 == 0 ? "question" : "statement"},
                      {"tags", "trade, caravan, wolves, the old mill, charcoal, evening watch"},
                      {"topic", "news from the eastern pass"}};
  return doc;
}

// The bytes a store's file takes once its memories were saved one by one (a transaction each,
// as saves are) and the store closed for good (the log copied in and removed), against the
// memories' own bytes: text, metadata JSON and float32 vector. "open_ratio" counts the file and
// its log while the store is still open, as a running service leaves them.
void BM_FileBytes(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const fs::path directory = kRoot / "file-bytes";
  std::mt19937 rng(2024);
  double file_bytes = 0, own_bytes = 0, open_bytes = 0;
  const auto size_of = [](const fs::path& file) {
    std::error_code ec;
    const auto bytes = fs::file_size(file, ec);
    return ec ? 0.0 : static_cast<double>(bytes);
  };
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(directory);
    fs::create_directories(directory);
    prepare_file(directory, state.range(1));
    own_bytes = 0;
    state.ResumeTiming();
    {
      auto store = SqliteVectorStore::open(directory, "player1_blacksmith", kEmbeddingModel);
      for (std::size_t i = 0; i < n; ++i) {
        const MemoryDoc doc = dialogue_memory(i, rng);
        own_bytes += static_cast<double>(doc.page_content.size() + doc.metadata.dump().size() + kDimension * sizeof(float));
        store->add_embedded(doc, random_unit_vector(rng));
      }
      state.PauseTiming();
      open_bytes = size_of(directory / "memories.sqlite3") + size_of(directory / "memories.sqlite3-wal");
      state.ResumeTiming();
    }
    state.PauseTiming();
    if (fs::exists(directory / "memories.sqlite3-wal")) state.SkipWithError("the log outlived the store's close");
    file_bytes = size_of(directory / "memories.sqlite3");
    state.ResumeTiming();
  }
  fs::remove_all(directory);
  state.SetLabel(layout_label(state.range(1)));
  state.counters["file_KB"] = file_bytes / 1024;
  state.counters["own_KB"] = own_bytes / 1024;
  state.counters["ratio"] = file_bytes / own_bytes;
  state.counters["open_ratio"] = open_bytes / own_bytes;
  state.counters["file_bytes_per_memory"] = file_bytes / static_cast<double>(n);
}
BENCHMARK(BM_FileBytes)
    ->ArgNames({"memories", "former"})
    ->ArgsProduct({{1, 200}, {kOwnLayout, kFormerLayout}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// What a cache miss of a pair of 200 memories costs, part by part: opening its store (the
// load of its file), the first durable add after the open, a second one, and the close for
// good that writes the log into the file and removes it. Reports each part's mean time; a miss
// in a request pays the open and the first add, and the close of the pair it pushed out unless
// that close runs beside it.
void BM_MissCycle(benchmark::State& state) {
  constexpr std::size_t kMemories = 200;
  const fs::path directory = kRoot / "miss";
  fs::remove_all(directory);
  fs::create_directories(directory);
  std::mt19937 rng(11);
  {
    auto store = SqliteVectorStore::open(directory, "player1_blacksmith", kEmbeddingModel);
    std::vector<VectorStore::EmbeddedDoc> batch;
    for (std::size_t i = 0; i < kMemories; ++i) batch.push_back({memory_doc(i), random_unit_vector(rng)});
    store->add_embedded_batch(batch);
  }
  const std::vector<float> embedding = random_unit_vector(rng);
  const MemoryDoc doc = memory_doc(0);
  using Clock = std::chrono::steady_clock;
  double open_s = 0, first_s = 0, second_s = 0, close_s = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto store = SqliteVectorStore::open(directory, "player1_blacksmith", kEmbeddingModel);
    const auto opened = Clock::now();
    store->add_embedded(doc, embedding);
    const auto first = Clock::now();
    store->add_embedded(doc, embedding);
    const auto second = Clock::now();
    store.reset();
    const auto closed = Clock::now();
    open_s += std::chrono::duration<double>(opened - start).count();
    first_s += std::chrono::duration<double>(first - opened).count();
    second_s += std::chrono::duration<double>(second - first).count();
    close_s += std::chrono::duration<double>(closed - second).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["open_ms"] = open_s / n * 1e3;
  state.counters["first_add_ms"] = first_s / n * 1e3;
  state.counters["second_add_ms"] = second_s / n * 1e3;
  state.counters["close_ms"] = close_s / n * 1e3;
  fs::remove_all(directory);
}
BENCHMARK(BM_MissCycle)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace npc

BENCHMARK_MAIN();
