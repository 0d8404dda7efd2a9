#include "clients/store/sqlite/sqlite_catalogue.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "clients/store/sqlite/catalogue_index.hpp"
#include "clients/store/sqlite/catalogued_store.hpp"
#include "clients/store/sqlite/sqlite_checkpoints.hpp"
#include "clients/store/sqlite/sqlite_vector_store.hpp"
#include "clients/store/sqlite/store_file.hpp"
#include "platform/file_paths.hpp"

namespace npc {

namespace fs = std::filesystem;

namespace {

// An erased pair's directory is renamed to this prefix and a number before it is removed. A
// memory key always holds the "_" that joins its two ids, so no pair can have such a name.
constexpr std::string_view kErasingPrefix = ".erasing-";

// A pair's key may start with the prefix too (a player ".erasing-x"), but holds a "_".
bool is_being_erased(const std::string& name) {
  return name.starts_with(kErasingPrefix) && name.find('_') == std::string::npos;
}

// The root's own names (an erase's, an import's staging) start with "." and hold no "_".
bool is_own_name(const std::string& name) { return name.starts_with('.') && name.find('_') == std::string::npos; }

}  // namespace

SqliteCatalogue::SqliteCatalogue(fs::path root, std::string embedding_model, ConnectionPool& pool)
    : root_(std::move(root)),
      embedding_model_(std::move(embedding_model)),
      pool_(pool),
      index_(std::make_shared<CatalogueIndex>(
          root_, [this](const std::string& key) { return has_store(key); },
          [this] { return keys(); })),
      book_(std::make_shared<SqliteCheckpointBook>(root_, embedding_model_, index_)) {}

SqliteCatalogue::~SqliteCatalogue() = default;

void SqliteCatalogue::prepare() {
  std::error_code failure;
  fs::create_directories(root_, failure);
  if (failure || !fs::is_directory(root_))
    throw std::runtime_error("cannot create the store root " + root_.string() +
                             (failure ? ": " + failure.message() : ": it exists and is not a directory"));
  try {
    book_->open();
  } catch (const StoreError& e) {
    throw std::runtime_error("cannot keep the checkpoints in the store root " + root_.string() + ": " + e.what());
  }
  // What an erase renamed and could not finish removing (a crash, a failing disk).
  for (fs::directory_iterator it(root_, failure), end; !failure && it != end; it.increment(failure)) {
    if (!is_being_erased(it->path().filename().string())) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
  try {
    index_->check();
  } catch (const StoreError& e) {
    throw std::runtime_error("cannot keep the index of pairs in the store root " + root_.string() + ": " + e.what());
  }
}

void SqliteCatalogue::check_writable() const {
  // A name no pair directory can have: every key holds a '_'. Unique per call, since several
  // readiness checks may run at once.
  static std::atomic<unsigned> probes{0};
  const fs::path probe = root_ / (".ready-" + std::to_string(::getpid()) + "-" + std::to_string(probes++));
#ifdef _WIN32
  const int fd = ::_wopen(probe.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) throw StoreError("cannot write in the store root " + root_.string() + ": " + std::strerror(errno));
  const bool written = ::_write(fd, "1", 1) == 1;
  const int write_errno = errno;
  ::_close(fd);
  ::_wunlink(probe.c_str());
#else
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw StoreError("cannot write in the store root " + root_.string() + ": " + std::strerror(errno));
  const bool written = ::write(fd, "1", 1) == 1;
  const int write_errno = errno;
  ::close(fd);
  ::unlink(probe.c_str());
#endif
  if (!written) throw StoreError("cannot write in the store root " + root_.string() + ": " + std::strerror(write_errno));
}

std::unique_ptr<VectorStore> SqliteCatalogue::open(const std::string& memory_key) {
  const fs::path directory = root_ / path_from_utf8(memory_key);
  fs::create_directories(directory);
  auto store = std::make_unique<CataloguedStore>(
      memory_key, SqliteVectorStore::open(directory, memory_key, embedding_model_, pool_, book_), index_);
  // Opening may have made the store, or brought an older one to the current layout.
  index_->store_changed(memory_key, *store);
  return store;
}

StoreCatalogue::PairState SqliteCatalogue::find(const std::string& memory_key) const {
  const fs::path directory = root_ / path_from_utf8(memory_key);
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) return PairState::unknown;
  const fs::path file = StoreFile::in(directory);
  const bool has_file = fs::is_regular_file(file, ec) && fs::file_size(file, ec) > 0 && !ec;
  return has_file ? PairState::stored : PairState::without_store;
}

bool SqliteCatalogue::has_store(const std::string& memory_key) const {
  // One stat, as find() == stored would say: a listing makes one per pair it shows.
  const fs::path file = StoreFile::in(root_ / path_from_utf8(memory_key));
#ifdef _WIN32
  struct _stat64 status {};
  return ::_wstat64(file.c_str(), &status) == 0 && (status.st_mode & _S_IFREG) != 0 && status.st_size > 0;
#else
  struct stat status {};
  return ::stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
#endif
}

std::vector<std::string> SqliteCatalogue::keys() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    std::string name = it->path().filename().string();
    if (it->is_directory(kind) && !is_own_name(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

StoreCatalogue::Summary SqliteCatalogue::summarize(const std::string& memory_key) const {
  return StoreFile::read_summary(root_ / path_from_utf8(memory_key));
}

PairRecord SqliteCatalogue::pairs_of(const std::string& memory_key) const {
  return StoreFile::read_pairs(root_ / path_from_utf8(memory_key));
}

StoreCatalogue::PairPage SqliteCatalogue::list_pairs(const std::string& filter,
                                                     const std::optional<std::string>& cursor,
                                                     std::size_t limit) const {
  return index_->list(filter, cursor, limit);
}

bool SqliteCatalogue::erase(const std::string& memory_key) {
  // The key is one name under the root, never a path that leads elsewhere.
  if (memory_key.empty() || memory_key == "." || memory_key == ".." ||
      memory_key.find('/') != std::string::npos || memory_key.find('\0') != std::string::npos ||
      host_name_problem(memory_key) || is_own_name(memory_key))
    throw std::invalid_argument("no pair can have the key \"" + memory_key + "\"");
  const fs::path directory = root_ / path_from_utf8(memory_key);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(directory, ec))) return false;
  static std::atomic<unsigned long> erasures{0};
  fs::path doomed;
  do {
    doomed = root_ / (std::string(kErasingPrefix) + std::to_string(::getpid()) + "-" + std::to_string(++erasures));
  } while (fs::exists(fs::symlink_status(doomed, ec)));
  fs::rename(directory, doomed);  // throws, and nothing is removed
  index_->forget(memory_key);
  std::error_code failure;
  fs::remove_all(doomed, failure);  // on a failure the rest goes at the next prepare()
  return true;
}

CheckpointBook& SqliteCatalogue::checkpoints() { return *book_; }

}  // namespace npc
