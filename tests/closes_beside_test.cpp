// Tests of the open stores' closes beside the requests: an open goes on while the store it
// pushed out closes, the key's next open and its erasure wait for that close, the closes that
// fall behind hold their openers back, the registry closes everything before it goes, and
// adds to many pairs racing their closes all land.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "clients/store/open_stores.hpp"
#include "clients/store/sqlite/sqlite_catalogue.hpp"
#include "threads/thread_groups.hpp"

namespace npc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for a call that does not wait to have returned; a call still running then waits.
constexpr auto kWaits = 300ms;

// The closes of the stores a GatedCatalogue opened: held at the gate until it opens, and the
// handles of each key counted.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  int closes_started = 0;
  int closes_ended = 0;
  std::map<std::string, int> live;  // handles of each key's store not yet closed
  int second_handles = 0;           // opens of a key whose previous store was not yet closed

  void set_open(bool now) {
    {
      std::lock_guard lock(mutex);
      open = now;
    }
    changed.notify_all();
  }
  void await_started(int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return closes_started >= count; });
  }
};

// A store whose close waits at its gate, then closes the SQLite store it wraps.
class GatedStore final : public VectorStore {
 public:
  GatedStore(std::unique_ptr<VectorStore> inner, std::string key, Gate& gate)
      : inner_(std::move(inner)), key_(std::move(key)), gate_(gate) {}
  ~GatedStore() override {
    {
      std::unique_lock lock(gate_.mutex);
      ++gate_.closes_started;
      gate_.changed.notify_all();
      gate_.changed.wait(lock, [this] { return gate_.open; });
    }
    inner_.reset();
    std::lock_guard lock(gate_.mutex);
    --gate_.live[key_];
    ++gate_.closes_ended;
    gate_.changed.notify_all();
  }
  void add_embedded(const MemoryDoc& doc, std::vector<float> embedding) override {
    inner_->add_embedded(doc, std::move(embedding));
  }
  void add_embedded_batch(const std::vector<EmbeddedDoc>& docs) override { inner_->add_embedded_batch(docs); }
  std::vector<ScoredDoc> search_embedded_scored(const std::vector<float>& query, std::size_t k) const override {
    return inner_->search_embedded_scored(query, k);
  }
  std::vector<PlacedDoc> newest(std::size_t before, std::size_t limit, Branches branches) const override {
    return inner_->newest(before, limit, branches);
  }
  std::size_t size() const override { return inner_->size(); }
  std::size_t stored_size() const override { return inner_->stored_size(); }
  MemoryView view() const override { return inner_->view(); }
  std::size_t dimension() const override { return inner_->dimension(); }
  std::string describe() const override { return inner_->describe(); }
  void record_pair(const PairIds& pair) override { inner_->record_pair(pair); }
  PairRecord recorded_pairs() const override { return inner_->recorded_pairs(); }
  std::size_t resident_bytes() const override { return inner_->resident_bytes(); }

 private:
  std::unique_ptr<VectorStore> inner_;
  const std::string key_;
  Gate& gate_;
};

// The SQLite catalogue, its stores closing through `gate`.
class GatedCatalogue final : public StoreCatalogue {
 public:
  GatedCatalogue(const fs::path& root, Gate& gate) : inner_(root, "fake-embedding-1"), gate_(gate) {}
  void prepare() override { inner_.prepare(); }
  void check_writable() const override { inner_.check_writable(); }
  std::unique_ptr<VectorStore> open(const std::string& memory_key) override {
    auto store = inner_.open(memory_key);
    std::lock_guard lock(gate_.mutex);
    if (++gate_.live[memory_key] > 1) ++gate_.second_handles;
    return std::make_unique<GatedStore>(std::move(store), memory_key, gate_);
  }
  PairState find(const std::string& memory_key) const override { return inner_.find(memory_key); }
  std::vector<std::string> keys() const override { return inner_.keys(); }
  Summary summarize(const std::string& memory_key) const override { return inner_.summarize(memory_key); }
  PairRecord pairs_of(const std::string& memory_key) const override { return inner_.pairs_of(memory_key); }
  PairPage list_pairs(const std::string& filter, const std::optional<std::string>& cursor,
                      std::size_t limit) const override {
    return inner_.list_pairs(filter, cursor, limit);
  }
  bool erase(const std::string& memory_key) override { return inner_.erase(memory_key); }
  CheckpointBook& checkpoints() override { return inner_.checkpoints(); }

