#pragma once
// Backups of every pair's store while the service runs, and their restore into a store root.
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace npc::admin {

// A backup or restore that could not be made; the message names the place and the cause.
class AdminError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One pair's store as copied.
struct CopiedStore {
  std::string memory_key;
  std::size_t count = 0;  // memories in the copy
};

// The file that marks a backup as complete, with the list of the pairs it holds.
inline constexpr const char* BACKUP_MANIFEST = "backup.json";

// Copies the store of every pair under `store_root` into <dest>/<key>/memories.sqlite3 with
// SQLite's online backup, each in one step: a snapshot of that pair as committed at that
// moment, taken beside a running service (WAL: its writes go on meanwhile) and holding every
// memory acknowledged before the backup began. The copies are self-contained files (no -wal
// beside them). The root's checkpoint book, when there is one, is copied the same way
// first, so that every position its views name is in the stores copied after it. Writes
// BACKUP_MANIFEST last. Refuses a `dest` that exists and is not an empty
// directory, and a missing `store_root`. Pair directories without a store hold no memories
// and are not copied. Throws AdminError (std::filesystem::filesystem_error when a directory
// cannot be made).
std::vector<CopiedStore> backup_stores(const std::filesystem::path& store_root, const std::filesystem::path& dest);

// Restores the backup in `source` (made by backup_stores; refused without its manifest) into
// `store_root`, which must not exist or be an empty directory: the stores are copied into a
// directory beside it, checked against the manifest and opened as stores (a link in the
// backup, or a database that is no store, is refused), and then renamed into place, so that a
// failed restore leaves no part of itself as a store root. The checkpoint book comes along
// when the manifest says the backup holds one. Run it while the service is
// stopped. Throws AdminError (std::filesystem::filesystem_error when a directory cannot be
// made or renamed).
std::vector<CopiedStore> restore_stores(const std::filesystem::path& source, const std::filesystem::path& store_root);

}  // namespace npc::admin
