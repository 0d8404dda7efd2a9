#pragma once
// OpenStores: the pairs' stores open at a time, by memory key, over one catalogue, handed out
// as leases and kept as a bounded cache.
#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "clients/store/background_closes.hpp"
#include "clients/store/eviction_order.hpp"
#include "clients/store/pair_ids.hpp"
#include "clients/store/store_catalogue.hpp"
#include "clients/store/vector_store.hpp"
#include "platform/descriptor_budget.hpp"

namespace npc {

// Refused use of a pair whose erasure is under way. Nothing was read or written; once the
// erasure is over, the key names a new, empty pair.
class PairBeingErased : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An open refused because every open store is in use (WhenFull::refuse). Nothing was
// registered; the same open may well succeed once leases of other stores have gone.
class StoresAllInUse : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
struct StoreSlot;
struct OpenTotals;
class KeyLock;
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

// How much the open stores of a registry may hold; it closes idle stores beyond either bound.
struct OpenStoreLimits {
  std::size_t max_pairs = std::numeric_limits<std::size_t>::max();
  // VectorStore::resident_bytes() of the open stores together, as of each one's open and the
  // end of its last lease.
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
};

// The registry of open stores, a bounded cache: a pair's store is opened through the catalogue
// on the key's first use, and once more than `Limits` allow are open, idle ones (no lease left)
// are closed in the EvictionOrder. Those closes run on the worker pool beside the request that
// made room (a close may write the store's log into its file), while the stores still closing
// hold at most an eighth of either bound; past that, the opener closes its own itself.
// When every open store is leased, the registry stays over its bounds, or refuses the open
// (WhenFull::refuse). While it lives, the descriptor budget's releases of reach `stores` close
// its idle stores, and those still closing, on the releasing thread.
// Thread-safe: lookup-or-create is indivisible per key, so one key never gets two stores, and
// a store opens and closes under its key's own lock, so a slow open or close holds only its
// own pair: the key's next acquire, or its erasure, waits for its close, or takes the store
// back unclosed when its close has not started. Every user holds a lease, and a store is
// closed only once no lease of it is left.
class OpenStores {
 public:
  using Limits = OpenStoreLimits;

  // What the cache did so far, and what it holds now.
  struct Counts {
    std::size_t hits = 0;       // leases of a store that was open
    std::size_t misses = 0;     // stores opened
    std::size_t evictions = 0;  // idle stores closed to keep within the bounds
    std::size_t open_pairs = 0;
    std::size_t resident_bytes = 0;
  };

  explicit OpenStores(std::unique_ptr<StoreCatalogue> catalogue, Limits limits = {});
  ~OpenStores();
  OpenStores(const OpenStores&) = delete;
  OpenStores& operator=(const OpenStores&) = delete;

  // What acquire does when the store is not open and max_pairs stores are open, all leased:
  // open it beyond the bound, or throw StoresAllInUse (opening nothing) for the caller to try
  // again later. Under a hard descriptor limit, stores beyond the bound take the descriptors
  // that connections and model calls need.
  enum class WhenFull { open_anyway, refuse };

  // A lease of the store of `memory_key`, opened when it is not open (or taken back when it was
  // pushed out and its close has not started), after which idle stores beyond the bounds are
  // handed to the closes beside. Blocks while the store opens (it may load a file), while
  // another thread opens or closes the same key, and while it closes a store itself when those
  // closing beside are beyond their share, so it belongs on the worker pool. A failed
  // open registers nothing and throws what the catalogue threw; one that lacked descriptors or
  // memory (OutOfDescriptors, StoreError::lacks_resources) is retried through the descriptor
  // budget, whose releases here close idle stores too, and throws OutOfDescriptors when that
  // did not help. The next call tries again. Throws PairBeingErased while the key's erasure is
  // under way; StoresAllInUse as WhenFull says.
  StoreLease acquire(const std::string& memory_key, WhenFull when_full = WhenFull::open_anyway);

  // As acquire(memory_key, when_full), and records `pair` in the store (a write the first time
  // only), so that an erasure can tell the pairs that share a key apart. Throws StoreError when
  // the record cannot be written.
  StoreLease acquire(const std::string& memory_key, const PairIds& pair, WhenFull when_full = WhenFull::open_anyway);

  // A lease of the store of `memory_key` when it is open now, recording `pair` as acquire
  // does; an empty lease, opening nothing, when it is not. Never waits for an open or a close.
  // Throws PairBeingErased while the key's erasure is under way, StoreError as acquire does.
  StoreLease acquire_if_open(const std::string& memory_key, const PairIds& pair);

  // Erases the pair of `memory_key`: marks the key, so that acquire() refuses it from now
  // on; waits until every lease of its store has gone; closes the store; then asks
  // `confirm()`, and removes the pair through the catalogue when it says true. The key takes
  // new users again when erase returns: the next acquire() starts a new, empty pair. Returns
  // true when the pair was removed. Blocks for as long as the requests holding the store run,
  // so it belongs on the worker pool. What `confirm` or the catalogue throws is rethrown, with
  // the key open to use again.
  bool erase(const std::string& memory_key, const std::function<bool()>& confirm);

  // How many stores are open, not counting those closing.
  std::size_t size() const;

