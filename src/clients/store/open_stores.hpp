#pragma once
// OpenStores: the pairs' stores opened so far, by memory key, over one catalogue, handed out
// as leases.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "clients/store/pair_ids.hpp"
#include "clients/store/store_catalogue.hpp"
#include "clients/store/vector_store.hpp"

namespace npc {

// Refused use of a pair whose erasure is under way. Nothing was read or written; once the
// erasure is over, the key names a new, empty pair.
class PairBeingErased : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
struct StoreSlot;
}

// One user's hold on an open store: the store stays open, and is neither closed nor erased,
// until every lease of it has gone. Move-only; an empty lease (default-made or moved from)
// holds nothing. A lease may outlive its registry.
class StoreLease {
 public:
  StoreLease() = default;
  StoreLease(StoreLease&& other) noexcept;
  StoreLease& operator=(StoreLease&& other) noexcept;
  StoreLease(const StoreLease&) = delete;
  StoreLease& operator=(const StoreLease&) = delete;
  ~StoreLease();

  VectorStore& operator*() const { return *store_; }
  VectorStore* operator->() const { return store_; }
  VectorStore* get() const { return store_; }
  explicit operator bool() const { return store_ != nullptr; }

 private:
  friend class OpenStores;
  explicit StoreLease(std::shared_ptr<detail::StoreSlot> slot);
  void release() noexcept;

  std::shared_ptr<detail::StoreSlot> slot_;
  VectorStore* store_ = nullptr;
};

// The registry of open stores: a pair's store is opened through the catalogue on the key's
// first use and stays open while the registry lives, unless its pair is erased. Thread-safe:
// lookup-or-create is indivisible per key, so one key never gets two stores, and a store opens
// under its key's own lock, so a slow open (a large store, a file another process has locked)
// holds only its own pair. Every user holds a lease, and a store is closed only once no lease
// of it is left: the erasure waits for them, and so must anything else that closes stores.
class OpenStores {
 public:
  explicit OpenStores(std::unique_ptr<StoreCatalogue> catalogue);
  ~OpenStores();
  OpenStores(const OpenStores&) = delete;
  OpenStores& operator=(const OpenStores&) = delete;

  // A lease of the store of `memory_key`, opened on first use. A failed open registers
  // nothing and throws what the catalogue threw; the next call tries again. Throws
  // PairBeingErased while the key's erasure is under way.
  StoreLease acquire(const std::string& memory_key);

  // As acquire(memory_key), and records `pair` in the store (a write the first time only),
  // so that an erasure can tell the pairs that share a key apart. Throws StoreError when the
  // record cannot be written.
  StoreLease acquire(const std::string& memory_key, const PairIds& pair);

  // Erases the pair of `memory_key`: marks the key, so that acquire() refuses it from now
  // on; waits until every lease of its store has gone; closes the store; then asks
  // `confirm()`, and removes the pair through the catalogue when it says true. The key takes
  // new users again when erase returns: the next acquire() starts a new, empty pair. Returns
  // true when the pair was removed. Blocks for as long as the requests holding the store run,
  // so it belongs on the worker pool. What `confirm` or the catalogue throws is rethrown, with
  // the key open to use again.
  bool erase(const std::string& memory_key, const std::function<bool()>& confirm);

  // How many stores are open.
  std::size_t size() const;

  // How many memories the open stores hold together.
  std::size_t memory_count() const;

  StoreCatalogue& catalogue() const { return *catalogue_; }

 private:
  std::shared_ptr<std::mutex> key_lock(const std::string& memory_key);  // mutex_ held
  void drop_key_lock(const std::string& memory_key, std::shared_ptr<std::mutex>& lock);

  const std::unique_ptr<StoreCatalogue> catalogue_;
  // Guards the maps and the set below, and is held only to look up or change them.
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<detail::StoreSlot>> stores_;
  // Each key's lock, held by its opener and by its erasure; kept while someone holds or
  // waits for it.
  std::map<std::string, std::shared_ptr<std::mutex>> key_locks_;
  // The keys whose erasure is under way.
  std::set<std::string> erasing_;
};

}  // namespace npc
