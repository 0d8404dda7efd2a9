#pragma once
// StoreDirectoryLock: the claim of one service process on a store directory, so that a second
// service started on the same directory is refused instead of writing the same stores. Not
// thread-safe; meant to be made once at start and kept for the process's life.
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace npc {

// The lock is held by another process. The message is one line naming the directory (and the
// holder's process id when it wrote one).
class StoreDirectoryBusy : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

class StoreDirectoryLock {
 public:
  // The name of the lock file in a store directory. No pair directory can have it (every pair
  // key holds a '_'), and it is never one of the store files: locking it never opens, and so never
  // closes, a descriptor of a SQLite file, whose POSIX locks a close would drop.
  static constexpr const char* FILE_NAME = ".npc-recall.lock";

  // Locks `directory`'s lock file, creating it, without waiting, and writes this process's id
  // into it. Throws StoreDirectoryBusy when another process holds the lock, std::runtime_error
  // when the file cannot be made or locked. The lock ends with the object, or with the process
  // however it ends (the system drops it).
  explicit StoreDirectoryLock(const std::filesystem::path& directory);
  ~StoreDirectoryLock();
  StoreDirectoryLock(const StoreDirectoryLock&) = delete;
  StoreDirectoryLock& operator=(const StoreDirectoryLock&) = delete;

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace npc
