#include "clients/store/sqlite/sqlite_catalogue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "clients/store/sqlite/sqlite_vector_store.hpp"

namespace npc {

namespace fs = std::filesystem;

SqliteCatalogue::SqliteCatalogue(fs::path root, std::string embedding_model)
    : root_(std::move(root)), embedding_model_(std::move(embedding_model)) {}

void SqliteCatalogue::prepare() {
  std::error_code failure;
  fs::create_directories(root_, failure);
  if (failure || !fs::is_directory(root_))
    throw std::runtime_error("cannot create the store root " + root_.string() +
                             (failure ? ": " + failure.message() : ": it exists and is not a directory"));
}

void SqliteCatalogue::check_writable() const {
  // A name no pair directory can have: keys never start with '.'. Unique per call, since
  // several readiness checks may run at once.
  static std::atomic<unsigned> probes{0};
  const fs::path probe = root_ / (".ready-" + std::to_string(::getpid()) + "-" + std::to_string(probes++));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw StoreError("cannot write in the store root " + root_.string() + ": " + std::strerror(errno));
  const bool written = ::write(fd, "1", 1) == 1;
  const int write_errno = errno;
  ::close(fd);
  ::unlink(probe.c_str());
  if (!written) throw StoreError("cannot write in the store root " + root_.string() + ": " + std::strerror(write_errno));
}

std::unique_ptr<VectorStore> SqliteCatalogue::open(const std::string& memory_key) {
  const fs::path directory = root_ / memory_key;
  fs::create_directories(directory);
  return SqliteVectorStore::open(directory, memory_key, embedding_model_);
}

StoreCatalogue::PairState SqliteCatalogue::find(const std::string& memory_key) const {
  const fs::path directory = root_ / memory_key;
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) return PairState::unknown;
  const fs::path file = SqliteVectorStore::file_in(directory);
  const bool has_file = fs::is_regular_file(file, ec) && fs::file_size(file, ec) > 0 && !ec;
  return has_file ? PairState::stored : PairState::without_store;
}

std::vector<std::string> SqliteCatalogue::keys() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

StoreCatalogue::Summary SqliteCatalogue::summarize(const std::string& memory_key) const {
  return SqliteVectorStore::read_summary(root_ / memory_key);
}

}  // namespace npc
