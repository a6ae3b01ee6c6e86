/*
 * Tests RunLoop and TimerHandle mostly on the test thread's own loop, driven by runPending() so
 * each step is deterministic, and on worker Thread loops for cross-thread cases. Tests that depend
 * on time construct a ManualClock. Advancing it moves Clock::monotonicNow(), which the loop's
 * timers and deadlines read. The fixture clears the wake-up handler and drains what is left before
 * the next test uses the same loop. The last test checks which loop main() returns and how
 * setMain() moves it.
 */
#include "common/runtime/run_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/manual_clock.h"
#include "common/runtime/test_signal.h"
#include "common/runtime/thread.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// Tests run the test thread's own loop with runPending(), so nothing runs behind their back.
class RunLoopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Cleared first, so a handler that captured a test's locals is not called while draining.
    loop_.setWakeUpHandler(nullptr);
    loop_.runPending();
  }
  // Every fixture test on this thread shares this loop, because current() returns the thread's
  // single loop.
  RunLoop loop_ = RunLoop::current();
};

TEST_F(RunLoopTest, PostedTasksRunInOrderOnlyWhenTheLoopRuns) {
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) loop_.post([&order, i] { order.push_back(i); });
  // post only queues the task; nothing runs until the loop is run on its own thread.
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(loop_.runPending(), 5u);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(RunLoopTest, TimersFireInFireDateOrderAndFollowAMovedDate) {
  ManualClock clock;
  std::vector<std::string> fired;
  auto a = loop_.addTimer(10s, false, [&] { fired.push_back("a"); });
  auto b = loop_.addTimer(20s, false, [&] { fired.push_back("b"); });
  auto c = loop_.addTimer(10s, false, [&] { fired.push_back("c"); });  // ties with a: added later
  auto d = loop_.addTimer(30s, false, [&] { fired.push_back("d"); });
  // d moves from +30 s to +5 s and becomes the earliest timer.
  d.setFireDate(Clock::monotonicNow() + 5s);
  // fireAfter counts from now, so b moves from +20 s to +40 s.
  b.fireAfter(40s);
  // The earliest valid timer is d, at +5 s.
  EXPECT_EQ(loop_.nextTimerDate(), d.fireDate());

  // At +30 s, d (5), a (10) and c (10) are due; b (40) is not.
  clock.advance(30s);
  loop_.runPending();
  EXPECT_EQ(fired, (std::vector<std::string>{"d", "a", "c"}));
  // A one-shot timer is invalid once it has fired.
  EXPECT_FALSE(a.isValid());
  EXPECT_TRUE(b.isValid());

  clock.advance(10s);
  loop_.runPending();
  EXPECT_EQ(fired, (std::vector<std::string>{"d", "a", "c", "b"}));
  // No valid timer is left, so the optional is empty.
  EXPECT_FALSE(loop_.nextTimerDate());
}

TEST_F(RunLoopTest, RepeatingTimerFiresOncePerIntervalWithoutDriftOrBurst) {
  ManualClock clock;
  const auto start = Clock::monotonicNow();
  int fired = 0;
  auto timer = loop_.addTimer(10s, true, [&] { ++fired; });
  // One interval per step: each runPending fires exactly once.
  for (int i = 1; i <= 3; ++i) {
    clock.advance(10s);
    loop_.runPending();
    EXPECT_EQ(fired, i);
  }
  // Nothing is due again until the next interval.
  loop_.runPending();
  EXPECT_EQ(fired, 3);

  // 3.5 intervals late: one fire, the missed ones skipped, the schedule keeps its phase.
  clock.advance(35s);
  // The clock is at start + 65 s. The timer due at +40 s fires once and is re-armed on its 10 s
  // grid to +70 s, not to +50 s.
  loop_.runPending();
  EXPECT_EQ(fired, 4);
  EXPECT_EQ(timer.fireDate(), start + 70s);

  // Once invalidated, no clock step fires it.
  timer.invalidate();
  clock.advance(100s);
  loop_.runPending();
  EXPECT_EQ(fired, 4);
}

TEST_F(RunLoopTest, InvalidationStopsATimerAndReleasesItsCallback) {
  ManualClock clock;
  auto captured = std::make_shared<int>(0);
  auto oneShot = loop_.addTimer(1s, false, [captured] { ++*captured; });
  int repeats = 0;
  TimerHandle selfStopping;
  // The callback reaches the handle through the reference capture, so the assignment completes
  // before any fire.
  selfStopping = loop_.addTimer(1s, true, [&] {
    // Invalidating from inside its own callback stops the timer after its second fire.
    if (++repeats == 2) selfStopping.invalidate();
  });

  oneShot.invalidate();
  oneShot.setFireDate(Clock::monotonicNow());  // no effect once invalid
  for (int i = 0; i < 5; ++i) {
    clock.advance(1s);
    loop_.runPending();
  }
  EXPECT_EQ(*captured, 0);
  // Only the test holds captured again: invalidation released the one-shot's callback.
  EXPECT_EQ(captured.use_count(), 1);
  EXPECT_FALSE(oneShot.isValid());
  // An invalid timer reports max() as its fire date.
  EXPECT_EQ(oneShot.fireDate(), Clock::MonotonicTime::max());
  EXPECT_EQ(repeats, 2);
  // A default-constructed handle refers to no timer.
  EXPECT_FALSE(TimerHandle().isValid());
}

