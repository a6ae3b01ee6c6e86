#pragma once

#include <memory>

#include "common/runtime/clock.h"

namespace qx {

namespace detail {
struct TimerState;
}

// A timer scheduled on a RunLoop by RunLoop::addTimer. Copies share the timer. Every operation is
// safe from any thread, and after the loop's thread ended (the timer is then invalid).
// Dropping every handle does not cancel the timer: the loop keeps it until it is invalidated
// or, for a one-shot timer, has fired.
class TimerHandle {
 public:
  // An invalid handle that refers to no timer.
  TimerHandle() = default;

  // Stops the timer. Once this returns, the callback will not start again; a call already
  // running on the loop's thread (when invalidated from another thread) completes. The loop
  // releases the callback soon after, on its own thread.
  void invalidate();
  // False once invalidated, once a one-shot timer started firing, or after the loop ended.
  bool isValid() const;

  // Moves the next fire to `date` (in Clock::monotonicNow() terms). A repeating timer continues
  // from there at its interval. No effect on an invalid timer.
  void setFireDate(Clock::MonotonicTime date);
  // setFireDate(Clock::monotonicNow() + delay).
  void fireAfter(Clock::Duration delay);
  // The next scheduled fire; MonotonicTime::max() for an invalid timer.
  Clock::MonotonicTime fireDate() const;
  Clock::Duration interval() const;
  bool repeats() const;

 private:
  friend class RunLoop;
  explicit TimerHandle(std::shared_ptr<detail::TimerState> state);
  std::shared_ptr<detail::TimerState> state_;
};

}  // namespace qx
