#pragma once
// Seeding of pair stores straight into their files, before the service opens them.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clients/store/vector_store.hpp"

namespace npc::load {

// One player–NPC pair of the benchmark. A plain value type.
struct Pair {
  std::string player_id;
  std::string npc_id;
  std::size_t seed_index = 0;  // selects the seeded texts (memory_line)
  std::string key() const { return player_id + "_" + npc_id; }
};

// Returns `count` pairs whose player ids start with `prefix` ("<prefix>-p<i>", NPC
// "innkeeper"), with seed indices `first_seed_index` onwards.
std::vector<Pair> make_pairs(const std::string& prefix, std::size_t count, std::size_t first_seed_index = 0);

// What seeding wrote. A plain value type.
struct SeedResult {
  std::size_t memories = 0;
  std::size_t text_bytes = 0;  // page_content plus one-line metadata JSON, over all memories
  double seconds = 0;
};

// Creates <root>/<key>/memories.sqlite3 for every pair, as the service's store of that pair
// (collection = the key, embedding model "text-embedding-3-small"), holding
// `memories_per_pair` memories: memory_line texts with the service's six metadata members and
// the stand-in's embeddings of `dimension` floats. Each pair's memories go in one
// transaction; pairs are written by up to `threads` threads at once. The stores are closed
// when it returns. Throws StoreError or std::filesystem::filesystem_error on a failure, and
// std::invalid_argument when a pair's store exists already.
SeedResult seed_pairs(const std::filesystem::path& root, const std::vector<Pair>& pairs,
                      std::size_t memories_per_pair, int dimension, unsigned threads);

// Opens the empty store of one pair for seeding; throws when it cannot. Called from several
// threads at once.
using SeedStoreOpener = std::function<std::unique_ptr<VectorStore>(const Pair&)>;

// As above, into the stores `open_store` gives (a database's, say), each pair's memories in
// one batch. Throws what `open_store` or the store throws.
SeedResult seed_pairs(const SeedStoreOpener& open_store, const std::vector<Pair>& pairs,
                      std::size_t memories_per_pair, int dimension, unsigned threads);

}  // namespace npc::load
