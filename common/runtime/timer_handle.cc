/*
 * TimerHandle methods read and change a TimerState shared with the loop, under that state's own
 * mutex. The `valid` flag gates every change: once it is false, setFireDate does nothing and
 * fireDate reports max(). The state holds its loop only weakly, so a handle never keeps an ended
 * loop alive. After a change, the loop, if it still exists, is woken only after the mutex is
 * released.
 */
#include "common/runtime/timer_handle.h"

#include <utility>

#include "common/runtime/internal/run_loop_core.h"
#include "common/runtime/internal/timer_state.h"

namespace qx {

TimerHandle::TimerHandle(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}

void TimerHandle::invalidate() {
  // A default-constructed handle has no state, and every method treats it as an invalid timer.
  if (!state_) return;
  std::shared_ptr<detail::RunLoopCore> loop;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->valid) return;
    state_->valid = false;
    loop = state_->loop.lock();
  }
  // So the loop releases the callback (and what it captured) now rather than at its next fire.
  if (loop) loop->wake();
}

bool TimerHandle::isValid() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->valid;
}

void TimerHandle::setFireDate(Clock::MonotonicTime date) {
  if (!state_) return;
  std::shared_ptr<detail::RunLoopCore> loop;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->valid) return;
    state_->fireDate = date;
    loop = state_->loop.lock();
  }
  if (loop) loop->wake();
}

void TimerHandle::fireAfter(Clock::Duration delay) {
  setFireDate(detail::addClamped(Clock::monotonicNow(), delay));
}

Clock::MonotonicTime TimerHandle::fireDate() const {
  if (!state_) return Clock::MonotonicTime::max();
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->valid ? state_->fireDate : Clock::MonotonicTime::max();
}

Clock::Duration TimerHandle::interval() const {
  return state_ ? state_->interval : Clock::Duration::zero();
}

bool TimerHandle::repeats() const {
  return state_ && state_->repeats;
}

}  // namespace qx
