#pragma once
// CatalogueIndex: the pair index of a store root kept true to its store files.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "clients/store/sqlite/catalogued_store.hpp"
#include "clients/store/sqlite/pair_index.hpp"
#include "clients/store/store_catalogue.hpp"

namespace npc {

// The PairIndex of one store root, the file <root>/.pairs.sqlite3, and what keeps it true:
// the reports of the stores the catalogue opened (held in memory and written 256 at a time and
// before every listing, so a save adds no commit of its own), and a check of every store's
// stamp when the index is opened (at start-up), which reads again each store whose files
// changed since its row was written (a crash lost the row or its commit, another program wrote
// the store) and drops the rows of stores that are gone. An index file that cannot be read is removed and rebuilt; a root
// without pairs gets none until its first store opens. When a write of the index fails, the
// next listing checks every stamp again first.
// Thread-safe: one lock serialises every use of the index file.
class CatalogueIndex final : public StoreChanges {
 public:
  // The index of `root`, made absolute now: a flush at destruction still finds it after a
  // change of directory. `has_store(key)` tells whether a key's store file exists with
  // content; `keys()` gives every pair directory's name. Both must be thread-safe and stay valid while this lives.
  CatalogueIndex(std::filesystem::path root, std::function<bool(const std::string&)> has_store,
                 std::function<std::vector<std::string>()> keys);

  // Writes what the stores reported and was not written yet.
  ~CatalogueIndex() override;
  CatalogueIndex(const CatalogueIndex&) = delete;
  CatalogueIndex& operator=(const CatalogueIndex&) = delete;

  // The index file's name in the root; no pair directory can have it (it holds no "_").
  static constexpr const char* kFileName = ".pairs.sqlite3";

  // Opens the index file (rebuilding it when unreadable) and checks every store's stamp,
  // reading again the stores that changed. Throws StoreError when no index file can be made.
  void check();

  // A page of the listing: see StoreCatalogue::list_pairs. Checks first when the index was
  // never checked or a write of it failed. Throws std::invalid_argument for a bad cursor,
  // StoreError when the index cannot be read.
  StoreCatalogue::PairPage list(const std::string& filter, const std::optional<std::string>& cursor,
                                std::size_t limit);

  // The stored pairs of `player_id` with their memory keys, sorted by key, including what the
  // stores reported and was not written yet. Checks first as list() does. Throws StoreError.
  std::vector<std::pair<std::string, PairIds>> player_pairs(const std::string& player_id);

  // Reads the store of `memory_key`, made without being opened (an import), into the index;
  // a failure leaves it to the next check.
  void store_added(const std::string& memory_key) noexcept;

  // Drops the pair of `memory_key` from the index; a failure leaves it to the next check.
  void forget(const std::string& memory_key) noexcept;

  void store_changed(const std::string& memory_key, const VectorStore& store) noexcept override;
  void store_closed(const std::string& memory_key) noexcept override;

 private:
  void open_index();      // mutex_ held
  void check_stores();    // mutex_ held, index_ open
  void check_or_defer();  // mutex_ held: check_stores(), or nothing yet for an empty root
  PairIndex::StoreRow row_from_files(const std::string& memory_key) const;
  // row_from_files of each key, read by several short-lived threads at once.
  std::vector<PairIndex::StoreRow> rows_from_files(std::span<const std::string> keys) const;
  std::filesystem::path store_file(const std::string& memory_key) const;

  const std::filesystem::path root_;
  const std::function<bool(const std::string&)> has_store_;
  const std::function<std::vector<std::string>()> keys_;

  // A store's latest report, not yet written to the index file.
  struct Pending {
    PairIndex::StoreRow row;
    bool stamp_only = true;  // a close: only row.stamp is known
  };
  // Reports written together: a save costs the index one commit in kFlushEvery.
  static constexpr std::size_t kFlushEvery = 256;
  void note_report();     // mutex_ held
  void flush() noexcept;  // mutex_ held: writes pending_

  std::mutex mutex_;  // guards everything below
  std::unique_ptr<PairIndex> index_;
  bool checked_ = false;  // every store's stamp was checked, and no write failed since
  std::map<std::string, Pending> pending_;
  std::size_t reports_ = 0;  // since the last flush
};

}  // namespace npc
