#include "clients/store/open_stores.hpp"

#include <condition_variable>
#include <exception>
#include <utility>

namespace npc {

namespace detail {

// One open store and the count of its leases.
struct StoreSlot {
  explicit StoreSlot(std::unique_ptr<VectorStore> opened) : store(std::move(opened)) {}
  std::unique_ptr<VectorStore> store;
  std::mutex mutex;  // guards users
  std::condition_variable released;
  std::size_t users = 0;
};

}  // namespace detail

StoreLease::StoreLease(std::shared_ptr<detail::StoreSlot> slot) : slot_(std::move(slot)), store_(slot_->store.get()) {
  std::lock_guard lock(slot_->mutex);
  ++slot_->users;
}

StoreLease::StoreLease(StoreLease&& other) noexcept
    : slot_(std::move(other.slot_)), store_(std::exchange(other.store_, nullptr)) {}

StoreLease& StoreLease::operator=(StoreLease&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::move(other.slot_);
    store_ = std::exchange(other.store_, nullptr);
  }
  return *this;
}

StoreLease::~StoreLease() { release(); }

void StoreLease::release() noexcept {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mutex);
    if (--slot_->users == 0) slot_->released.notify_all();
  }
  slot_.reset();
  store_ = nullptr;
}

OpenStores::OpenStores(std::unique_ptr<StoreCatalogue> catalogue) : catalogue_(std::move(catalogue)) {}

OpenStores::~OpenStores() = default;

std::shared_ptr<std::mutex> OpenStores::key_lock(const std::string& memory_key) {
  auto& slot = key_locks_[memory_key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

void OpenStores::drop_key_lock(const std::string& memory_key, std::shared_ptr<std::mutex>& lock) {
  std::lock_guard guard(mutex_);
  // Copies are made only under mutex_: two owners are the map and this caller, and nobody
  // else holds or waits for the lock.
  if (auto found = key_locks_.find(memory_key); found != key_locks_.end() && found->second == lock &&
                                                 lock.use_count() == 2)
    key_locks_.erase(found);
  lock.reset();
}

StoreLease OpenStores::acquire(const std::string& memory_key) {
  std::shared_ptr<std::mutex> opening;
  {
    // Leases are made under mutex_ only, so none is made once an erasure took the store.
    std::lock_guard lock(mutex_);
    if (erasing_.contains(memory_key)) throw PairBeingErased("the pair \"" + memory_key + "\" is being erased");
    if (auto found = stores_.find(memory_key); found != stores_.end()) return StoreLease(found->second);
    opening = key_lock(memory_key);
  }
  StoreLease lease;
  std::exception_ptr failure;
  {
    // One opener per key; the others for the key wait here and then find the store registered.
    // An erasure holds this lock for its whole course, unmarking the key before it lets go:
    // who waited for it opens the new, empty pair.
    std::lock_guard open_lock(*opening);
    std::unique_lock lock(mutex_);
    if (auto found = stores_.find(memory_key); found != stores_.end()) {
      lease = StoreLease(found->second);
    } else {
      lock.unlock();
      try {
        auto slot = std::make_shared<detail::StoreSlot>(catalogue_->open(memory_key));
        lock.lock();
        stores_.emplace(memory_key, slot);
        lease = StoreLease(slot);
      } catch (...) {
        failure = std::current_exception();
      }
    }
  }
  drop_key_lock(memory_key, opening);
  if (failure) std::rethrow_exception(failure);
  return lease;
}

StoreLease OpenStores::acquire(const std::string& memory_key, const PairIds& pair) {
  StoreLease lease = acquire(memory_key);
  lease->record_pair(pair);
  return lease;
}

bool OpenStores::erase(const std::string& memory_key, const std::function<bool()>& confirm) {
  std::shared_ptr<std::mutex> held;
  {
    std::lock_guard lock(mutex_);
    held = key_lock(memory_key);
  }
  bool removed = false;
  std::exception_ptr failure;
  {
    // No open of the key runs now, and no other erasure of it.
    std::lock_guard key_guard(*held);
    std::shared_ptr<detail::StoreSlot> slot;
    {
      std::lock_guard lock(mutex_);
      erasing_.insert(memory_key);
      if (auto found = stores_.find(memory_key); found != stores_.end()) {
        slot = std::move(found->second);
        stores_.erase(found);
      }
    }
    struct Unmark {
      OpenStores& stores;
      const std::string& key;
      ~Unmark() {
        std::lock_guard lock(stores.mutex_);
        stores.erasing_.erase(key);
      }
    } unmark{*this, memory_key};
    if (slot) {
      // The store left the registry under mutex_: no lease of it is made any more.
      std::unique_lock lock(slot->mutex);
      slot->released.wait(lock, [&slot] { return slot->users == 0; });
      lock.unlock();
      slot->store.reset();  // closes the store: its file is complete and no longer in use
    }
    try {
      if (confirm()) removed = catalogue_->erase(memory_key);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  drop_key_lock(memory_key, held);
  if (failure) std::rethrow_exception(failure);
  return removed;
}

std::size_t OpenStores::size() const {
  std::lock_guard lock(mutex_);
  return stores_.size();
}

std::size_t OpenStores::memory_count() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [key, slot] : stores_) count += slot->store->size();
  return count;
}

}  // namespace npc
