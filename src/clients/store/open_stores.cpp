#include "clients/store/open_stores.hpp"

namespace npc {

OpenStores::OpenStores(std::unique_ptr<StoreCatalogue> catalogue) : catalogue_(std::move(catalogue)) {}

OpenStores::~OpenStores() = default;

VectorStore& OpenStores::get(const std::string& memory_key) {
  std::shared_ptr<std::mutex> opening;
  {
    std::lock_guard lock(mutex_);
    if (auto found = stores_.find(memory_key); found != stores_.end()) return *found->second;
    auto& slot = opening_locks_[memory_key];
    if (!slot) slot = std::make_shared<std::mutex>();
    opening = slot;
  }
  // One opener per key; the others for the key wait here and then find the store registered.
  std::lock_guard open_lock(*opening);
  {
    std::lock_guard lock(mutex_);
    if (auto found = stores_.find(memory_key); found != stores_.end()) return *found->second;
  }
  std::unique_ptr<VectorStore> store = catalogue_->open(memory_key);
  VectorStore& opened = *store;
  std::lock_guard lock(mutex_);
  stores_.emplace(memory_key, std::move(store));
  // Later requests find the store first; waiters still hold the lock they share.
  opening_locks_.erase(memory_key);
  return opened;
}

std::size_t OpenStores::size() const {
  std::lock_guard lock(mutex_);
  return stores_.size();
}

std::size_t OpenStores::memory_count() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [key, store] : stores_) count += store->size();
  return count;
}

}  // namespace npc
