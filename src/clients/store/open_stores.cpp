#include "clients/store/open_stores.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <optional>
#include <utility>

namespace npc {

namespace detail {

// A key's lock, which the thread that took it may hand to another to release: a store taken
// out to make room is closed, and its key let go, on a worker of the closes beside.
class KeyLock {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    free_.wait(guard, [this] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard guard(mutex_);
    return !std::exchange(held_, true);
  }
  void unlock() {
    {
      std::lock_guard guard(mutex_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool held_ = false;
};

// What the open stores of a registry hold together, as last counted.
struct OpenTotals {
  std::atomic<std::size_t> bytes{0};
  std::atomic<std::size_t> memories{0};
};

// One open store and the count of its leases.
struct StoreSlot {
  explicit StoreSlot(std::unique_ptr<VectorStore> opened) : store(std::move(opened)) {}

  // Brings the registry's totals up to the store's figures now. mutex held.
  void recount() {
    if (!counted_in) return;
    const std::size_t now_bytes = store->resident_bytes();
    const std::size_t now_memories = store->held_size();
    // Modular: a store that shrank takes its part off.
    counted_in->bytes.fetch_add(now_bytes - std::exchange(bytes, now_bytes));
    counted_in->memories.fetch_add(now_memories - std::exchange(memories, now_memories));
  }

  // Takes the store's figures off the registry's totals. mutex held.
  void uncount() {
    if (!counted_in) return;
    counted_in->bytes.fetch_sub(std::exchange(bytes, 0));
    counted_in->memories.fetch_sub(std::exchange(memories, 0));
    counted_in.reset();
  }

  std::unique_ptr<VectorStore> store;
  std::mutex mutex;  // guards users, counted_in, bytes and memories
  std::condition_variable released;
  std::size_t users = 0;
  // The registry's totals while the store is registered in it, else null. Each lease's end
  // recounts, so what an add grew is counted before the next open's bound check, also for a
  // pair that is never leased again.
  std::shared_ptr<OpenTotals> counted_in;
  std::size_t bytes = 0;     // store->resident_bytes() as last counted in counted_in
  std::size_t memories = 0;  // store->held_size() as last counted in counted_in
  // The pairs recorded through this open, so the store's record is read once per pair.
  std::set<PairIds> recorded_here;  // guarded by mutex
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
    slot_->recount();
    if (--slot_->users == 0) slot_->released.notify_all();
  }
  slot_.reset();
  store_ = nullptr;
}

OpenStores::OpenStores(std::unique_ptr<StoreCatalogue> catalogue, Limits limits)
    : catalogue_(std::move(catalogue)),
      limits_(limits),
      totals_(std::make_shared<detail::OpenTotals>()),
      releaser_(DescriptorBudget::process().add_releaser(
          "idle stores", DescriptorBudget::Reach::stores, [this](std::size_t wanted) { return close_idle(wanted); })) {}

OpenStores::~OpenStores() = default;

OpenStores::KeyLockPtr OpenStores::key_lock(const std::string& memory_key) {
  auto& slot = key_locks_[memory_key];
  if (!slot) slot = std::make_shared<detail::KeyLock>();
  return slot;
}

void OpenStores::drop_key_lock(const std::string& memory_key, KeyLockPtr& lock) {
  std::lock_guard guard(mutex_);
  forget_key_lock(memory_key, lock);
}

void OpenStores::forget_key_lock(const std::string& memory_key, KeyLockPtr& lock) {
  // Copies are made only under mutex_: two owners are the map and this caller, and nobody
  // else holds or waits for the lock.
  if (auto found = key_locks_.find(memory_key); found != key_locks_.end() && found->second == lock &&
                                                 lock.use_count() == 2)
    key_locks_.erase(found);
  lock.reset();
}

StoreLease OpenStores::lease_open(const std::string& memory_key) {
  auto found = stores_.find(memory_key);
  if (found == stores_.end()) return {};
  order_.leased(memory_key);
  ++hits_;
  return StoreLease(found->second);
}

void OpenStores::register_open(const std::string& memory_key, const Slot& slot) {
  order_.opened(memory_key);
  {
    std::lock_guard lock(slot->mutex);
    slot->counted_in = totals_;
    slot->recount();
  }
  stores_.emplace(memory_key, slot);
}

void OpenStores::unregister(const std::string& memory_key) {
  auto found = stores_.find(memory_key);
  if (found == stores_.end()) return;
  {
    std::lock_guard lock(found->second->mutex);
    found->second->uncount();
  }
  stores_.erase(found);
}

bool OpenStores::over_bounds() const {
  return stores_.size() > limits_.max_pairs || totals_->bytes.load() > limits_.max_bytes;
}

bool OpenStores::closing_beyond_share() const {
  // An eighth of each bound: within it, memory and descriptors stay within 1.125 times the
  // bounds while the closes catch up; under small bounds, every close runs in its opener.
  return closing_pairs_ > limits_.max_pairs / 8 || closing_bytes_ > limits_.max_bytes / 8;
}

std::vector<OpenStores::ClosingPtr> OpenStores::take_idle(std::size_t wanted) {
  std::vector<ClosingPtr> taken;
  auto more = [&] { return wanted == 0 ? over_bounds() : taken.size() < wanted; };
  EvictionOrder::Pass pass = order_.victims();
  KeyLockPtr locked;  // the victim's key lock, taken by `idle`
  // True when the store of `memory_key` has no lease and nobody holds its key's lock, which it
  // then takes. Leases are made under mutex_ only: an idle store seen here gets none until it
  // is registered again.
  auto idle = [&](const std::string& memory_key) {
    {
      const Slot& slot = stores_.at(memory_key);
      std::lock_guard lock(slot->mutex);
      if (slot->users != 0) return false;
    }
    KeyLockPtr lock = key_lock(memory_key);
    // Held by an opener about to lease the store: it is not idle for long.
    if (!lock->try_lock()) return false;
    locked = std::move(lock);
    return true;
  };
  while (more()) {
    const std::optional<std::string> victim = pass.next(idle);
    if (!victim) break;
    Slot slot = stores_.at(*victim);
    std::size_t bytes = 0;
    {
      std::lock_guard lock(slot->mutex);
      bytes = slot->bytes;
    }
    unregister(*victim);
    ++evictions_;
    // Counted as closing from here until its close ends, whoever runs it.
    ++closing_pairs_;
    closing_bytes_ += bytes;
    taken.push_back(std::make_shared<Closing>(Closing{*victim, std::move(slot), std::move(locked), bytes}));
    closing_[*victim] = taken.back();
  }
  return taken;
}

bool OpenStores::claim(const ClosingPtr& closing) {
  auto found = closing_.find(closing->memory_key);
  if (found == closing_.end() || found->second != closing) return false;
  closing_.erase(found);
  return true;
}

bool OpenStores::take_back(const std::string& memory_key) {
  auto found = closing_.find(memory_key);
  if (found == closing_.end()) return false;
  Closing& closing = *found->second;
  --closing_pairs_;
  closing_bytes_ -= closing.bytes;
  --evictions_;
  register_open(memory_key, closing.slot);
  // Nobody waits for the key's lock: whoever wants the key finds its close listed, as here.
  closing.key_lock->unlock();
  forget_key_lock(memory_key, closing.key_lock);
  closing_.erase(found);
  return true;
}

void OpenStores::close(Closing& closing) {
  // Under the key's lock: the key's next acquire waits for the close, then opens the file
  // afresh, and an erasure of the key finds it closed.
  closing.slot->store.reset();
  closing.slot.reset();
  {
    std::lock_guard lock(mutex_);
    --closing_pairs_;
    closing_bytes_ -= closing.bytes;
  }
  closing.key_lock->unlock();
  drop_key_lock(closing.memory_key, closing.key_lock);
}

void OpenStores::close_all(std::vector<ClosingPtr>& closing) {
  for (const ClosingPtr& c : closing) {
    bool claimed = false;
    {
      std::lock_guard lock(mutex_);
      claimed = claim(c);
    }
    if (claimed) close(*c);
  }
  closing.clear();
}

void OpenStores::close_beside(std::vector<ClosingPtr>& closing) {
  for (ClosingPtr& c : closing) {
    bool beyond = false, claimed = false;
    {
      std::lock_guard lock(mutex_);
      // Past their share the closes beside have fallen behind: this one runs here, as a bound.
      beyond = closing_beyond_share();
      if (beyond) claimed = claim(c);
    }
    if (claimed) {
      close(*c);
    } else if (!beyond) {
      closes_.hand_over([this, c = std::move(c)] {
        bool mine = false;
        {
          std::lock_guard lock(mutex_);
          mine = claim(c);
        }
        if (mine) close(*c);
      });
    }
  }
  closing.clear();
}

std::size_t OpenStores::close_idle(std::size_t wanted) {
  std::size_t closed = 0;
  while (closed < wanted && closes_.run_oldest()) ++closed;
  std::vector<ClosingPtr> idle;
  if (closed < wanted) {
    std::lock_guard lock(mutex_);
    idle = take_idle(wanted - closed);
  }
  closed += idle.size();
  close_all(idle);
  return closed;
}

void OpenStores::finish_closes() { closes_.drain(); }

std::unique_ptr<VectorStore> OpenStores::open_store(const std::string& memory_key) {
  // What the open lacked (descriptors, memory) is held by idle stores: the budget's releases
  // here close them too, on this thread, which may block on the disk.
  return DescriptorBudget::process().with_descriptor(
      [&] {
        try {
          return catalogue_->open(memory_key);
        } catch (const StoreError& e) {
          if (e.lacks_resources()) throw OutOfDescriptors(e.what());
          throw;
        }
      },
      DescriptorBudget::Reach::stores);
}

StoreLease OpenStores::open_and_lease(const std::string& memory_key, KeyLockPtr& opening, WhenFull when_full) {
  StoreLease lease;
  std::exception_ptr failure;
  {
    // One opener per key; the others for the key wait here and then find the store registered.
    // An erasure holds this lock for its whole course, unmarking the key before it lets go:
    // who waited for it opens the new, empty pair. A close holds it too, so that the key's
    // next store opens only once the last one is closed.
    std::lock_guard open_lock(*opening);
    std::unique_lock lock(mutex_);
    lease = lease_open(memory_key);
    std::vector<ClosingPtr> making_room;
    if (!lease && when_full == WhenFull::refuse && stores_.size() + opening_ >= limits_.max_pairs) {
      making_room = take_idle(1);
      if (making_room.empty())
        failure = std::make_exception_ptr(StoresAllInUse("every one of the " + std::to_string(stores_.size()) +
                                                         " open stores is in use"));
    }
    if (!lease && !failure) {
      ++opening_;
      lock.unlock();
      close_beside(making_room);
      try {
        auto slot = std::make_shared<detail::StoreSlot>(open_store(memory_key));
        lock.lock();
        register_open(memory_key, slot);
        ++misses_;
        lease = StoreLease(slot);
      } catch (...) {
        failure = std::current_exception();
        if (!lock.owns_lock()) lock.lock();
      }
      --opening_;
    }
  }
  drop_key_lock(memory_key, opening);
  if (failure) std::rethrow_exception(failure);
  return lease;
}

StoreLease OpenStores::acquire(const std::string& memory_key, WhenFull when_full) {
  KeyLockPtr opening;
  StoreLease lease;
  {
    // Leases are made under mutex_ only, so none is made once an erasure took the store.
    std::lock_guard lock(mutex_);
    if (erasing_.contains(memory_key)) throw PairBeingErased("the pair \"" + memory_key + "\" is being erased");
    // A store pushed out whose close has not started comes back as it is: this caller would
    // otherwise wait for a worker to close it, and then open the file again.
    const bool taken_back = take_back(memory_key);
    lease = lease_open(memory_key);
    if (lease && !taken_back) return lease;
    if (!lease) opening = key_lock(memory_key);
  }
  if (!lease) lease = open_and_lease(memory_key, opening, when_full);
  // Room for the store just opened, or taken back: idle stores beyond the bounds close beside
  // this request.
  std::vector<ClosingPtr> beyond;
  {
    std::lock_guard lock(mutex_);
    beyond = take_idle(0);
  }
  close_beside(beyond);
  return lease;
}

void OpenStores::record_pair(const StoreLease& lease, const std::string& memory_key, const PairIds& pair) {
  detail::StoreSlot& slot = *lease.slot_;
  bool first = false;
  {
    std::lock_guard lock(slot.mutex);
    first = !slot.recorded_here.contains(pair);
  }
  std::optional<PairRecord> before;
  if (first && shared_store_notice_) before = lease->recorded_pairs();
  lease->record_pair(pair);
  if (!first) return;
  {
    std::lock_guard lock(slot.mutex);
    slot.recorded_here.insert(pair);
  }
  if (!before || std::find(before->pairs.begin(), before->pairs.end(), pair) != before->pairs.end()) return;
  std::vector<PairIds> others;
  for (const PairIds& recorded : before->pairs)
    if (!(recorded == pair)) others.push_back(recorded);
  if (!others.empty()) shared_store_notice_(memory_key, pair, others);
}

StoreLease OpenStores::acquire(const std::string& memory_key, const PairIds& pair, WhenFull when_full) {
  StoreLease lease = acquire(memory_key, when_full);
  record_pair(lease, memory_key, pair);
  return lease;
}

StoreLease OpenStores::acquire_if_open(const std::string& memory_key, const PairIds& pair) {
  StoreLease lease;
  {
    std::lock_guard lock(mutex_);
    if (erasing_.contains(memory_key)) throw PairBeingErased("the pair \"" + memory_key + "\" is being erased");
    lease = lease_open(memory_key);
  }
  if (lease) record_pair(lease, memory_key, pair);
  return lease;
}

bool OpenStores::erase(const std::string& memory_key, const std::function<bool()>& confirm) {
  KeyLockPtr held;
  {
    std::lock_guard lock(mutex_);
    // A close not started yet is not waited for: the erasure closes the store itself below.
    take_back(memory_key);  // registered again, for the erasure to close below
    held = key_lock(memory_key);
  }
  bool removed = false;
  std::exception_ptr failure;
  {
    // No open or close of the key runs now, and no other erasure of it.
    std::lock_guard key_guard(*held);
    Slot slot;
    {
      std::lock_guard lock(mutex_);
      erasing_.insert(memory_key);
      if (auto found = stores_.find(memory_key); found != stores_.end()) {
        slot = found->second;
        unregister(memory_key);
        order_.forgotten(memory_key);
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

std::size_t OpenStores::memory_count() const { return totals_->memories.load(); }

OpenStores::Counts OpenStores::counts() const {
  std::lock_guard lock(mutex_);
  return Counts{hits_, misses_, evictions_, stores_.size(), totals_->bytes.load() + closing_bytes_};
}

}  // namespace npc
