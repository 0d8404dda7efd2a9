#pragma once
// The durable-commit ceiling of the disk: how many committed transactions per second SQLite
// achieves when every commit must reach the disk.
#include <chrono>
#include <cstddef>
#include <filesystem>

namespace npc::load {

// The outcome of one measurement. A plain value type.
struct CommitCeiling {
  std::size_t files = 0;
  std::size_t commits = 0;
  double seconds = 0;
  double commits_per_second() const { return seconds > 0 ? static_cast<double>(commits) / seconds : 0; }
};

// Runs `files` threads for `duration`, each committing one small row per transaction into a
// database file of its own under `directory` (created if missing), in the service's store
// settings: WAL journal, synchronous=FULL. The files are removed afterwards. Throws
// std::runtime_error when SQLite fails.
CommitCeiling measure_commit_ceiling(const std::filesystem::path& directory, std::size_t files,
                                     std::chrono::milliseconds duration);

}  // namespace npc::load
