#include "clients/store/sqlite/catalogue_index.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "clients/store/pair_listing.hpp"
#include "clients/store/sqlite/store_file.hpp"
#include "clients/store/sqlite/store_stamp.hpp"
#include "platform/file_paths.hpp"
#include "text/json.hpp"

namespace npc {

namespace fs = std::filesystem;

namespace {

// Rows written per transaction while checking: a large rebuild commits as it goes.
constexpr std::size_t kCheckBatch = 1024;
// Threads reading the changed stores' files while checking, the caller's own included.
constexpr std::size_t kCheckThreads = 8;

// Who a listing names for a store: its recorded pairs whose ids join to its key (a store
// moved to another directory is not theirs to reach), or, for a store made before pairs were
// recorded, the first split of its key. None for a key without "_".
std::vector<PairIds> listed_pairs(const std::string& memory_key, std::vector<PairIds> recorded) {
  std::erase_if(recorded, [&](const PairIds& pair) { return pair.player_id + "_" + pair.npc_id != memory_key; });
  const std::size_t separator = memory_key.find('_');
  if (recorded.empty() && separator != std::string::npos)
    recorded.push_back(PairIds{memory_key.substr(0, separator), memory_key.substr(separator + 1)});
  return recorded;
}

void remove_index_files(const fs::path& file) {
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix, ignored);
}

}  // namespace

CatalogueIndex::CatalogueIndex(fs::path root, std::function<bool(const std::string&)> has_store,
                               std::function<std::vector<std::string>()> keys)
    : root_(fs::absolute(root)), has_store_(std::move(has_store)), keys_(std::move(keys)) {}

CatalogueIndex::~CatalogueIndex() {
  std::lock_guard lock(mutex_);
  flush();
}

fs::path CatalogueIndex::store_file(const std::string& memory_key) const {
  return StoreFile::in(root_ / path_from_utf8(memory_key));
}

void CatalogueIndex::open_index() {
  const fs::path file = root_ / kFileName;
  index_.reset();
  try {
    index_ = std::make_unique<PairIndex>(file);
  } catch (const StoreError&) {
    // Only a cache of the store files: an unreadable one is made again from them.
    remove_index_files(file);
    index_ = std::make_unique<PairIndex>(file);
  }
}

PairIndex::StoreRow CatalogueIndex::row_from_files(const std::string& memory_key) const {
  PairIndex::StoreRow row;
  row.memory_key = memory_key;
  // Stamped before reading: a write in between leaves a stamp that no longer matches.
  row.stamp = read_store_stamp(store_file(memory_key));
  std::vector<PairIds> recorded;
  try {
    const fs::path directory = root_ / path_from_utf8(memory_key);
    const StoreCatalogue::Summary summary = StoreFile::read_summary(directory);
    row.count = summary.count;
    if (summary.newest) row.newest_timestamp = timestamp_of(summary.newest->metadata);
    recorded = StoreFile::read_pairs(directory).pairs;
  } catch (const StoreError& e) {
    row.count = 0;
    row.newest_timestamp.reset();
    row.error = e.what();
  }
  row.pairs = listed_pairs(memory_key, std::move(recorded));
  return row;
}

