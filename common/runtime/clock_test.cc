/*
 * Checks that a ManualClock freezes and drives both wall and monotonic time, that a wall-time
 * reset leaves monotonic time alone, and that a nested clock restores the outer one when it goes
 * out of scope.
 */
#include "common/runtime/clock.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/runtime/manual_clock.h"

namespace qx {
namespace {

using std::chrono::seconds;

TEST(ClockTest, ManualClockDrivesBothTimesAndRestoresTheRealOnes) {
  EXPECT_FALSE(Clock::isManual());
  {
    ManualClock clock(Clock::WallTime(seconds(1'700'000'000)));
    EXPECT_TRUE(Clock::isManual());
    const auto mono = Clock::monotonicNow();
    EXPECT_EQ(Clock::unixSeconds(), 1'700'000'000);
    EXPECT_EQ(Clock::monotonicNow(), mono);  // frozen until advanced

    clock.advance(seconds(301));
    EXPECT_EQ(Clock::unixSeconds(), 1'700'000'301);
    EXPECT_EQ(Clock::monotonicNow() - mono, seconds(301));

    // advance ignores negative steps, so the gap stays at 301 seconds.
    clock.advance(seconds(-5));  // time never goes back
    EXPECT_EQ(Clock::monotonicNow() - mono, seconds(301));

    clock.setWallTime(Clock::WallTime(seconds(100)));  // a user resets the date
    EXPECT_EQ(Clock::unixSeconds(), 100);
    EXPECT_EQ(Clock::monotonicNow() - mono, seconds(301));
  }
  EXPECT_FALSE(Clock::isManual());
  // Back on the system clock, which puts any current date well past this bound.
  EXPECT_GT(Clock::unixSeconds(), 1'600'000'000);
}

TEST(ClockTest, NestedManualClocksRestoreTheOuterOne) {
  ManualClock outer(Clock::WallTime(seconds(1000)));
  {
    ManualClock inner(Clock::WallTime(seconds(5)));
    EXPECT_EQ(Clock::unixSeconds(), 5);
  }
  EXPECT_EQ(Clock::unixSeconds(), 1000);
  outer.advance(seconds(1));
  EXPECT_EQ(Clock::unixSeconds(), 1001);
}

}  // namespace
}  // namespace qx