  // How many memories the open stores hold together, as of each one's open and the end of its
  // last lease. Reads no store: never waits for a store or for the registry.
  std::size_t memory_count() const;

  // What the cache did so far; resident_bytes as memory_count() counts, with the stores still
  // closing.
  Counts counts() const;

  // Returns once every close handed over so far has ended, running those queued on the
  // calling thread.
  void finish_closes();

  const Limits& limits() const { return limits_; }

  // Told when `newcomer` starts using the store of `memory_key` while the store records other
  // pairs (`others`): two pairs whose joined ids agree share one store. Told once per pair a
  // store records, on the thread that acquires. Set before the first acquire.
  using SharedStoreNotice =
      std::function<void(const std::string& memory_key, const PairIds& newcomer, const std::vector<PairIds>& others)>;
  void on_shared_store(SharedStoreNotice notice) { shared_store_notice_ = std::move(notice); }

  StoreCatalogue& catalogue() const { return *catalogue_; }

 private:
  using Slot = std::shared_ptr<detail::StoreSlot>;
  using KeyLockPtr = std::shared_ptr<detail::KeyLock>;
  // A store taken out of the registry to be closed, with its key's lock held, and the bytes it
  // was counted at. Listed in closing_ until claimed: by whoever closes it, or by the key's
  // next acquire or erasure, which takes it back into the registry unclosed.
  struct Closing {
    std::string memory_key;
    Slot slot;
    KeyLockPtr key_lock;
    std::size_t bytes = 0;
  };
  using ClosingPtr = std::shared_ptr<Closing>;

  KeyLockPtr key_lock(const std::string& memory_key);  // mutex_ held
  void drop_key_lock(const std::string& memory_key, KeyLockPtr& lock);
  void forget_key_lock(const std::string& memory_key, KeyLockPtr& lock);  // drop_key_lock, mutex_ held
  StoreLease lease_open(const std::string& memory_key);  // mutex_ held
  // Opens the store of `memory_key` under its key lock `opening`, which it drops, unless
  // another thread opened it meanwhile; then leases it.
  StoreLease open_and_lease(const std::string& memory_key, KeyLockPtr& opening, WhenFull when_full);
  std::unique_ptr<VectorStore> open_store(const std::string& memory_key);  // mutex_ not held
  void register_open(const std::string& memory_key, const Slot& slot);    // mutex_ held; not counted
  void unregister(const std::string& memory_key);                        // mutex_ held
  // Takes up to `wanted` idle stores (or as many as the bounds ask when `wanted` is 0) out of
  // the registry, in the eviction order, and lists them in closing_. mutex_ held.
  std::vector<ClosingPtr> take_idle(std::size_t wanted);
  // True when `closing` was still listed, and takes it off the list: the caller must close it
  // or take it back. mutex_ held.
  bool claim(const ClosingPtr& closing);
  // Claims the listed close of `memory_key`, if any, and registers its store again, unclosed.
  // mutex_ held.
  bool take_back(const std::string& memory_key);
  void close_all(std::vector<ClosingPtr>& closing);  // claims and closes them here; mutex_ not held
  void close(Closing& closing);                      // closes one here, claimed; mutex_ not held
  // Hands each to the closes beside, or closes it here when those still closing, itself
  // counted, hold more than their share. mutex_ not held.
  void close_beside(std::vector<ClosingPtr>& closing);
  // Closes up to `wanted` stores here: those still closing first, then idle ones. mutex_ not held.
  std::size_t close_idle(std::size_t wanted);
  bool over_bounds() const;           // mutex_ held
  bool closing_beyond_share() const;  // mutex_ held
  // Records `pair` in the leased store, telling shared_store_notice_ when the pair is new to a
  // store that records others. mutex_ not held.
  void record_pair(const StoreLease& lease, const std::string& memory_key, const PairIds& pair);

  const std::unique_ptr<StoreCatalogue> catalogue_;
  const Limits limits_;
  // Guards everything below, and is held only to look up or change it.
  mutable std::mutex mutex_;
  std::map<std::string, Slot> stores_;
  EvictionOrder order_;
  // Each key's lock, held by its opener, by its erasure and while it closes (taken by the thread
  // that made room, released by the one that closed); kept while someone holds or waits for it.
  std::map<std::string, KeyLockPtr> key_locks_;
  // The keys whose erasure is under way.
  std::set<std::string> erasing_;
  // The open stores' resident bytes and memories as last counted (at each registration and
  // lease's end); shared with their slots, which a lease may keep past the registry.
  std::shared_ptr<detail::OpenTotals> totals_;
  std::size_t opening_ = 0;  // opens under way, each already counted against max_pairs
  // The stores taken out to be closed and not yet claimed, by key.
  std::map<std::string, ClosingPtr> closing_;
  std::size_t closing_pairs_ = 0;  // stores taken out to be closed, not closed yet
  std::size_t closing_bytes_ = 0;  // their bytes, as counted when they left the registry
  std::size_t hits_ = 0;
  std::size_t misses_ = 0;
  std::size_t evictions_ = 0;
  SharedStoreNotice shared_store_notice_;
  // Drained first of all (in the destructor): its closes use everything above.
  BackgroundCloses closes_;
  DescriptorBudget::Releaser releaser_;  // last: dropped before anything it closes goes
};

}  // namespace npc