TEST_F(RunLoopTest, AdvancingAManualClockFiresTimersOnTheirOwnThread) {
  ManualClock clock;
  TestSignal fired;
  std::thread::id firedOn;
  Thread worker("timer-worker");
  std::thread::id workerId;
  // Records the worker's id on the worker's own thread; postAndWait returns only after the task
  // has run.
  worker.loop().postAndWait([&] { workerId = std::this_thread::get_id(); });

  // The timer belongs to the worker's loop, so it must fire on the worker's thread.
  auto timer = worker.loop().addTimer(301s, false, [&] {
    firedOn = std::this_thread::get_id();
    fired.notify();
  });
  // One second short of 301 s.
  clock.advance(300s);
  // A round trip through the worker's queue, giving it a chance to run anything due before the
  // count is checked.
  ASSERT_TRUE(worker.loop().postAndWait([] {}));
  EXPECT_EQ(fired.count(), 0);

  // The last second makes the timer due; the worker fires it with no further post from the test.
  clock.advance(1s);
  ASSERT_TRUE(fired.waitFor(1));
  EXPECT_EQ(firedOn, workerId);
}

TEST_F(RunLoopTest, PostAndWaitRunsOnTheLoopThreadOrInline) {
  Thread worker("post-and-wait");
  std::thread::id ranOn;
  int value = 0;
  EXPECT_TRUE(worker.loop().postAndWait([&] {
    ranOn = std::this_thread::get_id();
    value = 42;
  }));
  EXPECT_EQ(value, 42);
  EXPECT_NE(ranOn, std::this_thread::get_id());

  // On its own thread it runs at once instead of waiting for itself.
  bool ranInline = false;
  // loop_ is this thread's own loop, so the task runs inline.
  EXPECT_TRUE(loop_.postAndWait([&] { ranInline = true; }));
  EXPECT_TRUE(ranInline);
  bool nested = false;
  // Inside a worker task, current() is the worker's loop, so the inner postAndWait runs inline
  // instead of waiting for itself.
  worker.loop().postAndWait([&] { RunLoop::current().postAndWait([&] { nested = true; }); });
  EXPECT_TRUE(nested);
}

