#pragma once
// The pairs of a SQLite store root copied into the shared PostgreSQL database.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "backup.hpp"

namespace npc {
class PostgresCatalogue;
}

namespace npc::admin {

// One pair's store as the import found it.
struct ImportedStore {
  std::string memory_key;
  std::size_t in_store = 0;     // memories in the SQLite store
  std::size_t held_before = 0;  // memories the database held for the pair beforehand
  std::size_t copied = 0;       // memories copied now
};

// A store the import left alone, and why.
struct RefusedStore {
  std::string memory_key;
  std::string reason;
};

struct ImportReport {
  std::vector<ImportedStore> imported;  // in key order, pairs without a store left out
  std::vector<RefusedStore> refused;
  std::size_t views = 0;        // pairs' views copied (of pairs held there)
  std::size_t checkpoints = 0;  // players' checkpoints copied
};

// Copies every pair under `store_root` (a directory per pair holding its SQLite store, as the
// service keeps them) into `database`: each memory's text, metadata text and embedding at the
// same position, the recorded pairs, and the embedding model. A pair the database already
// holds gets only the memories past those it holds, after they are checked to be the same, so
// a second run copies nothing. Each pair is copied in one transaction: all of it or none. A
// store that cannot be read (another embedding model, a newer layout, not a memory store) or
// whose pair holds other memories in the database is refused and the others are still
// copied. The stores are read as the service opens them, so a store of the first layout is
// brought to the second on the way. Pruned memories are copied as pruned. Then the root's
// checkpoint book (the pairs' views and the players' checkpoints) is copied in one transaction,
// its views of pairs the database holds only. Throws AdminError when `store_root` is not a
// directory or its checkpoint book cannot be read or copied.
ImportReport import_sqlite(const std::filesystem::path& store_root, PostgresCatalogue& database,
                           const std::string& embedding_model);

}  // namespace npc::admin
