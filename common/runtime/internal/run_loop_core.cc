/*
 * Implements the shared state of a run loop: a task queue, a list of timers, and a wait that ends
 * on posts, timer changes, stop requests or clock changes. Other threads call post, addTimer, wake
 * and stop; each updates state under mutex_, then signals the condition variable and calls the
 * optional wake-up handler outside the lock. The owning thread runs tasks and due timers in passes
 * through run or runPending. die ends the loop for good: later posts fail, and queued work is
 * destroyed outside the lock. A process-wide registry of live loops lets wakeAll rouse every loop
 * after a clock change.
 */
#include "common/runtime/internal/run_loop_core.h"

#include <algorithm>
#include <utility>

#include "common/runtime/internal/timer_state.h"
#include "common/util/log.h"

namespace qx::detail {

namespace {

// Every loop ever created, so a clock step can wake them. Leaked: threads may outlive statics.
struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<RunLoopCore>> cores;
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

std::shared_ptr<RunLoopCore> RunLoopCore::create(bool alive) {
  auto core = std::make_shared<RunLoopCore>();
  core->alive_ = alive;
  if (!alive) return core;
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Registering also prunes entries for loops already gone, so the list does not grow with every
  // short-lived loop; a core created dead is never registered.
  std::erase_if(r.cores, [](const auto& weak) { return weak.expired(); });
  r.cores.push_back(core);
  return core;
}

void RunLoopCore::wakeAll() {
  std::vector<std::shared_ptr<RunLoopCore>> cores;
  {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& weak : r.cores) {
      // Strong references are taken under the registry lock and used after it is released, so no
      // loop lock or wake-up handler runs while the registry is held.
      if (auto core = weak.lock()) cores.push_back(std::move(core));
    }
  }
  for (const auto& core : cores) core->wake();
}

void RunLoopCore::notify(const Handler& handler) {
  cv_.notify_all();
  // The handler is a shared pointer to a const function, so a copy taken under the lock stays
  // callable even if setWakeUpHandler replaces it meanwhile.
  if (handler && *handler) (*handler)();
}

bool RunLoopCore::post(Task task) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!alive_) return false;  // `task` is destroyed on return, outside the lock
    tasks_.push_back(std::move(task));
    handler = wakeUpHandler_;
  }
  notify(handler);
  return true;
}

bool RunLoopCore::addTimer(const std::shared_ptr<TimerState>& timer) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!alive_) return false;
    // The sequence breaks ties between timers with the same fire date, so they fire in the order
    // they were added.
    timer->sequence = nextSequence_++;
    timers_.push_back(timer);
    // Bumping wakeups_ makes a waiting run recompute its wake-up time, since the new timer may be
    // earlier than the one it waits for.
    ++wakeups_;
    handler = wakeUpHandler_;
  }
  notify(handler);
  return true;
}

void RunLoopCore::wake() {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++wakeups_;
    handler = wakeUpHandler_;
  }
  notify(handler);
}

void RunLoopCore::stop() {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
    handler = wakeUpHandler_;
  }
  notify(handler);
}

void RunLoopCore::setWakeUpHandler(std::function<void()> handler) {
  Handler old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(wakeUpHandler_);
    if (handler && alive_) {
      // No handler is installed on a dead loop; the previous handler is destroyed in old after the
      // lock is released.
      wakeUpHandler_ = std::make_shared<const std::function<void()>>(std::move(handler));
    }
  }
}

void RunLoopCore::bind(std::thread::id owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  owner_ = owner;
  bound_ = true;
}

bool RunLoopCore::isBound() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bound_;
}

bool RunLoopCore::isOwnedByCurrentThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bound_ && owner_ == std::this_thread::get_id();
}

bool RunLoopCore::isAlive() {
  std::lock_guard<std::mutex> lock(mutex_);
  return alive_;
}

