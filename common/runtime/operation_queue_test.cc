/*
 * Exercises OperationQueue only through its public calls and the handles addOperation returns.
 * Each test adds closures, watches them through atomics and TestSignal, and blocks on
 * waitUntilAllOperationsAreFinished or on a handle before it asserts. The checks cover order and
 * overlap on a queue built with only a name, the width limit, cancelling one handle or the whole
 * queue, suspension, destruction with work still pending, and an operation that runs its own
 * thread's RunLoop. A closure that must be seen to be dropped rather than run captures a shared
 * DropSignal, which notifies when the queue releases that closure.
 */
#include "common/runtime/operation_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/runtime/run_loop.h"
#include "common/runtime/test_signal.h"
#include "common/runtime/thread.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// Signals when destroyed: shows that a dropped operation's body (and its captures) went away.
struct DropSignal {
  explicit DropSignal(TestSignal* target) : signal(target) {}
  ~DropSignal() { signal->notify(); }
  // Not owned: the TestSignal must outlive every closure that holds a DropSignal.
  TestSignal* signal;
};

// Fifty bodies make any overlap or reordering on a queue built with only a name likely to show.
TEST(OperationQueueTest, SerialQueueRunsOneAtATimeInOrder) {
  std::vector<int> order;  // touched only by operations, which never overlap
  std::atomic<int> active{0};
  std::atomic<bool> overlapped{false};
  OperationQueue queue("serial");
  for (int i = 0; i < 50; ++i) {
    queue.addOperation([&, i] {
      // active counts the bodies inside at once. Any value above 1 means two bodies overlapped,
      // and that is recorded here so the check runs on the test thread.
      if (++active > 1) overlapped = true;
      order.push_back(i);
      --active;
    });
  }
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 50u);
  // Each body captures i by value, so a sorted vector means the bodies ran in the order they were
  // added.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  // Finished operations no longer count toward operationCount.
  EXPECT_EQ(queue.operationCount(), 0u);
}

TEST(OperationQueueTest, NeverRunsMoreThanItsWidth) {
  for (int width : {1, 3, 5}) {
    SCOPED_TRACE(width);
    std::atomic<int> active{0};
    std::atomic<int> maxActive{0};
    TestSignal release;
    std::vector<OperationHandle> ops;
    OperationQueue queue("wide", width);
    // Four times the width, so some operations must wait behind the blocked ones. For example,
    // width 3 adds 12 operations: 3 run and 9 wait.
    for (int i = 0; i < 4 * width; ++i) {
      ops.push_back(queue.addOperation([&] {
        int now = ++active;
        int seen = maxActive.load();
        // Raises maxActive to now. On failure compare_exchange_weak reloads seen, and the loop
        // ends once the stored value is at least now.
        while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
        }
        // Every body blocks on the same signal, so the running set stays full until the single
        // notify() below lets them all through.
        release.waitFor(1);
        --active;
      }));
    }
    // With width bodies inside and all of them blocked, no more can start, so this is a steady
    // state to inspect.
    ASSERT_TRUE(TestSignal::eventually([&] { return active.load() == width; }));
    EXPECT_EQ(std::count_if(ops.begin(), ops.end(), [](auto& op) { return op.isExecuting(); }),
              width);
    // The count includes running and waiting operations alike: all 4 × width of them here.
    EXPECT_EQ(queue.operationCount(), ops.size());
    release.notify();
    queue.waitUntilAllOperationsAreFinished();
    // Exactly width: a lower maximum would mean the queue never filled its slots.
    EXPECT_EQ(maxActive.load(), width);
  }
}

TEST(OperationQueueTest, CancelDropsWaitingOperationsAndTellsRunningOnes) {
  TestSignal entered, dropped;
  std::atomic<bool> sawCancel{false};
  std::atomic<int> ran{0};
  OperationQueue queue("cancel");
  // This overload passes the body its own handle, which it polls for cancellation.
  auto running = queue.addOperation([&](const OperationHandle& self) {
    entered.notify();
    // The body stays inside until its handle reports cancelled, and keeps the result for the final
    // check.
    sawCancel = TestSignal::eventually([&] { return self.isCancelled(); });
  });
  // Only this closure holds the DropSignal, so dropped fires when the queue destroys the closure.
  auto one = queue.addOperation([&, d = std::make_shared<DropSignal>(&dropped)] { ++ran; });
  auto two = queue.addOperation([&] { ++ran; });
  auto three = queue.addOperation([&] { ++ran; });
  ASSERT_TRUE(entered.waitFor(1));

  // one is still waiting behind running, so cancelling it must discard its closure without calling
  // it.
  one.cancel();
  EXPECT_TRUE(dropped.waitFor(1));
  EXPECT_TRUE(one.isCancelled());
  EXPECT_TRUE(one.isFinished());
  // running, two and three remain: 3.
  EXPECT_EQ(queue.operationCount(), 3u);

  // Drops two and three and marks running as cancelled. running must notice and return on its own
  // before the wait below can end.
  queue.cancelAllOperations();
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(sawCancel);
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(two.isFinished() && three.isFinished());
  EXPECT_TRUE(running.isFinished());
}

