#pragma once
// MemoryCore: the in-memory half every store backend shares, and the read path served from it.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "clients/store/memory_checks.hpp"
#include "clients/store/vector_index.hpp"
#include "clients/store/vector_store.hpp"

namespace npc {

// One open store's memories in memory: its VectorIndex, the lock that guards it, and the
// searches, pages and counts a VectorStore answers from it. A backend composes one and keeps
// only how it writes its rows and how it learns of rows written elsewhere; it changes the index
// through replace(), reserve(), append() or with_exclusive().
// Thread-safe: reads share the lock and run in parallel with each other; changes take it alone.
class MemoryCore {
 public:
  // An empty core. `description` is the owner's describe(), named when a vector is refused for
  // its dimension; `origin` starts the message about a memory whose metadata cannot be read.
  MemoryCore(std::string description, std::string origin);
  MemoryCore(const MemoryCore&) = delete;
  MemoryCore& operator=(const MemoryCore&) = delete;

  // VectorStore::search_embedded_scored over the memories held in `view`. Throws StoreError
  // for a non-finite query, one of another dimension than the memories held (none held: no
  // result), or a memory whose metadata cannot be read.
  std::vector<VectorStore::ScoredDoc> search(const std::vector<float>& query, std::size_t k,
                                             const MemoryView& view = {}) const;

  // VectorStore::newest over the memories held: those in `view`, or every one marked as in
  // `view` or not. Throws StoreError as search() does for metadata.
  std::vector<VectorStore::PlacedDoc> newest(std::size_t before, std::size_t limit, const MemoryView& view = {},
                                             VectorStore::Branches branches = VectorStore::Branches::current) const;

  // The memories held in `view`.
  std::size_t size(const MemoryView& view) const;
  // Every memory held.
  std::size_t size() const;
  std::size_t dimension() const;

  // The index's heap bytes as of its last change. Never blocks.
  std::size_t resident_bytes() const { return resident_bytes_.load(std::memory_order_relaxed); }

  // Puts `index` in place of the memories held.
  void replace(VectorIndex&& index);

  // Makes room for `batch` in the index, so that append(batch) cannot fail. Throws
  // std::bad_alloc, holding what it held.
  void reserve(const CheckedBatch& batch);

  // Appends the memories of `batch`, in order, at the next positions. Never fails once
  // reserve(batch) made room for them.
  void append(const CheckedBatch& batch);

  // Appends `batch` to `index` in order; for a caller of with_exclusive() that reserved room.
  static void append_to(VectorIndex& index, const CheckedBatch& batch);

  // Calls `change(index)` with the lock held alone and returns what it returns; the index's
  // bytes are counted again afterwards, also when `change` throws. For a backend whose own
  // state (what the index was read from, say) must change with the index.
  template <typename Change>
  decltype(auto) with_exclusive(Change&& change) {
    std::unique_lock lock(mutex_);
    const Recount recount{*this};
    return change(index_);
  }

  // Calls `read(index)` with the lock shared and returns what it returns.
  template <typename Read>
  decltype(auto) with_shared(Read&& read) const {
    std::shared_lock lock(mutex_);
    return read(static_cast<const VectorIndex&>(index_));
  }

 private:
  // Counts the index's bytes when it goes. mutex_ held alone.
  struct Recount {
    MemoryCore& core;
    ~Recount() { core.resident_bytes_.store(core.index_.heap_bytes(), std::memory_order_relaxed); }
  };
  MemoryDoc doc_at(std::size_t position) const;  // mutex_ held

  const std::string description_;
  const std::string origin_;
  mutable std::shared_mutex mutex_;  // guards index_ (shared for reads)
  VectorIndex index_;
  std::atomic<std::size_t> resident_bytes_{0};  // index_.heap_bytes(), read without a lock
};

}  // namespace npc
