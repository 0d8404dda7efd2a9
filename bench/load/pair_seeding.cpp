/*
 * Generates synthetic memories for benchmark pairs and writes them in batches from a pool of
 * threads. The path-based seed_pairs only supplies an opener that creates fresh SQLite files; the
 * opener-based one does the work for both. Its workers take pair indexes from a shared atomic
 * counter, build one pair's documents and embeddings in memory, then hand them to the store in one
 * call. The first exception stops the handing out of pairs and is rethrown after the threads are
 * joined.
 */
#include "pair_seeding.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "clients/models/openai_client.hpp"
#include "dialogue_text.hpp"
#include "clients/store/sqlite/sqlite_vector_store.hpp"
#include "fake_llm.hpp"
#include "routes/pipeline/memories.hpp"
#include "text/timestamp.hpp"

namespace npc::load {
namespace {

constexpr const char* kEmotions[] = {"neutral", "happy", "curious", "angry", "sad", "fearful"};
constexpr const char* kTypes[] = {"statement", "question", "fact", "event"};

// Cycles of length 6, 5 and 4 give varied but repeatable metadata: index 7 yields "happy",
// importance 3 and "event". The combination repeats after 60 memories.
Json seeded_metadata(std::size_t index) {
  return Json{{"emotion", kEmotions[index % 6]},
              {"importance", static_cast<int>(index % 5) + 1},
              {"type", kTypes[index % 4]},
              {"tags", "trade, rumour"}};
}

}  // namespace

std::vector<Pair> make_pairs(const std::string& prefix, std::size_t count, std::size_t first_seed_index) {
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < count; ++i) {
    pairs.push_back(Pair{prefix + "-p" + std::to_string(i), "innkeeper", first_seed_index + i});
  }
  return pairs;
}

SeedResult seed_pairs(const std::filesystem::path& root, const std::vector<Pair>& pairs,
                      std::size_t memories_per_pair, int dimension, unsigned threads) {
  const SeedStoreOpener open_file = [&root](const Pair& pair) -> std::unique_ptr<VectorStore> {
    const auto directory = root / pair.key();
    // Checked before anything is created, so an existing store is left as it was.
    if (std::filesystem::exists(directory / "memories.sqlite3")) {
      throw std::invalid_argument("a store exists already: " + (directory / "memories.sqlite3").string());
    }
    std::filesystem::create_directories(directory);
    return SqliteVectorStore::open(directory, pair.key(), EMBEDDING_MODEL);
  };
  return seed_pairs(open_file, pairs, memories_per_pair, dimension, threads);
}

SeedResult seed_pairs(const SeedStoreOpener& open_store, const std::vector<Pair>& pairs,
                      std::size_t memories_per_pair, int dimension, unsigned threads) {
  const auto started = std::chrono::steady_clock::now();
  std::atomic<std::size_t> next{0}, text_bytes{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;

  auto work = [&] {
    // The atomic increment gives each index to one worker. With no pairs, the single worker
    // started below leaves at once.
    for (std::size_t i = next++; i < pairs.size(); i = next++) {
      try {
        const Pair& pair = pairs[i];
        auto store = open_store(pair);
        std::vector<VectorStore::EmbeddedDoc> docs;
        docs.reserve(memories_per_pair);
        std::size_t bytes = 0;
        for (std::size_t m = 0; m < memories_per_pair; ++m) {
          const std::string speaker = m % 2 == 0 ? "player" : "npc";
          MemoryDoc doc = build_memory(speaker, memory_line(pair.seed_index, m), seeded_metadata(m), now_timestamp());
          bytes += doc.page_content.size() + doc.metadata.dump().size();
          auto vector = testing::FakeLlmServer::embed_text(doc.page_content, dimension);
          docs.push_back(VectorStore::EmbeddedDoc{std::move(doc), std::move(vector)});
        }
        store->add_embedded_batch(docs);
        // Added only once the batch is stored; the store then closes at the end of the iteration,
        // so a worker holds one open at a time.
        text_bytes += bytes;
      } catch (...) {
        // An exception leaving a thread would end the process, so it is kept here. Moving the
        // counter to the end lets other workers finish their current pair but take no new one.
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        next = pairs.size();
      }
    }
  };
  std::vector<std::thread> workers;
  const unsigned count = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(pairs.size())));
  for (unsigned t = 0; t < count; ++t) workers.emplace_back(work);
  for (auto& worker : workers) worker.join();
  if (failure) std::rethrow_exception(failure);

  SeedResult result;
  // Computed rather than counted, which holds because a failed run has already thrown.
  result.memories = pairs.size() * memories_per_pair;
  result.text_bytes = text_bytes;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return result;
}

}  // namespace npc::load
