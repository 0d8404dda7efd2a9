#pragma once
// RepeatThrottle: lets a line of each kind through at most once an interval, counting the rest.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace npc {

// Decides which of many lines of one kind are logged: the first, then the first after each
// interval, so that a cause failing every request (a full disk, a model that is down) fills
// neither the log nor the disk beneath it. Thread-safe.
class RepeatThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RepeatThrottle(std::chrono::milliseconds interval = std::chrono::seconds(1)) : interval_(interval) {}

  // Whether a line of kind `kind` is logged at `now`: the count of the lines of that kind held
  // back since the last one logged, or nullopt when this one is held back (and counted). Kinds
  // are forgotten all at once past 4,096, so hostile input cannot grow the map without bound.
  std::optional<std::size_t> admit(std::string_view kind, Clock::time_point now = Clock::now());

 private:
  struct Seen {
    Clock::time_point logged;
    std::size_t held_back = 0;
  };
  static constexpr std::size_t kMaxKinds = 4096;

  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::unordered_map<std::string, Seen> kinds_;  // guarded by mutex_
};

}  // namespace npc