void RunLoopCore::die() {
  std::deque<Task> tasks;
  std::vector<std::shared_ptr<TimerState>> timers;
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    alive_ = false;
    tasks.swap(tasks_);
    timers.swap(timers_);
    handler = std::move(wakeUpHandler_);
  }
  std::vector<std::shared_ptr<Task>> callbacks;
  for (const auto& timer : timers) {
    // Each timer is invalidated under its own lock, after the loop lock is released, so a
    // concurrent fire sees valid false and returns.
    std::lock_guard<std::mutex> lock(timer->mutex);
    timer->valid = false;
    callbacks.push_back(std::move(timer->callback));
  }
  cv_.notify_all();
  // Destructors may post here again; those posts now fail instead of queueing.
  tasks.clear();
  callbacks.clear();
}

void RunLoopCore::moveTasksTo(RunLoopCore& other) {
  std::deque<Task> tasks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks.swap(tasks_);
  }
  // Tasks are posted one by one; if other is dead, post fails and the task is destroyed.
  for (auto& task : tasks) other.post(std::move(task));
}

Clock::MonotonicTime RunLoopCore::earliestTimerLocked(std::vector<std::shared_ptr<Task>>* garbage) {
  auto earliest = Clock::MonotonicTime::max();
  for (auto it = timers_.begin(); it != timers_.end();) {
    auto timer = *it;  // keeps the state (and its mutex) alive across erase
    std::lock_guard<std::mutex> lock(timer->mutex);
    // With garbage, invalid timers are removed and their callbacks handed back for destruction
    // outside the lock; without it, as from nextTimerDate, they are skipped but kept.
    if (!timer->valid) {
      if (garbage) {
        garbage->push_back(std::move(timer->callback));
        it = timers_.erase(it);
      } else {
        ++it;
      }
      continue;
    }
    earliest = std::min(earliest, timer->fireDate);
    ++it;
  }
  return earliest;
}

std::optional<Clock::MonotonicTime> RunLoopCore::nextTimerDate() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto earliest = earliestTimerLocked(nullptr);
  if (earliest == Clock::MonotonicTime::max()) return std::nullopt;
  return earliest;
}

std::shared_ptr<TimerState> RunLoopCore::takeDueTimer(Clock::MonotonicTime now) {
  std::vector<std::shared_ptr<Task>> garbage;
  std::shared_ptr<TimerState> best;
  Clock::MonotonicTime bestDate{};
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = timers_.begin(); it != timers_.end();) {
    auto timer = *it;
    std::lock_guard<std::mutex> timerLock(timer->mutex);
    if (!timer->valid) {
      garbage.push_back(std::move(timer->callback));
      it = timers_.erase(it);
      continue;
    }
    // Among due timers, the earliest fire date wins and equal dates go to the lower sequence, so
    // timers due at the same moment with sequences 3 and 7 fire 3 first.
    if (timer->fireDate <= now &&
        (!best || timer->fireDate < bestDate ||
         (timer->fireDate == bestDate && timer->sequence < best->sequence))) {
      best = timer;
      bestDate = timer->fireDate;
    }
    ++it;
  }
  return best;  // `garbage` dies after the lock is released (declared first)
}

void RunLoopCore::fire(const std::shared_ptr<TimerState>& timer, Clock::MonotonicTime now) {
  std::shared_ptr<Task> callback;
  {
    std::lock_guard<std::mutex> lock(timer->mutex);
    // Checked again because the loop lock was released after takeDueTimer; the timer may since
    // have been invalidated or moved later.
    if (!timer->valid || timer->fireDate > now) return;
    if (timer->repeats) {
      // Re-armed before the call, from the scheduled date, so a nested run inside the callback
      // does not fire it again and lateness does not accumulate. Missed fires are skipped.
      auto next = addClamped(timer->fireDate, timer->interval);
      // With fireDate 10 s, interval 3 s and now 17 s, 13 s has already passed, missed is 7 / 3 =
      // 2, and the next date is 10 + 3 × 3 = 19 s.
      if (next <= now) {
        auto missed = (now - timer->fireDate) / timer->interval;
        next = addClamped(timer->fireDate, (missed + 1) * timer->interval);
      }
      timer->fireDate = next;
    } else {
      timer->valid = false;
    }
    // The shared callback is copied, so it survives the call even if the timer is invalidated and
    // its callback taken meanwhile.
    callback = timer->callback;
  }
  if (callback && *callback) (*callback)();
}

