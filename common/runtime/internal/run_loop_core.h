#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/runtime/clock.h"

namespace qx::detail {

struct TimerState;

// The state behind RunLoop handles. Lock order: the core's lock, then a timer's lock. Callbacks
// and tasks are never run or destroyed with a lock held, since they may post back here.
class RunLoopCore {
 public:
  using Task = std::function<void()>;
  enum class Exit { Done, Stopped, TimedOut, WrongThread };

  static std::shared_ptr<RunLoopCore> create(bool alive = true);
  // A clock step: every live loop re-reads the time.
  static void wakeAll();

  bool post(Task task);
  bool addTimer(const std::shared_ptr<TimerState>& timer);
  // Something a waiting loop must look at again (timer change, clock step).
  void wake();
  void stop();

  Exit run(const std::function<bool()>* done, Clock::MonotonicTime deadline);
  std::size_t runPending();

  void setWakeUpHandler(std::function<void()> handler);
  std::optional<Clock::MonotonicTime> nextTimerDate();

  void bind(std::thread::id owner);
  bool isBound();
  bool isOwnedByCurrentThread();
  bool isAlive();
  // The owning thread ends: drops tasks and timers; later posts fail.
  void die();
  // Moves queued tasks to `other` (a main loop replaced before it ever ran).
  void moveTasksTo(RunLoopCore& other);

 private:
  using Handler = std::shared_ptr<const std::function<void()>>;

  // Runs the tasks queued on entry, then the timers due on entry. With `exit`, stops as soon as
  // checkExit says so and returns true. Counts what ran into `count`.
  bool runOnePass(const std::function<bool()>* done, Clock::MonotonicTime deadline, Exit* exit,
                  std::size_t* count);
  bool checkExit(const std::function<bool()>* done, Clock::MonotonicTime deadline, Exit* exit);
  bool runOneTask();
  std::shared_ptr<TimerState> takeDueTimer(Clock::MonotonicTime now);
  void fire(const std::shared_ptr<TimerState>& timer, Clock::MonotonicTime now);
  // Earliest valid fire date (max() when none). With `garbage` (loop thread only), invalid
  // timers are dropped and their callbacks handed over for destruction. Lock held.
  Clock::MonotonicTime earliestTimerLocked(std::vector<std::shared_ptr<Task>>* garbage);
  void notify(const Handler& handler);

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  std::vector<std::shared_ptr<TimerState>> timers_;
  std::uint64_t nextSequence_ = 0;
  std::uint64_t wakeups_ = 0;
  bool alive_ = true;
  bool bound_ = false;
  bool stopRequested_ = false;
  std::thread::id owner_;
  Handler wakeUpHandler_;
};

}  // namespace qx::detail
