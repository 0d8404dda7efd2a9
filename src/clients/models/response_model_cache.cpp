/*
 * Hands out shared model handles by source name under one mutex. A recency list holds them and an
 * index maps names to list iterators, so insertion and eviction must change both.
 */
#include "clients/models/response_model_cache.hpp"

#include <stdexcept>

#include "clients/models/model_catalogue.hpp"

namespace npc {

std::shared_ptr<const LlmHandle> ResponseModelCache::get(const std::string& source) {
  std::lock_guard lock(mutex_);
  if (auto found = index_.find(source); found != index_.end()) {
    // Splicing relinks the node in place, so the iterator held in the index stays valid.
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->second;
  }
  const CatalogueRow* row = find_catalogue_row(source);
  if (row == nullptr) throw std::invalid_argument(unsupported_source_message(Json(source)));
  // Built before any eviction, so a throwing constructor leaves the cache unchanged.
  auto handle = std::make_shared<const LlmHandle>(row->backend, row->model, row->temperature);
  if (entries_.size() >= capacity_) {
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
  entries_.emplace_front(source, handle);
  index_[source] = entries_.begin();
  return handle;
}

std::size_t ResponseModelCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace npc
