/*
 * Tests Thread only through its loop, from outside. One test checks the truncated system name and
 * that a real timer fires; the other stops the loop during a nested run and checks what the stop
 * drops. TestSignal replaces sleeps, so every wait ends at a real-time deadline.
 */
#include "common/runtime/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>

#include "common/runtime/test_signal.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

TEST(ThreadTest, RunsItsLoopWithRealTimersUnderItsName) {
  // The 24-byte name is cut to its first 15 bytes; the 16-byte buffer leaves room for the
  // terminating NUL.
  Thread worker("qx-thread-test-long-name");
  char name[16] = {};
  worker.loop().postAndWait([&] { pthread_getname_np(pthread_self(), name, sizeof name); });
  EXPECT_STREQ(name, "qx-thread-test-");

  TestSignal fired;
  auto timer = worker.loop().addTimer(1ms, false, [&] { fired.notify(); });
  EXPECT_TRUE(fired.waitFor(1));
}

TEST(ThreadTest, StopEndsANestedRunAndDropsTasksStillQueued) {
  auto worker = std::make_unique<Thread>("joining");
  TestSignal entered, nestedReturned, release;
  bool nestedResult = true;
  worker->loop().post([&] {
    entered.notify();
    nestedResult = RunLoop::current().runUntil([] { return false; });
    nestedReturned.notify();
    // Holding the task here means a post made after stop() lands in the queue behind a task still
    // in progress.
    release.waitFor(1);
  });
  ASSERT_TRUE(entered.waitFor(1));
  worker->stop();
  ASSERT_TRUE(nestedReturned.waitFor(1));

  auto captured = std::make_shared<int>(0);
  bool queuedRan = false;
  // post still succeeds after stop(); the closure's copy of `captured` shows through use_count
  // whether a dropped task is destroyed.
  EXPECT_TRUE(worker->loop().post([captured, &queuedRan] { queuedRan = true; }));
  release.notify();
  worker->join();
  worker->join();  // idempotent
  EXPECT_FALSE(nestedResult);
  EXPECT_FALSE(queuedRan);
  EXPECT_EQ(captured.use_count(), 1);
  EXPECT_FALSE(worker->loop().isAlive());
}

}  // namespace
}  // namespace qx
