#pragma once
// PairIndex: the catalogue's SQLite file listing every stored pair, its count and newest time.
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clients/store/pair_ids.hpp"
#include "clients/store/store_catalogue.hpp"

namespace npc {

class SqliteDb;

// The index file of one store root: a row per pair store (its key, memory count, newest
// timestamp, read error and the stamp of its files when the row was written) and a row per
// pair that uses it, ordered by memory key and player id. It is a cache of the store files,
// never their only record: commits are not synced (WAL, synchronous=NORMAL), so a crash may
// lose the last of them, and the stamps tell which rows a rebuild must read again.
// Not thread-safe: the owner serialises every call.
class PairIndex {
 public:
  // What the index holds of one store.
  struct StoreRow {
    std::string memory_key;
    std::vector<PairIds> pairs;  // who the listing names; never empty
    std::size_t count = 0;
    std::optional<std::string> newest_timestamp;
    std::optional<std::string> error;
    std::string stamp;  // read_store_stamp of the store file, taken before it was read
  };

  // Opens the index file `file`, creating it when missing or empty. Throws StoreError when it
  // cannot be opened or is not an index of this layout (the caller may remove it and retry).
  explicit PairIndex(const std::filesystem::path& file);
  ~PairIndex();
  PairIndex(const PairIndex&) = delete;
  PairIndex& operator=(const PairIndex&) = delete;

  // Writes `rows`, removes the stores of `removed` and replaces the stamps of the indexed
  // stores in `stamps` (key, stamp), in one transaction. Throws StoreError, changing nothing.
  void apply(const std::vector<StoreRow>& rows, const std::vector<std::string>& removed,
             const std::vector<std::pair<std::string, std::string>>& stamps = {});

  // Every indexed store's key with its stamp.
  std::map<std::string, std::string> stamps();

  // At most `limit` pairs ordered by (memory key, player id) strictly after `after` (from the
  // first when none), whose player or NPC id contains `filter`, ignoring the case of ASCII letters (every pair
  // when empty).
  std::vector<StoreCatalogue::PairEntry> page(const std::string& filter,
                                              const std::optional<std::pair<std::string, std::string>>& after,
                                              std::size_t limit);

  // The stores whose recorded pairs include one of `player_id`, with that pair, by memory key.
  std::vector<std::pair<std::string, PairIds>> player_pairs(const std::string& player_id);

  const std::filesystem::path& file() const { return file_; }

 private:
  const std::filesystem::path file_;
  std::unique_ptr<SqliteDb> db_;
};

}  // namespace npc
