/*
 * Checks the text form of time points: local date and time to the second, then a six-digit
 * fraction only when the microseconds are not zero. A table of moments and zones feeds one
 * parameterized test, and two plain tests check the length and the form of the current time. Tests
 * that compare exact output set the zone before formatting, since the result depends on it.
 */
#include "text/timestamp.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

namespace npc {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Each test runs in its own process, so setting the zone here affects no other test.
void use_zone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// 2024-02-29 23:59:07 UTC.
const system_clock::time_point kLeapDay = system_clock::time_point(seconds(1709251147));

struct StampCase {
  // Becomes the test's name suffix, so it must be unique in the table and hold only letters,
  // digits or underscores.
  const char* name;
  // A POSIX TZ string, whose offset is added to local time to get UTC: "IST-5:30" lies east, so
  // 23:59:07 UTC on 29 February reads 05:29:07 on 1 March.
  const char* zone;
  system_clock::time_point tp;
  std::string expected;
};

class TimestampTest : public ::testing::TestWithParam<StampCase> {};

TEST_P(TimestampTest, FormatsLocalTime) {
  use_zone(GetParam().zone);
  EXPECT_EQ(format_timestamp(GetParam().tp), GetParam().expected);
}

// One microsecond before the epoch must round down to second -1 with fraction 999999; rounding
// toward zero would give a negative fraction.
INSTANTIATE_TEST_SUITE_P(
    Moments, TimestampTest,
    ::testing::Values(
        StampCase{"WholeSecondHasNoFraction", "UTC0", kLeapDay, "2024-02-29T23:59:07"},
        StampCase{"MicrosecondsZeroPadded", "UTC0", kLeapDay + microseconds(42),
                  "2024-02-29T23:59:07.000042"},
        StampCase{"AllSixDigits", "UTC0", kLeapDay + microseconds(999999),
                  "2024-02-29T23:59:07.999999"},
        StampCase{"BelowMicrosecondTruncated", "UTC0", std::chrono::time_point_cast<system_clock::duration>(kLeapDay + nanoseconds(999)),
                  "2024-02-29T23:59:07"},
        StampCase{"LocalZoneApplied", "IST-5:30", kLeapDay + microseconds(5),
                  "2024-03-01T05:29:07.000005"},
        StampCase{"ZoneWestOfUtc", "EST5", kLeapDay, "2024-02-29T18:59:07"},
        StampCase{"Epoch", "UTC0", system_clock::time_point(), "1970-01-01T00:00:00"},
        StampCase{"BeforeEpochKeepsPositiveFraction", "UTC0",
                  system_clock::time_point() - microseconds(1), "1969-12-31T23:59:59.999999"}),
    [](const auto& info) { return std::string(info.param.name); });

// 10 for the date, 1 for the T and 8 for the time make 19; the point and six digits add 7.
TEST(TimestampLength, NineteenOrTwentySixCharacters) {
  use_zone("UTC0");
  EXPECT_EQ(format_timestamp(kLeapDay).size(), 19u);
  EXPECT_EQ(format_timestamp(kLeapDay + microseconds(42)).size(), 26u);
}

TEST(NowTimestamp, HasTheTimestampForm) {
  // The fraction is optional because the clock may be read on a whole second.
  const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?)");
  const std::string now = now_timestamp();
  EXPECT_TRUE(std::regex_match(now, form)) << now;
}

}  // namespace
}  // namespace npc