 private:
  SqliteCatalogue inner_;
  Gate& gate_;
};

class ClosesBesideTest : public ::testing::Test {
 protected:
  // 16 pairs: the stores still closing may be two before an opener waits for them.
  static constexpr std::size_t kPairs = 16;

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "npc-closes-beside-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    gate_.set_open(true);
    stores_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void make(OpenStores::Limits limits) {
    auto catalogue = std::make_unique<GatedCatalogue>(root_, gate_);
    catalogue->prepare();
    stores_ = std::make_unique<OpenStores>(std::move(catalogue), limits);
  }

  static std::string key(std::size_t i) { return "pair" + std::to_string(100 + i) + "_smith"; }

  // Opens the pair and adds one memory, the same for every pair.
  void add_one(std::size_t i) {
    StoreLease lease = stores_->acquire(key(i));
    lease->add_embedded(MemoryDoc{"the same line", Json{{"speaker", "player"}}}, {1.0f, 0.5f, 0.25f, 0.0f});
  }

  // Starts `call` on a thread of its own.
  template <class Call>
  static auto started(Call call) {
    return std::async(std::launch::async, std::move(call));
  }

  fs::path root_;
  Gate gate_;
  std::unique_ptr<OpenStores> stores_;
};

// The open that pushes a pair out returns while that pair's store is still closing, which
// still counts against the cache; the pair's next open, and its erasure, wait for the close
// and then find the pair whole (or remove it), never beside a second handle of its file.
TEST_F(ClosesBesideTest, AnOpenGoesOnWhileThePairItPushedOutCloses) {
  for (const bool erasing : {false, true}) {
    SCOPED_TRACE(erasing ? "erasure" : "open");
    make({.max_pairs = kPairs});
    for (std::size_t i = 0; i < kPairs; ++i) add_one(i);
    const std::size_t full = stores_->counts().resident_bytes;
    int closes_before = 0;
    {
      std::lock_guard lock(gate_.mutex);
      closes_before = gate_.closes_started;
    }
    gate_.set_open(false);
    auto pushing = started([&] { add_one(kPairs); });
    const bool went_on = pushing.wait_for(5s) == std::future_status::ready;
    if (!went_on) gate_.set_open(true);
    ASSERT_TRUE(went_on) << "the open waited for the close it caused";
    pushing.get();
    gate_.await_started(closes_before + 1);  // on a worker
    const OpenStores::Counts counts = stores_->counts();
    EXPECT_EQ(counts.open_pairs, kPairs);
    EXPECT_EQ(counts.evictions, 1u);
    EXPECT_GT(counts.resident_bytes, full) << "the closing pair's bytes still count";

    // key(0) was leased least recently: it is the one closing.
    auto next = erasing ? started([&] { return stores_->erase(key(0), [] { return true; }) ? std::size_t{0} : std::size_t{99}; })
                        : started([&] { return stores_->acquire(key(0))->size(); });
    EXPECT_EQ(next.wait_for(kWaits), std::future_status::timeout) << "it went on beside the close";
    gate_.set_open(true);
    EXPECT_EQ(next.get(), erasing ? 0u : 1u);
    stores_->finish_closes();
    if (!erasing) EXPECT_EQ(stores_->counts().resident_bytes, full);
    if (erasing) EXPECT_EQ(stores_->acquire(key(0))->size(), 0u) << "the erased pair starts empty";
    EXPECT_EQ(gate_.second_handles, 0);
    stores_.reset();
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
}

// Closes that cannot keep up hold back the opens that hand them more: past two stores closing
// (an eighth of 16), an open closes its own; and the registry closes every store before it goes.
TEST_F(ClosesBesideTest, ClosesThatFallBehindHoldTheirOpenersBack) {
  make({.max_pairs = kPairs});
  for (std::size_t i = 0; i < kPairs; ++i) add_one(i);
  gate_.set_open(false);
  add_one(kPairs);
  add_one(kPairs + 1);
  gate_.await_started(2);
  auto third = started([&] { add_one(kPairs + 2); });
  EXPECT_EQ(third.wait_for(kWaits), std::future_status::timeout) << "a third close went beside two stuck ones";
  gate_.set_open(true);
  third.get();

  gate_.set_open(false);
  add_one(kPairs + 3);
  auto ending = started([&] { stores_.reset(); });
  EXPECT_EQ(ending.wait_for(kWaits), std::future_status::timeout) << "the registry went with a store closing";
  gate_.set_open(true);
  ending.get();
  std::lock_guard lock(gate_.mutex);
  EXPECT_EQ(gate_.closes_ended, gate_.closes_started);
  for (const auto& [key, handles] : gate_.live) EXPECT_EQ(handles, 0) << key;
  EXPECT_EQ(gate_.second_handles, 0);
}

// While every worker is busy, a pair pushed out waits for one to close it; its next open, or
// its erasure, takes it back as it is instead of waiting for that worker.
TEST_F(ClosesBesideTest, APairWhoseCloseHasNotStartedComesBackAsItIs) {
  make({.max_pairs = kPairs});
  for (std::size_t i = 0; i < kPairs; ++i) add_one(i);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t busy = 0;
  bool released = false;
  for (std::size_t w = 0; w < WORKER_THREADS; ++w)
    boost::asio::post(worker_pool(), [&] {
      std::unique_lock lock(mutex);
      ++busy;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      --busy;
      changed.notify_all();
    });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return busy == WORKER_THREADS; });
  }
  add_one(kPairs);      // pushes key(0) out
  add_one(kPairs + 1);  // and key(1)
  auto back = started([&] { return stores_->acquire(key(0))->size(); });
  auto erased = started([&] { return stores_->erase(key(1), [] { return true; }); });
  const bool went_on = back.wait_for(5s) == std::future_status::ready && erased.wait_for(5s) == std::future_status::ready;
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  ASSERT_TRUE(went_on) << "they waited for a worker to close the pair";
  EXPECT_EQ(back.get(), 1u);
  EXPECT_TRUE(erased.get());
  const OpenStores::Counts counts = stores_->counts();
  EXPECT_EQ(counts.misses, kPairs + 2) << "key(0) was not opened again";
  EXPECT_EQ(counts.hits, 1u);
  EXPECT_EQ(counts.open_pairs, kPairs) << "taking key(0) back pushed another pair out";
  EXPECT_EQ(stores_->acquire(key(1))->size(), 0u) << "the erased pair starts empty";
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return busy == 0; });
  }
  stores_->finish_closes();
  std::lock_guard lock(gate_.mutex);
  EXPECT_EQ(gate_.second_handles, 0);
}

