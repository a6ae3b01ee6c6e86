#pragma once

#include "common/runtime/clock.h"

namespace qx {

// A clock for tests. While one exists, Clock::now() and Clock::monotonicNow() return its values,
// which move only through advance(). It installs itself on construction and restores the
// previous source on destruction (RAII; lifetimes must nest).
//
// advance() wakes every RunLoop, so timers that became due fire on their own loop's thread; a
// test advances and then waits, with a real-time deadline, for the timer's effect.
//
//   ManualClock clock;
//   clock.advance(std::chrono::seconds(301));
class ManualClock {
 public:
  // Starts at the real current wall and steady times.
  ManualClock();
  // Starts at the given wall time; steady time starts at the real current value.
  explicit ManualClock(Clock::WallTime start);
  ~ManualClock();

  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // Moves wall and steady time forward together. Negative values are ignored.
  void advance(Clock::Duration by);
  // Sets the wall time only (a user changing the system date); steady time does not move.
  void setWallTime(Clock::WallTime wall);

 private:
  friend class Clock;
  // Guarded by Clock's lock.
  Clock::WallTime wall_;
  Clock::MonotonicTime monotonic_;
  ManualClock* previous_ = nullptr;
};

}  // namespace qx
