#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "common/runtime/clock.h"

namespace qx::detail {

class RunLoopCore;

// Shared between a TimerHandle (any thread) and the loop that owns the timer.
struct TimerState {
  std::mutex mutex;
  // Guarded by `mutex`.
  bool valid = true;
  Clock::MonotonicTime fireDate;

  // Fixed before the timer is published to its loop.
  bool repeats = false;
  Clock::Duration interval{};
  std::weak_ptr<RunLoopCore> loop;

  // Owned by the loop: set before publishing, then touched only on the loop's thread. Held by
  // pointer so a firing callback survives being dropped by a nested run of the same loop.
  std::shared_ptr<std::function<void()>> callback;
  // Creation order, breaks ties between equal fire dates. Guarded by the loop's lock.
  std::uint64_t sequence = 0;
};

// t + d without overflowing: far-off dates saturate at MonotonicTime::max().
inline Clock::MonotonicTime addClamped(Clock::MonotonicTime t, Clock::Duration d) {
  if (d <= Clock::Duration::zero()) return t;
  if (t > Clock::MonotonicTime::max() - d) return Clock::MonotonicTime::max();
  return t + d;
}

}  // namespace qx::detail
