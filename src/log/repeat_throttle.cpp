/*
 * Keeps for each kind the time of its last admitted line and how many were refused since.
 */
#include "log/repeat_throttle.hpp"

namespace npc {

std::optional<std::size_t> RepeatThrottle::admit(std::string_view kind, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = kinds_.find(std::string(kind));
  if (found == kinds_.end()) {
    if (kinds_.size() >= kMaxKinds) kinds_.clear();
    kinds_.emplace(std::string(kind), Seen{now, 0});
    return 0;
  }
  Seen& seen = found->second;
  // With a 1 s interval, lines at 0, 0.4 and 1.0 s return 0, nullopt and 1.
  if (now - seen.logged < interval_) {
    ++seen.held_back;
    return std::nullopt;
  }
  seen.logged = now;
  const std::size_t held_back = seen.held_back;
  seen.held_back = 0;
  return held_back;
}

}  // namespace npc