TEST(OperationQueueTest, SuspendedQueueStartsNothingUntilResumed) {
  TestSignal entered, release;
  std::atomic<int> ran{0};
  OperationQueue queue("suspend", 2);
  auto first = queue.addOperation([&] {
    entered.notify();
    release.waitFor(1);
  });
  ASSERT_TRUE(entered.waitFor(1));
  // Suspension comes after first has started, to show it does not interrupt a running body.
  queue.setSuspended(true);
  EXPECT_TRUE(queue.isSuspended());
  std::vector<OperationHandle> later;
  // Width 2 leaves a free slot, so only suspension keeps these three from starting.
  for (int i = 0; i < 3; ++i) later.push_back(queue.addOperation([&] { ++ran; }));

  release.notify();
  first.waitUntilFinished();  // a running operation finishes while suspended
  EXPECT_EQ(queue.operationCount(), 3u);
  // None has started, even though both slots are free once first has finished.
  for (auto& op : later) EXPECT_FALSE(op.isExecuting() || op.isFinished());

  queue.setSuspended(false);
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(ran, 3);
}

TEST(OperationQueueTest, DestructionDropsWaitingWorkAndWaitsForRunningWork) {
  auto queue = std::make_unique<OperationQueue>("doomed");
  TestSignal entered, release, dropped;
  std::atomic<bool> firstFinished{false};
  queue->addOperation([&] {
    entered.notify();
    release.waitFor(1);
    firstFinished = true;
  });
  std::atomic<int> laterRan{0};
  std::vector<OperationHandle> later;
  for (int i = 0; i < 4; ++i) {
    later.push_back(
        queue->addOperation([&, d = std::make_shared<DropSignal>(&dropped)] { ++laterRan; }));
  }
  ASSERT_TRUE(entered.waitFor(1));

  // Destruction runs on another thread because it blocks until the running body returns, and that
  // body waits for release from this thread.
  std::thread destroyer([&] { queue.reset(); });
  // One DropSignal per waiting closure: all four must fire while the first body is still blocked.
  ASSERT_TRUE(dropped.waitFor(4));  // dropped before the running one finished
  EXPECT_FALSE(firstFinished);
  release.notify();
  destroyer.join();
  EXPECT_TRUE(firstFinished);
  EXPECT_EQ(laterRan, 0);
  // The handles outlive the queue and still report the dropped operations.
  for (auto& op : later) EXPECT_TRUE(op.isCancelled() && op.isFinished());
}

TEST(OperationQueueTest, OperationRunsItsThreadsLoopUntilTheAnswerArrives) {
  std::atomic<bool> answeredOnOwnThread{false};
  Thread server("server");
  OperationQueue queue("lookups", 2);
  queue.addOperation([&] {
    // This worker thread's loop, created on first use.
    RunLoop self = RunLoop::current();
    const auto me = std::this_thread::get_id();
    bool answered = false;
    // The server posts back to this worker's loop. answered is written only by a task run on this
    // thread, so the predicate below reads it without atomics.
    server.loop().post([self, &answered] { self.post([&answered] { answered = true; }); });
    // A nested run of the worker's own loop. It returns true only if the predicate held within 20
    // s.
    if (self.runUntil([&] { return answered; }, 20s)) {
      answeredOnOwnThread = std::this_thread::get_id() == me;
    }
    // Waiting for its own queue would wait for itself: refused, not deadlocked.
    queue.waitUntilAllOperationsAreFinished();
    queue.addOperation([] {});  // adding from inside is fine
  });
  // Also waits for the operation added from inside the body.
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(answeredOnOwnThread);
  EXPECT_EQ(queue.name(), "lookups");
}

}  // namespace
}  // namespace qx
