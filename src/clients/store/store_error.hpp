#pragma once
// StoreError: the one exception type of the pair memory stores.
#include <stdexcept>

namespace npc {

// Raised when a memory store cannot be opened, read or written, or when a caller hands it
// something it refuses (another embedding model, another vector dimension). The message
// names the store file and, for SQLite failures, carries SQLite's own error text.
class StoreError : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

}  // namespace npc
