/*
 * Wraps one pair's store: operations are forwarded to the store it owns, and writes are also
 * reported to a shared StoreChanges. Adds and newly recorded pairs go through write_and_report,
 * which keeps one mutex across the write and its report. Reads go straight to the wrapped store,
 * so they can run while a write is being reported.
 */
#include "clients/store/sqlite/catalogued_store.hpp"

#include <algorithm>
#include <utility>

namespace npc {

CataloguedStore::CataloguedStore(std::string memory_key, std::unique_ptr<VectorStore> store,
                                 std::shared_ptr<StoreChanges> changes)
    : memory_key_(std::move(memory_key)), store_(std::move(store)), changes_(std::move(changes)) {}

CataloguedStore::~CataloguedStore() {
  // Reset by hand because members are destroyed only after this body: otherwise the report would
  // come before the close, and a stamp read for it could miss what closing writes.
  store_.reset();
  changes_->store_closed(memory_key_);
}

template <typename Write>
void CataloguedStore::write_and_report(Write&& write) {
  std::lock_guard lock(write_mutex_);
  try {
    write();
  } catch (...) {
    // store_changed is noexcept, so the write's own exception is the one that reaches the caller.
    changes_->store_changed(memory_key_, *store_);
    throw;
  }
  changes_->store_changed(memory_key_, *store_);
}

void CataloguedStore::add_embedded(const MemoryDoc& doc, std::vector<float> embedding) {
  write_and_report([&] { store_->add_embedded(doc, std::move(embedding)); });
}

void CataloguedStore::add_embedded_batch(const std::vector<EmbeddedDoc>& docs) {
  write_and_report([&] { store_->add_embedded_batch(docs); });
}

void CataloguedStore::record_pair(const PairIds& pair) {
  // Every request records its pair: only the first time is a write worth reporting.
  const PairRecord known = store_->recorded_pairs();
  // The search needs the recorded pairs sorted. It runs before write_mutex_ is taken, so two
  // threads bringing the same new pair may both go on to record it.
  if (std::binary_search(known.pairs.begin(), known.pairs.end(), pair)) return;
  write_and_report([&] { store_->record_pair(pair); });
}

std::vector<VectorStore::ScoredDoc> CataloguedStore::search_embedded_scored(const std::vector<float>& query,
                                                                            std::size_t k) const {
  return store_->search_embedded_scored(query, k);
}

std::vector<VectorStore::PlacedDoc> CataloguedStore::newest(std::size_t before, std::size_t limit,
                                                            Branches branches) const {
  return store_->newest(before, limit, branches);
}

std::size_t CataloguedStore::size() const { return store_->size(); }

std::size_t CataloguedStore::stored_size() const { return store_->stored_size(); }

MemoryView CataloguedStore::view() const { return store_->view(); }
std::size_t CataloguedStore::dimension() const { return store_->dimension(); }
std::string CataloguedStore::describe() const { return store_->describe(); }
std::size_t CataloguedStore::resident_bytes() const { return store_->resident_bytes(); }
PairRecord CataloguedStore::recorded_pairs() const { return store_->recorded_pairs(); }

}  // namespace npc
