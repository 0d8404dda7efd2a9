/*
 * Keeps the open keys in two lists, with the iterator of each key's element beside it, so that a
 * key is moved or dropped without a search. A close moves the key into a third, bounded list,
 * which the next open consults to choose the key's list. Pass walks the open lists with one cursor
 * each and closes a victim through closed() before returning it.
 */
#include "clients/store/eviction_order.hpp"

#include <algorithm>

namespace npc {

void EvictionOrder::opened(const std::string& key) {
  if (auto closed = closed_places_.find(key); closed != closed_places_.end()) {
    closed_.erase(closed->second);
    closed_places_.erase(closed);
    places_[key] = Place{again_.insert(again_.end(), key), true};
  } else {
    places_[key] = Place{once_.insert(once_.end(), key), false};
  }
}

void EvictionOrder::leased(const std::string& key) {
  auto found = places_.find(key);
  if (found == places_.end()) return;
  Place& place = found->second;
  // The splice relinks the element without copying it, so place.at stays valid and now belongs to
  // again_, even when the key was there already.
  again_.splice(again_.end(), place.again ? again_ : once_, place.at);
  place.again = true;
}

void EvictionOrder::remove(const std::string& key) {
  auto found = places_.find(key);
  if (found == places_.end()) return;
  (found->second.again ? again_ : once_).erase(found->second.at);
  places_.erase(found);
}

void EvictionOrder::closed(const std::string& key) {
  remove(key);
  if (closed_places_.contains(key)) return;
  closed_places_.emplace(key, closed_.insert(closed_.end(), key));
  // The key has already left size() here: closing one of three open keys leaves room to remember
  // two. The floor of 1 keeps the key just closed when it was the last one open.
  while (closed_.size() > std::max<std::size_t>(size(), 1)) {
    closed_places_.erase(closed_.front());
    closed_.pop_front();
  }
}

void EvictionOrder::forgotten(const std::string& key) { remove(key); }

EvictionOrder::Pass::Pass(EvictionOrder& order)
    : order_(order), next_once_(order.once_.begin()), next_again_(order.again_.begin()) {}

std::optional<std::string> EvictionOrder::Pass::take_from(std::list<std::string>& keys,
                                                          std::list<std::string>::iterator& cursor,
                                                          const std::function<bool(const std::string&)>& closable) {
  while (cursor != keys.end()) {
    // The cursor moves on first: closing the key erases its element, not the next one.
    const std::string key = *cursor++;
    if (!closable(key)) continue;
    order_.closed(key);
    return key;
  }
  return std::nullopt;
}

std::optional<std::string> EvictionOrder::Pass::next(const std::function<bool(const std::string&)>& closable) {
  // Judged anew at each call, as closes change the sizes: with 2 keys in once_, 6 in again_ do not
  // put it first, but 7 do.
  const bool again_first = order_.again_.size() > 3 * order_.once_.size();
  std::list<std::string>& first = again_first ? order_.again_ : order_.once_;
  std::list<std::string>& second = again_first ? order_.once_ : order_.again_;
  auto& first_cursor = again_first ? next_again_ : next_once_;
  auto& second_cursor = again_first ? next_once_ : next_again_;
  if (auto victim = take_from(first, first_cursor, closable)) return victim;
  return take_from(second, second_cursor, closable);
}

}  // namespace npc
