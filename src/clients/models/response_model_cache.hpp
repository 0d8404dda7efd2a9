#pragma once
// ResponseModelCache: the response-model handles in use, one per source name.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "clients/models/llm_handle.hpp"

namespace npc {

// A least-recently-used cache of response-model handles by source name. Safe to share between
// threads: lookup-or-create is serialized, so one name never gets two handles at once.
class ResponseModelCache {
 public:
  // A cache that holds at most `capacity` handles.
  explicit ResponseModelCache(std::size_t capacity) : capacity_(capacity) {}

  // Returns the handle for `source`, building it from its catalogue row on first use and
  // dropping the least recently used handle when the cache is full. Throws
  // std::invalid_argument "Unsupported LLM source: <source>" for a name outside the catalogue,
  // and the handle's own failure when it cannot be built; the cache is unchanged then.
  std::shared_ptr<const LlmHandle> get(const std::string& source);

  // Returns how many handles the cache holds.
  std::size_t size() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<std::pair<std::string, std::shared_ptr<const LlmHandle>>> entries_;  // most recent first
  std::unordered_map<std::string, decltype(entries_)::iterator> index_;
};

}  // namespace npc
