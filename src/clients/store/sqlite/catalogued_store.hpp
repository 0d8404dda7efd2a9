#pragma once
// CataloguedStore: a pair's store that tells its catalogue of every write and of its close.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clients/store/vector_store.hpp"

namespace npc {

// What a catalogue learns from the stores it opened. Implementations are thread-safe and
// never throw: a store's write is done, whatever the catalogue makes of it.
class StoreChanges {
 public:
  virtual ~StoreChanges() = default;

  // `store` of `memory_key` has just committed memories or a pair (or was opened); no other
  // write to it runs until this returns, so what it reads of `store` is its latest state.
  virtual void store_changed(const std::string& memory_key, const VectorStore& store) noexcept = 0;

  // The store of `memory_key` has just been closed (closing may rewrite its files).
  virtual void store_closed(const std::string& memory_key) noexcept = 0;
};

// Another backend's store of one pair with every write reported to a StoreChanges: it
// forwards each operation and, after each add or new pair, tells `changes` under a lock of its
// own, so that what the catalogue records follows the commits in their order. Reads take no
// lock of it. Thread-safe, as the store it wraps.
class CataloguedStore final : public VectorStore {
 public:
  CataloguedStore(std::string memory_key, std::unique_ptr<VectorStore> store, std::shared_ptr<StoreChanges> changes);
  // Closes the wrapped store, then reports the close.
  ~CataloguedStore() override;
  CataloguedStore(const CataloguedStore&) = delete;
  CataloguedStore& operator=(const CataloguedStore&) = delete;

  void add_embedded(const MemoryDoc& doc, std::vector<float> embedding) override;
  void add_embedded_batch(const std::vector<EmbeddedDoc>& docs) override;
  std::vector<ScoredDoc> search_embedded_scored(const std::vector<float>& query, std::size_t k) const override;
  std::vector<PlacedDoc> newest(std::size_t before, std::size_t limit,
                                Branches branches = Branches::current) const override;
  std::size_t size() const override;
  std::size_t stored_size() const override;
  MemoryView view() const override;
  std::size_t dimension() const override;
  std::string describe() const override;
  std::size_t resident_bytes() const override;
  // A pair already recorded costs neither a write nor a report.
  void record_pair(const PairIds& pair) override;
  PairRecord recorded_pairs() const override;

 private:
  // Runs `write` on the store, then reports it, also when it threw (it may have committed).
  template <typename Write>
  void write_and_report(Write&& write);

  const std::string memory_key_;
  std::unique_ptr<VectorStore> store_;
  const std::shared_ptr<StoreChanges> changes_;
  std::mutex write_mutex_;  // held across each write and its report
};

}  // namespace npc