std::vector<PairIndex::StoreRow> CatalogueIndex::rows_from_files(std::span<const std::string> keys) const {
  std::vector<PairIndex::StoreRow> rows(keys.size());
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  const auto read = [&] {
    try {
      for (std::size_t i = next++; i < keys.size(); i = next++) rows[i] = row_from_files(keys[i]);
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      failure = std::current_exception();
      next = keys.size();
    }
  };
  // Each read waits mostly on the disk and on SQLite opening the file: several at once.
  const std::size_t helpers = std::min<std::size_t>(kCheckThreads - 1, keys.size() / 16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(read);
  read();
  for (std::thread& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
  return rows;
}

void CatalogueIndex::check_stores() {
  // What the stores reported is in their files too, and their stamps say it is newer.
  pending_.clear();
  std::map<std::string, std::string> indexed = index_->stamps();
  std::vector<std::string> changed;
  std::vector<std::string> removed;
  for (const std::string& key : keys_()) {
    auto found = indexed.find(key);
    const bool stored = has_store_(key);
    const bool unchanged =
        stored && found != indexed.end() && found->second == read_store_stamp(store_file(key));
    if (found != indexed.end()) indexed.erase(found);
    if (!stored) {
      removed.push_back(key);
    } else if (!unchanged) {
      changed.push_back(key);
    }
  }
  for (auto& [key, stamp] : indexed) removed.push_back(key);  // no directory any more
  index_->apply({}, removed);
  for (std::size_t start = 0; start < changed.size(); start += kCheckBatch) {
    const std::span<const std::string> batch(changed.data() + start, std::min(kCheckBatch, changed.size() - start));
    std::vector<PairIndex::StoreRow> rows = rows_from_files(batch);
    std::vector<std::string> unnamed;  // stores no pair can be listed by
    for (const PairIndex::StoreRow& row : rows)
      if (row.pairs.empty()) unnamed.push_back(row.memory_key);
    std::erase_if(rows, [](const PairIndex::StoreRow& row) { return row.pairs.empty(); });
    index_->apply(rows, unnamed);
  }
  checked_ = true;
}

void CatalogueIndex::check_or_defer() {
  // A root without pairs gets no index file until its first store opens.
  std::error_code ec;
  if (!index_ && !fs::exists(root_ / kFileName, ec) && keys_().empty()) {
    checked_ = true;
    return;
  }
  open_index();
  check_stores();
}

void CatalogueIndex::check() {
  std::lock_guard lock(mutex_);
  index_.reset();
  check_or_defer();
}

StoreCatalogue::PairPage CatalogueIndex::list(const std::string& filter, const std::optional<std::string>& cursor,
                                              std::size_t limit) {
  std::optional<std::pair<std::string, std::string>> after;
  if (cursor) after = parse_listing_cursor(*cursor);
  if (limit == 0) throw std::invalid_argument("a page holds at least one pair");
  std::lock_guard lock(mutex_);
  flush();
  if (!checked_) check_or_defer();
  if (!index_) return {};  // no pair has been stored

  // One pair more than the page, to know whether another page follows. A row whose store has
  // gone behind the index's back is skipped and dropped, so the page never names it.
  StoreCatalogue::PairPage page;
  std::set<std::string> gone;
  while (page.pairs.size() <= limit) {
    const std::size_t wanted = limit + 1 - page.pairs.size();
    std::vector<StoreCatalogue::PairEntry> batch = index_->page(filter, after, wanted);
    for (StoreCatalogue::PairEntry& entry : batch) {
      after = std::make_pair(entry.memory_key, entry.ids.player_id);
      if (gone.contains(entry.memory_key)) continue;
      if (!has_store_(entry.memory_key)) {
        gone.insert(entry.memory_key);
        continue;
      }
      page.pairs.push_back(std::move(entry));
    }
    if (batch.size() < wanted) break;
  }
  if (page.pairs.size() > limit) {
    page.pairs.pop_back();
    page.next_cursor = listing_cursor(page.pairs.back());
  }
  if (!gone.empty()) {
    try {
      index_->apply({}, std::vector<std::string>(gone.begin(), gone.end()));
    } catch (const StoreError&) {
      checked_ = false;
    }
  }
  return page;
}

std::vector<std::pair<std::string, PairIds>> CatalogueIndex::player_pairs(const std::string& player_id) {
  std::lock_guard lock(mutex_);
  flush();
  if (!checked_) check_or_defer();
  if (!index_) return {};
  std::vector<std::pair<std::string, PairIds>> pairs = index_->player_pairs(player_id);
  std::erase_if(pairs, [&](const auto& pair) { return !has_store_(pair.first); });
  return pairs;
}

void CatalogueIndex::store_added(const std::string& memory_key) noexcept {
  std::lock_guard lock(mutex_);
  try {
    PairIndex::StoreRow row = row_from_files(memory_key);
    flush();
    if (!checked_ || row.pairs.empty()) return;  // the first check reads the new store's files
    if (!index_) open_index();
    index_->apply({std::move(row)}, {});
  } catch (...) {
    checked_ = false;
  }
}

void CatalogueIndex::forget(const std::string& memory_key) noexcept {
  std::lock_guard lock(mutex_);
  pending_.erase(memory_key);
  if (!index_) return;  // the first check finds the pair gone
  try {
    index_->apply({}, {memory_key});
  } catch (...) {
    checked_ = false;
  }
}

void CatalogueIndex::store_changed(const std::string& memory_key, const VectorStore& store) noexcept {
  try {
    PairIndex::StoreRow row;
    row.memory_key = memory_key;
    row.stamp = read_store_stamp(store_file(memory_key));
    // Every branch, as a read of the store's file counts.
    row.count = store.stored_size();
    try {
      const std::vector<VectorStore::PlacedDoc> last = store.newest(row.count, 1, VectorStore::Branches::all);
      if (!last.empty()) row.newest_timestamp = timestamp_of(last.front().doc.metadata);
    } catch (const StoreError& e) {
      row.error = e.what();
    }
    row.pairs = listed_pairs(memory_key, store.recorded_pairs().pairs);
    std::lock_guard lock(mutex_);
    // Never checked yet: the first check reads this store's files, which hold this write.
    if (!checked_) return;
    pending_[memory_key] = Pending{std::move(row), false};
    note_report();
  } catch (...) {
    std::lock_guard lock(mutex_);
    checked_ = false;
  }
}

void CatalogueIndex::store_closed(const std::string& memory_key) noexcept {
  try {
    const std::string stamp = read_store_stamp(store_file(memory_key));
    std::lock_guard lock(mutex_);
    if (!checked_) return;
    auto [entry, added] = pending_.try_emplace(memory_key);
    entry->second.row.stamp = stamp;
    if (added) entry->second.stamp_only = true;
    note_report();
  } catch (...) {
    std::lock_guard lock(mutex_);
    checked_ = false;
  }
}

void CatalogueIndex::note_report() {
  if (++reports_ >= kFlushEvery) flush();
}

void CatalogueIndex::flush() noexcept {
  reports_ = 0;
  if (pending_.empty()) return;
  std::vector<PairIndex::StoreRow> rows;
  std::vector<std::string> removed;
  std::vector<std::pair<std::string, std::string>> stamps;
  for (auto& [key, entry] : pending_) {
    if (entry.stamp_only) {
      stamps.emplace_back(key, std::move(entry.row.stamp));
    } else if (entry.row.pairs.empty()) {
      removed.push_back(key);
    } else {
      rows.push_back(std::move(entry.row));
    }
  }
  pending_.clear();
  try {
    if (!index_) open_index();  // the root's first store
    index_->apply(rows, removed, stamps);
  } catch (...) {
    checked_ = false;
  }
}

}  // namespace npc
