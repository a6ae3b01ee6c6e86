#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "common/runtime/clock.h"
#include "common/runtime/timer_handle.h"

namespace qx {

namespace detail {
class RunLoopCore;
}

// The event loop of one thread: posted tasks (FIFO) and timers, run on that thread only while
// the thread runs its loop. A RunLoop value is a cheap handle; copies refer to the same loop and
// every member except the run*/stop family is safe from any thread.
//
// Lifetime: a thread's loop lives as long as the thread. When the thread ends, tasks still
// queued and timers are dropped (their callbacks are destroyed, never run); from then on post()
// returns false and drops the task, postAndWait() returns false without waiting, and timers are
// invalid. Handles stay safe to use forever.
//
// Main loop: the loop of the process's initial thread (the one that runs main()), unless a
// thread calls setMain(), which makes its own loop the main loop from then on. main() may be
// used from any thread before the initial thread touched its loop; what is posted waits there
// until the initial thread runs its loop. Call setMain() at start-up, before other threads use
// main().
//
// Time: timers and deadlines use Clock::monotonicNow(), so a ManualClock drives them.
//
// Running: run*() may only be called on the loop's own thread (otherwise they log and return at
// once). They nest: a task may run the loop again, e.g. a worker that starts a request and runs
// its loop until the answer arrives:
//
//   bool answered = false;
//   request.start([&](Reply r) { reply = r; answered = true; });  // callback posted here
//   if (!RunLoop::current().runUntil([&] { return answered; }, std::chrono::seconds(60))) ...
class RunLoop {
 public:
  using Task = std::function<void()>;

  // The calling thread's loop, created on first use.
  static RunLoop current();
  static RunLoop main();
  // Makes the calling thread's loop the main loop.
  static void setMain();
  // True on the thread whose loop is the main loop.
  static bool isMainThread();

  // A handle to no loop: post() drops, run*() return at once.
  RunLoop() = default;

  // Queues `task` to run on the loop's thread after the tasks posted before it. Returns false,
  // and destroys the task at once, when the loop's thread has ended.
  bool post(Task task) const;
  // Runs `task` on the loop's thread and returns when it has finished. On the loop's own thread
  // it runs inline (never deadlocks on itself). Returns false, without running the task, when
  // the loop's thread has ended or ends before the task ran. Must not be used to wait on a
  // thread that is itself waiting for the caller.
  bool postAndWait(Task task) const;

  // Calls `callback` on the loop's thread `interval` from now and, if `repeats`, every
  // `interval` after that. A repeating timer is re-armed from its scheduled time, not from when
  // it ran, so it does not drift; fires missed while the thread was busy (or the clock jumped)
  // are skipped, not replayed. Repeating intervals shorter than 1 ms are raised to 1 ms.
  TimerHandle addTimer(Clock::Duration interval, bool repeats, Task callback) const;

  // Runs until stop().
  void run() const;
  void runUntilStopped() const { run(); }
  // Runs until `done` returns true (checked before waiting and after every task or timer; state
  // that another thread changes must reach this thread through post()), stop(), or `deadline`
  // passes. Returns true only when `done` returned true.
  bool runUntil(const std::function<bool()>& done,
                Clock::MonotonicTime deadline = Clock::MonotonicTime::max()) const;
  bool runUntil(const std::function<bool()>& done, Clock::Duration timeout) const;
  // Runs until `duration` has passed or stop().
  void runFor(Clock::Duration duration) const;
  // Runs the tasks queued now and the timers due now, without waiting. Returns how many ran.
  std::size_t runPending() const;

  // Makes the innermost active run*() of this loop return. Safe from any thread. When the loop
  // is not running, the request is kept and ends the next run*() call at once.
  void stop() const;

  // For a foreign event loop that drives this one (the GUI's): called from any thread whenever
  // the loop gains work (a post, a timer change, a clock step, stop). It must not run the loop
  // itself, only arrange for runPending() to be called on the loop's thread soon. A post already
  // under way may still call a handler that is being replaced or cleared.
  void setWakeUpHandler(std::function<void()> handler) const;
  // The earliest fire date of a valid timer, for a foreign loop's own timer.
  std::optional<Clock::MonotonicTime> nextTimerDate() const;

  // True while the loop's thread exists.
  bool isAlive() const;
  // True on the loop's own thread.
  bool isCurrent() const;

  friend bool operator==(const RunLoop& a, const RunLoop& b) { return a.core_ == b.core_; }

 private:
  explicit RunLoop(std::shared_ptr<detail::RunLoopCore> core);
  std::shared_ptr<detail::RunLoopCore> core_;
};

}  // namespace qx
