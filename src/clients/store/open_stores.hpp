#pragma once
// OpenStores: the pairs' stores opened so far, by memory key, over one catalogue.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "clients/store/store_catalogue.hpp"
#include "clients/store/vector_store.hpp"

namespace npc {

// The registry of open stores: a pair's store is opened through the catalogue on the key's
// first use and kept until the registry goes. Thread-safe: lookup-or-create is indivisible
// per key, so one key never gets two stores, and a store opens under its key's own lock, so a
// slow open (a large store, a file another process has locked) holds only its own pair.
class OpenStores {
 public:
  explicit OpenStores(std::unique_ptr<StoreCatalogue> catalogue);
  ~OpenStores();
  OpenStores(const OpenStores&) = delete;
  OpenStores& operator=(const OpenStores&) = delete;

  // The store of `memory_key`, opened on first use. The reference stays valid while the
  // registry lives. A failed open registers nothing and throws what the catalogue threw; the
  // next call tries again.
  VectorStore& get(const std::string& memory_key);

  // How many stores are open.
  std::size_t size() const;

  // How many memories the open stores hold together.
  std::size_t memory_count() const;

  StoreCatalogue& catalogue() const { return *catalogue_; }

 private:
  const std::unique_ptr<StoreCatalogue> catalogue_;
  // Guards the two maps below, and is held only to look up or change them.
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<VectorStore>> stores_;
  // The lock of each key whose store is being opened, or failed to open; gone once it is open.
  std::map<std::string, std::shared_ptr<std::mutex>> opening_locks_;
};

}  // namespace npc
