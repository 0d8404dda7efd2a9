// The throttle of repeated log lines: one line of a kind an interval, the lines held back
// counted and reported with the next one logged, each kind on its own.
#include "log/repeat_throttle.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace npc {
namespace {

using namespace std::chrono_literals;

TEST(RepeatThrottleTest, LogsOneLineOfAKindAnIntervalAndCountsTheRest) {
  struct Step {
    int at_ms;
    const char* kind;
    std::optional<std::size_t> admitted;  // the lines held back before it, or nullopt: held back
  };
  const std::vector<Step> steps = {
      {0, "disk", 0},               // the first of a kind is logged
      {10, "disk", std::nullopt},   // repeats within the interval are held back
      {999, "disk", std::nullopt},
      {500, "model", 0},            // another kind is not held back by the first
      {1000, "disk", 2},            // the interval has passed: logged, with the two held back
      {1001, "disk", std::nullopt},
      {1600, "model", 0},
      {5000, "disk", 1},
  };
  RepeatThrottle throttle(1000ms);
  const RepeatThrottle::Clock::time_point start{};
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.kind) + " at " + std::to_string(step.at_ms) + " ms");
    EXPECT_EQ(throttle.admit(step.kind, start + std::chrono::milliseconds(step.at_ms)), step.admitted);
  }
}

TEST(RepeatThrottleTest, ManyKindsAreForgottenRatherThanKeptWithoutBound) {
  RepeatThrottle throttle(1000ms);
  const RepeatThrottle::Clock::time_point start{};
  ASSERT_EQ(throttle.admit("first", start), 0u);
  EXPECT_EQ(throttle.admit("first", start), std::nullopt);
  for (int i = 0; i < 5000; ++i) throttle.admit("kind " + std::to_string(i), start);
  // Forgotten with the others: logged again at once rather than held back.
  EXPECT_EQ(throttle.admit("first", start), 0u);
}

}  // namespace
}  // namespace npc