// Four threads add to 64 pairs drawn at random through a cache of 16, so that pairs close
// beside the adds and open again while others close: every add lands once, in its pair, and
// every store file is whole once the registry has gone.
TEST_F(ClosesBesideTest, AddsRacingClosesBesideAllLand) {
  constexpr std::size_t kKeys = 64;
  constexpr int kThreads = 4;
  constexpr int kAddsEach = 150;
  make({.max_pairs = kPairs});
  std::vector<std::vector<int>> added(kThreads, std::vector<int>(kKeys, 0));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 draw(static_cast<unsigned>(t));
      for (int i = 0; i < kAddsEach; ++i) {
        const std::size_t k = draw() % kKeys;
        StoreLease lease = stores_->acquire(key(k));
        lease->add_embedded(MemoryDoc{"t" + std::to_string(t) + " add " + std::to_string(i), Json::object()},
                            {1.0f, static_cast<float>(i % 5), 0.5f, 0.0f});
        ++added[t][k];
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_GT(stores_->counts().evictions, 0u);
  stores_.reset();
  EXPECT_EQ(gate_.second_handles, 0);
  for (std::size_t k = 0; k < kKeys; ++k) {
    int expected = 0;
    for (int t = 0; t < kThreads; ++t) expected += added[t][k];
    if (expected == 0) continue;
    EXPECT_FALSE(fs::exists(root_ / key(k) / "memories.sqlite3-wal")) << key(k) << " closed with its log";
  }
  make({});
  for (std::size_t k = 0; k < kKeys; ++k) {
    int expected = 0;
    for (int t = 0; t < kThreads; ++t) expected += added[t][k];
    if (expected == 0) continue;
    EXPECT_EQ(stores_->acquire(key(k))->size(), static_cast<std::size_t>(expected)) << key(k);
  }
}

}  // namespace
}  // namespace npc
