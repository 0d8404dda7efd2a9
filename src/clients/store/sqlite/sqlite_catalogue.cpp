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
#include "text/json.hpp"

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

// A listing's cursor: the memory key and player id of the last pair of a page, as a JSON array.
std::string cursor_of(const StoreCatalogue::PairEntry& entry) {
  return Json::array({entry.memory_key, entry.ids.player_id}).dump();
}

std::pair<std::string, std::string> parse_cursor(const std::string& cursor) {
  const Json parsed = Json::parse(cursor, nullptr, false);
  if (!parsed.is_array() || parsed.size() != 2 || !parsed[0].is_string() || !parsed[1].is_string())
    throw std::invalid_argument("cursor must be a next_cursor given by an earlier page");
  return {parsed[0].get<std::string>(), parsed[1].get<std::string>()};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

SqliteCatalogue::SqliteCatalogue(fs::path root, std::string embedding_model)
    : root_(std::move(root)), embedding_model_(std::move(embedding_model)) {}

void SqliteCatalogue::prepare() {
  std::error_code failure;
  fs::create_directories(root_, failure);
  if (failure || !fs::is_directory(root_))
    throw std::runtime_error("cannot create the store root " + root_.string() +
                             (failure ? ": " + failure.message() : ": it exists and is not a directory"));
  // What an erase renamed and could not finish removing (a crash, a failing disk).
  for (fs::directory_iterator it(root_, failure), end; !failure && it != end; it.increment(failure)) {
    if (!is_being_erased(it->path().filename().string())) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

void SqliteCatalogue::check_writable() const {
  // A name no pair directory can have: every key holds a '_'. Unique per call, since several
  // readiness checks may run at once.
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
    std::string name = it->path().filename().string();
    if (it->is_directory(kind) && !is_being_erased(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

StoreCatalogue::Summary SqliteCatalogue::summarize(const std::string& memory_key) const {
  return SqliteVectorStore::read_summary(root_ / memory_key);
}

PairRecord SqliteCatalogue::pairs_of(const std::string& memory_key) const {
  return SqliteVectorStore::read_pairs(root_ / memory_key);
}

StoreCatalogue::PairPage SqliteCatalogue::list_pairs(const std::string& filter,
                                                     const std::optional<std::string>& cursor,
                                                     std::size_t limit) const {
  std::optional<std::pair<std::string, std::string>> after;
  if (cursor) after = parse_cursor(*cursor);
  PairPage page;
  for (const std::string& key : keys()) {
    if (after && key < after->first) continue;
    if (find(key) != PairState::stored) continue;
    PairEntry base;
    base.memory_key = key;
    std::vector<PairIds> ids;
    try {
      const Summary summary = summarize(key);
      base.count = summary.count;
      if (summary.newest && summary.newest->metadata.is_object()) {
        auto timestamp = summary.newest->metadata.find("timestamp");
        if (timestamp != summary.newest->metadata.end() && timestamp->is_string())
          base.newest_timestamp = timestamp->get<std::string>();
      }
      ids = pairs_of(key).pairs;
    } catch (const StoreError& e) {
      base.error = e.what();
    }
    // A store made before pairs were recorded is named by the first split of its key.
    const std::size_t separator = key.find('_');
    if (ids.empty() && separator != std::string::npos)
      ids.push_back(PairIds{key.substr(0, separator), key.substr(separator + 1)});
    for (PairIds& pair : ids) {
      if (after && key == after->first && pair.player_id <= after->second) continue;
      if (!filter.empty() && !contains(pair.player_id, filter) && !contains(pair.npc_id, filter)) continue;
      if (page.pairs.size() == limit) {
        page.next_cursor = cursor_of(page.pairs.back());
        return page;
      }
      PairEntry entry = base;
      entry.ids = std::move(pair);
      page.pairs.push_back(std::move(entry));
    }
  }
  return page;
}

bool SqliteCatalogue::erase(const std::string& memory_key) {
  // The key is one name under the root, never a path that leads elsewhere.
  if (memory_key.empty() || memory_key == "." || memory_key == ".." ||
      memory_key.find('/') != std::string::npos || memory_key.find('\0') != std::string::npos ||
      is_being_erased(memory_key))
    throw std::invalid_argument("no pair can have the key \"" + memory_key + "\"");
  const fs::path directory = root_ / memory_key;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(directory, ec))) return false;
  static std::atomic<unsigned long> erasures{0};
  fs::path doomed;
  do {
    doomed = root_ / (std::string(kErasingPrefix) + std::to_string(::getpid()) + "-" + std::to_string(++erasures));
  } while (fs::exists(fs::symlink_status(doomed, ec)));
  fs::rename(directory, doomed);  // throws, and nothing is removed
  std::error_code failure;
  fs::remove_all(doomed, failure);  // on a failure the rest goes at the next prepare()
  return true;
}

}  // namespace npc
