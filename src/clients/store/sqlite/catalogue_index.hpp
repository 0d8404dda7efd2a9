#pragma once
// CatalogueIndex: the pair index of a store root kept true to its store files.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clients/store/sqlite/catalogued_store.hpp"
#include "clients/store/sqlite/pair_index.hpp"
#include "clients/store/store_catalogue.hpp"

namespace npc {

// The PairIndex of one store root, the file <root>/.pairs.sqlite3, and what keeps it true:
// the reports of the stores the catalogue opened, and a check of every store's stamp when it
// is opened (at start-up), which reads again each store whose files changed since its row was
// written (a crash lost the row's commit, another program wrote the store) and drops the rows
// of stores that are gone. An index file that cannot be read is removed and rebuilt; a root
// without pairs gets none until its first store opens. When a write of the index fails, the
// next listing checks every stamp again first.
// Thread-safe: one lock serialises every use of the index file.
class CatalogueIndex final : public StoreChanges {
 public:
  // `has_store(key)` tells whether a key's store file exists with content; `keys()` gives
  // every pair directory's name. Both must be thread-safe and stay valid while this lives.
  CatalogueIndex(std::filesystem::path root, std::function<bool(const std::string&)> has_store,
                 std::function<std::vector<std::string>()> keys);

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

  // Drops the pair of `memory_key` from the index; a failure leaves it to the next check.
  void forget(const std::string& memory_key) noexcept;

  void store_changed(const std::string& memory_key, const VectorStore& store, bool pairs_changed) noexcept override;
  void store_closed(const std::string& memory_key) noexcept override;

 private:
  void open_index();      // mutex_ held
  void check_stores();    // mutex_ held, index_ open
  void check_or_defer();  // mutex_ held: check_stores(), or nothing yet for an empty root
  PairIndex::StoreRow row_from_files(const std::string& memory_key) const;
  std::filesystem::path store_file(const std::string& memory_key) const;

  const std::filesystem::path root_;
  const std::function<bool(const std::string&)> has_store_;
  const std::function<std::vector<std::string>()> keys_;

  std::mutex mutex_;  // guards everything below
  std::unique_ptr<PairIndex> index_;
  bool checked_ = false;  // every store's stamp was checked, and no write failed since
};

}  // namespace npc
