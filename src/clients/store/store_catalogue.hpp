#pragma once
// StoreCatalogue: what every backend must do to find, open and list the pairs' stores.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/store/checkpoint_book.hpp"
#include "clients/store/memory_doc.hpp"
#include "clients/store/pair_ids.hpp"
#include "clients/store/vector_store.hpp"

namespace npc {

// Where the pairs' stores live, keyed by the pair's memory key: one backend's way to prepare
// its storage, open a pair's store and look up and list pairs without opening them. It records
// the one embedding model of every store it opens. Thread-safe.
class StoreCatalogue {
 public:
  // Where a pair stands. Only `stored` pairs have memories to read.
  enum class PairState {
    unknown,        // no such pair
    without_store,  // the pair exists, but its store was never written (it has no memories)
    stored,
  };

  // What a pair's store holds, read without opening it.
  struct Summary {
    std::size_t count = 0;
    std::optional<MemoryDoc> newest;  // the memory stored last; none in an empty store
  };

  // One pair as a listing shows it, read without opening its store.
  struct PairEntry {
    PairIds ids;
    std::string memory_key;
    std::size_t count = 0;
    std::optional<std::string> newest_timestamp;  // the "timestamp" of the memory stored last
    std::optional<std::string> error;             // why the store could not be read (count is 0)
  };

  // One page of a listing, and where the next page starts.
  struct PairPage {
    std::vector<PairEntry> pairs;
    std::optional<std::string> next_cursor;  // none after the last page
  };

  virtual ~StoreCatalogue() = default;

  // Makes the backend ready to open stores (the store root exists). Throws std::runtime_error
  // with a message that names the place and the cause.
  virtual void prepare() = 0;

  // Returns when a store can be written now (the root exists and takes a new file); throws
  // StoreError naming the place and the cause otherwise. Leaves nothing behind.
  virtual void check_writable() const = 0;

  // Opens the store of `memory_key`, creating the pair and its store when missing. The caller
  // owns the result; opening one key twice at once is the caller's to avoid. Throws
  // StoreError (or std::filesystem::filesystem_error when the pair's place cannot be made).
  virtual std::unique_ptr<VectorStore> open(const std::string& memory_key) = 0;

  // Where the pair of `memory_key` stands; creates nothing. Never throws for a missing pair.
  virtual PairState find(const std::string& memory_key) const = 0;

  // The keys of every pair, sorted; creates nothing.
  virtual std::vector<std::string> keys() const = 0;

  // What the store of `memory_key` holds, read without opening it as a store; an empty Summary
  // for a pair without a store. Throws StoreError when the store cannot be read.
  virtual Summary summarize(const std::string& memory_key) const = 0;

  // The pairs the store of `memory_key` records, read without opening it as a store. A pair
  // without a store, or one made before pairs were recorded, gives an incomplete record.
  // Throws StoreError when the store cannot be read.
  virtual PairRecord pairs_of(const std::string& memory_key) const = 0;

  // The pairs whose player id or NPC id contains `filter`, ignoring the case of ASCII letters
  // (every pair when it is empty), in order of memory key and then of player id, starting just
  // after `cursor` (a next_cursor given for the same filter; none for the first page), at most
  // `limit` of them (limit >= 1).
  // A pair appears once however many pages are read while pairs come and go, and never without
  // a store of its own. Creates nothing. Throws std::invalid_argument for a cursor no listing
  // gave.
  virtual PairPage list_pairs(const std::string& filter, const std::optional<std::string>& cursor,
                              std::size_t limit) const = 0;

  // Removes the pair of `memory_key` and everything it holds: afterwards find() says unknown,
  // keys() leaves it out and open() starts an empty store. Its store must not be open. Returns
  // false when there was no such pair. Throws std::filesystem::filesystem_error (or
  // std::invalid_argument for a key that names no pair's place) and then removes nothing.
  virtual bool erase(const std::string& memory_key) = 0;

  // The backend's record of the pairs' views and the players' checkpoints.
  virtual CheckpointBook& checkpoints() = 0;
};

}  // namespace npc
