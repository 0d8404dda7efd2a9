#pragma once
// StoreError: the one exception type of the pair memory stores.
#include <stdexcept>
#include <string>

namespace npc {

// Raised when a memory store cannot be opened, read or written, or when a caller hands it
// something it refuses (another embedding model, another vector dimension). The message
// names the store file and, for SQLite failures, carries SQLite's own error text.
class StoreError : public std::runtime_error {
 public:
  using runtime_error::runtime_error;

  // resources: a failure for want of the process's descriptors or memory rather than of
  // anything in the store: the same call may succeed once other stores have closed.
  // space: the database server's disk is full; the same call may succeed once it has room.
  enum class Cause { store, resources, space };
  StoreError(const std::string& what, Cause cause) : runtime_error(what), cause_(cause) {}
  bool lacks_resources() const { return cause_ == Cause::resources; }
  bool lacks_space() const { return cause_ == Cause::space; }

 private:
  Cause cause_ = Cause::store;
};

}  // namespace npc