bool RunLoopCore::runOneTask() {
  Task task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tasks_.empty()) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  if (task) task();
  return true;  // `task` is destroyed here, outside the lock
}

bool RunLoopCore::checkExit(const std::function<bool()>* done, Clock::MonotonicTime deadline,
                            Exit* exit) {
  // The caller's condition is tried first; a pending stop is consumed so that it ends only this
  // run.
  if (done && (*done)()) {
    *exit = Exit::Done;
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopRequested_) {
      stopRequested_ = false;
      *exit = Exit::Stopped;
      return true;
    }
  }
  // max stands for no deadline, so the clock is not read in that case.
  if (deadline != Clock::MonotonicTime::max() && Clock::monotonicNow() >= deadline) {
    *exit = Exit::TimedOut;
    return true;
  }
  return false;
}

bool RunLoopCore::runOnePass(const std::function<bool()>* done, Clock::MonotonicTime deadline,
                             Exit* exit, std::size_t* count) {
  // Only what is queued now: a task that re-posts itself must not starve timers.
  std::size_t queued;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued = tasks_.size();
  }
  for (std::size_t i = 0; i < queued; ++i) {
    if (!runOneTask()) break;
    ++*count;
    if (exit && checkExit(done, deadline, exit)) return true;
  }
  // One snapshot of now serves the whole pass: a repeating timer fired here is re-armed after now
  // and is not taken again in this pass.
  auto now = Clock::monotonicNow();
  while (auto timer = takeDueTimer(now)) {
    fire(timer, now);
    ++*count;
    if (exit && checkExit(done, deadline, exit)) return true;
  }
  return false;
}

std::size_t RunLoopCore::runPending() {
  if (!isOwnedByCurrentThread()) {
    Log::write(Log::Level::Error, "RunLoop: runPending called off the loop's thread");
    return 0;
  }
  std::size_t count = 0;
  // A single pass with no exit checks; the count covers tasks run and timer fires.
  runOnePass(nullptr, Clock::MonotonicTime::max(), nullptr, &count);
  return count;
}

RunLoopCore::Exit RunLoopCore::run(const std::function<bool()>* done,
                                   Clock::MonotonicTime deadline) {
  if (!isOwnedByCurrentThread()) {
    Log::write(Log::Level::Error, "RunLoop: run called off the loop's thread");
    return Exit::WrongThread;
  }
  Exit exit;
  std::size_t count = 0;
  for (;;) {
    if (checkExit(done, deadline, &exit)) return exit;
    if (runOnePass(done, deadline, &exit, &count)) return exit;

    std::vector<std::shared_ptr<Task>> garbage;  // destroyed after the lock is released
    std::unique_lock<std::mutex> lock(mutex_);
    // Work or a stop request that arrived while the lock was free is served at once, without
    // waiting.
    if (!tasks_.empty() || stopRequested_) continue;
    // wakeups_ is sampled under the same lock the wait uses, so a wake between here and the wait
    // is not lost.
    const auto seen = wakeups_;
    const auto next = earliestTimerLocked(&garbage);
    const auto now = Clock::monotonicNow();
    // A timer that is already due sends control back to the top of the loop to fire it.
    if (next <= now) continue;
    if (now >= deadline) return Exit::TimedOut;
    auto woken = [&] { return !tasks_.empty() || stopRequested_ || wakeups_ != seen; };
    // A timer due in 5 s and a deadline in 2 s give a wait of at most 2 s, after which the next
    // round returns TimedOut.
    const auto wakeAt = std::min(next, deadline);
    // Under a ManualClock time moves only through advance(), which wakes every loop.
    if (wakeAt == Clock::MonotonicTime::max() || Clock::isManual()) {
      cv_.wait(lock, woken);
    } else {
      // wait_until measures against the steady clock, which matches real MonotonicTime values.
      cv_.wait_until(lock, wakeAt, woken);
    }
  }
}

}  // namespace qx::detail