TEST_F(RunLoopTest, ALoopWhoseThreadEndedDropsWorkWithoutCrashing) {
  auto captured = std::make_shared<int>(0);
  RunLoop ended;
  TimerHandle timer;
  {
    // The thread ends at the close of this block, taking its loop with it.
    Thread worker("short-lived");
    ended = worker.loop();
    timer = ended.addTimer(1h, false, [captured] {});
  }
  EXPECT_FALSE(ended.isAlive());
  EXPECT_FALSE(timer.isValid());
  // The timer's callback was destroyed when the thread ended, releasing its copy of captured.
  EXPECT_EQ(captured.use_count(), 1);

  bool ran = false;
  EXPECT_FALSE(ended.post([&] { ran = true; }));
  EXPECT_FALSE(ended.postAndWait([&] { ran = true; }));
  EXPECT_FALSE(ended.addTimer(1s, false, [&] { ran = true; }).isValid());
  // These calls on a dead timer must neither crash nor run anything.
  timer.fireAfter(1s);
  timer.invalidate();
  // A default RunLoop refers to no loop.
  EXPECT_FALSE(RunLoop().post([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST_F(RunLoopTest, PostAndWaitReturnsFalseWhenTheThreadEndsBeforeTheTaskRan) {
  auto worker = std::make_unique<Thread>("ending");
  RunLoop loop = worker->loop();
  TestSignal entered, release, queued;
  // Blocks the worker, so the next post stays queued behind it.
  loop.post([&] {
    entered.notify();
    release.waitFor(1);
  });
  ASSERT_TRUE(entered.waitFor(1));
  // The handler fires on the waiter's post, showing the task was queued before the thread ended.
  loop.setWakeUpHandler([&] { queued.notify(); });

  std::atomic<bool> ran{false};
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = loop.postAndWait([&] { ran = true; }); });
  ASSERT_TRUE(queued.waitFor(1));  // behind the blocked task
  // stop first, then release: the blocked task returns and the loop exits with the waiter's task
  // still queued.
  worker->stop();
  release.notify();
  worker.reset();
  waiter.join();
  // The dropped task's Signal is destroyed with ran still false, so postAndWait returns false.
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(ran);
}

TEST_F(RunLoopTest, RunUntilEndsOnItsPredicateOnStopAndOnItsDeadline) {
  bool answered = false;
  // answered is written only by the posted task, which runs on this thread inside runUntil.
  std::thread replier([loop = loop_, &answered] { loop.post([&answered] { answered = true; }); });
  EXPECT_TRUE(loop_.runUntil([&] { return answered; }, 20s));
  replier.join();

  // A stop made while the loop is not running ends the next run before it does any work.
  std::thread([loop = loop_] { loop.stop(); }).join();
  bool ranAfterStop = false;
  loop_.post([&] { ranAfterStop = true; });
  // The pending stop ends this run at once: it returns false and the posted task is still queued.
  EXPECT_FALSE(loop_.runUntil([] { return false; }, 20s));
  EXPECT_FALSE(ranAfterStop);
  // Drains the task left behind.
  loop_.runPending();

  // The deadline is in Clock time: a task steps a manual clock past it.
  ManualClock clock;
  loop_.post([&] { clock.advance(10s); });
  // The task moves the clock to the deadline; runUntil returns false because the predicate never
  // held.
  EXPECT_FALSE(loop_.runUntil([] { return false; }, Clock::monotonicNow() + 10s));
}

TEST_F(RunLoopTest, NestedRunsServeTimersAndStopOnlyTheInnermost) {
  ManualClock clock;
  int ticks = 0;
  bool innerFired = false;
  bool innerResult = false;
  auto repeating = loop_.addTimer(1s, true, [&] {
    // On the first tick, a nested run inside the timer callback; it returns once the other timer
    // fires.
    if (++ticks == 1) innerResult = loop_.runUntil([&] { return innerFired; });
  });
  auto other = loop_.addTimer(1s, false, [&] { innerFired = true; });
  clock.advance(1s);
  loop_.runPending();
  EXPECT_TRUE(innerResult);
  EXPECT_EQ(ticks, 1);  // re-armed before its call, so its own nested run did not fire it again
  repeating.invalidate();

  bool afterInner = false;
  loop_.post([&] {
    // A pending stop for the inner runUntil, which returns at once.
    loop_.stop();
    loop_.runUntil([] { return false; });
    afterInner = true;
    // This stop ends the outer run().
    loop_.stop();
  });
  loop_.run();
  EXPECT_TRUE(afterInner);
}

TEST_F(RunLoopTest, WakeUpHandlerLetsAForeignLoopDriveThisOne) {
  TestSignal woken;
  loop_.setWakeUpHandler([&] { woken.notify(); });
  // A post from another thread calls the handler.
  std::thread([loop = loop_] { loop.post([] {}); }).join();
  ASSERT_TRUE(woken.waitFor(1));
  EXPECT_EQ(loop_.runPending(), 1u);

  ManualClock clock;
  auto timer = loop_.addTimer(5s, false, [] {});
  EXPECT_EQ(loop_.nextTimerDate(), timer.fireDate());
  const int before = woken.count();
  // Stepping the clock past a timer's date also calls the handler.
  clock.advance(5s);
  EXPECT_GT(woken.count(), before);
  EXPECT_EQ(loop_.runPending(), 1u);
  loop_.setWakeUpHandler(nullptr);
}

TEST(RunLoopMainTest, MainIsTheInitialThreadsLoopUntilAnotherThreadTakesOver) {
  // Expects the test to run on the process's initial thread, whose loop is main until setMain
  // moves it.
  EXPECT_EQ(RunLoop::main(), RunLoop::current());
  EXPECT_TRUE(RunLoop::isMainThread());

  Thread worker("not-main");
  bool workerIsMain = true;
  worker.loop().postAndWait([&] { workerIsMain = RunLoop::isMainThread(); });
  EXPECT_FALSE(workerIsMain);

  bool ran = false;
  // From the worker, main() is the test thread's loop; the reply runs only when the test thread
  // runs its loop below.
  worker.loop().post([&] { RunLoop::main().post([&] { ran = RunLoop::isMainThread(); }); });
  EXPECT_TRUE(RunLoop::current().runUntil([&] { return ran; }, 20s));

  // setMain runs on the worker, so the worker's loop becomes main.
  worker.loop().postAndWait([] { RunLoop::setMain(); });
  EXPECT_EQ(RunLoop::main(), worker.loop());
  EXPECT_FALSE(RunLoop::isMainThread());
  // The test thread takes the main loop back.
  RunLoop::setMain();
  EXPECT_EQ(RunLoop::main(), RunLoop::current());
  EXPECT_TRUE(RunLoop::isMainThread());
}

}  // namespace
}  // namespace qx
