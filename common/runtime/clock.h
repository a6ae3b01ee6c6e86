#pragma once

#include <chrono>
#include <cstdint>

namespace qx {

class ManualClock;

// The one time source of the process. Everything that reads the time (timers, heartbeats,
// expiry, Unix timestamps, dates) goes through here so that a test can install a ManualClock
// and drive time instead of waiting for it.
class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonotonicTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // Wall time: dates and Unix timestamps. May jump when the system clock is set.
  static WallTime now();
  // Steady time: intervals, timers and deadlines. Never goes back.
  static MonotonicTime monotonicNow();
  // Whole seconds since 1970-01-01 UTC, from now().
  static std::int64_t unixSeconds();
  // True while a ManualClock is installed.
  static bool isManual();

 private:
  friend class ManualClock;
  static void install(ManualClock* clock);
  static void uninstall(ManualClock* clock);
  static void advance(ManualClock* clock, Duration by);
  static void setWallTime(ManualClock* clock, WallTime wall);
};

}  // namespace qx
