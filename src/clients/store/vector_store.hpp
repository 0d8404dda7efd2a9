#pragma once
// VectorStore: what every backend's store of one player–NPC pair's memories must do.
#include <cstddef>
#include <string>
#include <vector>

#include "clients/store/memory_doc.hpp"
#include "clients/store/memory_view.hpp"
#include "clients/store/pair_ids.hpp"
#include "clients/store/store_error.hpp"

namespace npc {

// One pair's persistent store of memories with exact similarity search. It holds no embedder:
// callers embed texts themselves and hand the store vectors, so the store never waits on a
// model. Every memory has a position: its place in the pair's commit order, from 0. A backend
// gives positions out densely (0 .. size()-1) and never changes one, so a position names a
// memory for good (the inspector pages by it; a cache of a shared backend can fetch what lies
// past the last position it holds).
// A store answers its searches, pages and counts within its pair's view (see MemoryView):
// every memory until the player returns to a checkpoint, then the memories of the branch that
// checkpoint kept and those stored since. Every read takes the view once, as it stands then.
// Thread-safe: every operation may be called from several threads at once.
class VectorStore {
 public:
  // A memory with its embedding already computed.
  struct EmbeddedDoc {
    MemoryDoc doc;
    std::vector<float> embedding;
  };
  // A stored memory and its position.
  struct PlacedDoc {
    std::size_t position = 0;
    MemoryDoc doc;
    bool in_view = true;  // false: a memory of another branch, listed on request only
  };
  // Which memories a listing gives: those in the pair's view, or every stored one.
  enum class Branches { current, all };
  // A search result with its position and its cosine similarity to the query (from -1 to 1).
  struct ScoredDoc {
    std::size_t position = 0;
    float similarity = 0;
    MemoryDoc doc;
  };

  virtual ~VectorStore() = default;

  // Stores `doc` with `embedding` at the next position; it is durable when add_embedded
  // returns. The first memory of a store fixes its dimension. Throws StoreError, storing
  // nothing, when `embedding` is empty, holds a non-finite value or has another dimension than
  // the stored vectors (the message names both), when doc.metadata is not a flat JSON object,
  // or when the backend fails.
  virtual void add_embedded(const MemoryDoc& doc, std::vector<float> embedding) = 0;

  // Stores all of `docs` in one transaction, in order: all of them or, on a throw, none. The
  // same checks and failures as add_embedded; every embedding must have the same dimension.
  // Meant for bulk loads (imports, benchmarks), not for the request path.
  virtual void add_embedded_batch(const std::vector<EmbeddedDoc>& docs) = 0;

  // The `k` stored memories nearest to `query` by cosine similarity, nearest first, equally
  // near ones oldest first; every memory when size() <= k; none when the store is empty. Each
  // comes back with its page_content and metadata exactly as added. Throws StoreError when
  // `query` has another dimension than the stored vectors (the message names both) or holds a
  // non-finite value.
  virtual std::vector<ScoredDoc> search_embedded_scored(const std::vector<float>& query, std::size_t k) const = 0;

  // search_embedded_scored without positions and similarities.
  std::vector<MemoryDoc> search_embedded(const std::vector<float>& query, std::size_t k) const;

  // The memories in view at positions below `before` (clamped to stored_size()), newest
  // first, at most `limit` of them: paging backwards through the store, where the last
  // position returned is the next page's `before`. With Branches::all, every stored memory
  // there, each marked as in view or not. Throws StoreError when a memory's stored metadata
  // cannot be read.
  virtual std::vector<PlacedDoc> newest(std::size_t before, std::size_t limit,
                                        Branches branches = Branches::current) const = 0;

  // The number of memories in view.
  virtual std::size_t size() const = 0;

  // The number of stored memories, on every branch: the next memory's position.
  virtual std::size_t stored_size() const = 0;

  // The pair's view as it stands now.
  virtual MemoryView view() const = 0;

  // The number of memories the open store holds in memory now, on every branch, without asking
  // a database: for counts taken often (a registry's figures for /metrics). stored_size()
  // unless a backend's stored_size() asks its database first.
  virtual std::size_t held_size() const { return stored_size(); }

  // The dimension of the stored vectors; 0 while the store is empty and has none recorded.
  virtual std::size_t dimension() const = 0;

  // Where the store lives, for messages: a file, or a database and a pair.
  virtual std::string describe() const = 0;

  // Records that `pair` uses this store, durably, before it stores anything here; a pair
  // already recorded costs no write. Throws StoreError when the record cannot be written.
  virtual void record_pair(const PairIds& pair) = 0;

  // The pairs recorded so far.
  virtual PairRecord recorded_pairs() const = 0;

  // About how many bytes of memory the open store holds for its memories (vectors, texts and
  // their index), for a cache of open stores to weigh it by. Never blocks. A backend that keeps
  // its memories elsewhere says 0: such a store counts only as an open pair.
  virtual std::size_t resident_bytes() const = 0;
};

}  // namespace npc
