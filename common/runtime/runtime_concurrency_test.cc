// Concurrent paths of the runtime, meant to run under the thread sanitizer as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/runtime/manual_clock.h"
#include "common/runtime/notification_center.h"
#include "common/runtime/operation_queue.h"
#include "common/runtime/run_loop.h"
#include "common/runtime/test_signal.h"
#include "common/runtime/thread.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// Raises maximum to value unless it already holds at least that. compare_exchange_weak reloads
// seen on failure, so each retry compares against the latest value.
void raiseTo(std::atomic<int>& maximum, int value) {
  int seen = maximum.load();
  while (value > seen && !maximum.compare_exchange_weak(seen, value)) {
  }
}

TEST(RunLoopConcurrencyTest, ManyPostersEachKeepTheirOrder) {
  Thread consumer("consumer");
  constexpr int kPosters = 6, kEach = 500;
  std::vector<std::vector<int>> seen(kPosters);  // touched only on the consumer's thread
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      // Each poster's tasks carry its own increasing i. Per-poster FIFO keeps every seen[p]
      // sorted, even though the posters interleave.
      for (int i = 0; i < kEach; ++i) consumer.loop().post([&seen, p, i] { seen[p].push_back(i); });
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(consumer.loop().postAndWait([] {}));  // FIFO: everything posted before has run
  for (int p = 0; p < kPosters; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kEach));
    EXPECT_TRUE(std::is_sorted(seen[p].begin(), seen[p].end()));
  }
}

TEST(RunLoopConcurrencyTest, PostAndWaitFromManyThreadsSeesEachResult) {
  Thread owner("owner");
  int counter = 0;  // only the owner's thread writes it
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        int mine = 0;
        // mine is written on the owner's thread and read after postAndWait returns; 0 would mean
        // the call returned before its task ran.
        if (!owner.loop().postAndWait([&] { mine = ++counter; }) || mine == 0) ++wrong;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong, 0);
  // 8 callers × 200 calls = 1600 increments, all made on the owner's thread.
  owner.loop().postAndWait([&] { EXPECT_EQ(counter, 1600); });
}

TEST(RunLoopConcurrencyTest, InvalidateFromAnotherThreadStopsFurtherFires) {
  Thread worker("ticker");
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> started{0};
    // A 1 ms repeating timer on the worker.
    auto timer = worker.loop().addTimer(1ms, true, [&] { ++started; });
    std::atomic<bool> done{false};
    // Keeps the timer due at every pass, so any fire after invalidation would show.
    std::thread hammer([&, timer]() mutable {
      while (!done) {
        // fireAfter(0ms) from another thread keeps re-arming the timer to now while the worker
        // fires it.
        timer.fireAfter(0ms);
        (void)timer.fireDate();
      }
    });
    ASSERT_TRUE(TestSignal::eventually([&] { return started >= 3; }));
    timer.invalidate();
    const int atInvalidate = started;  // a fire already under way may still count once
    // Two round trips through the worker's queue let any fire already due run before the count is
    // checked.
    ASSERT_TRUE(worker.loop().postAndWait([] {}));
    ASSERT_TRUE(worker.loop().postAndWait([] {}));
    EXPECT_LE(started, atInvalidate + 1);
    EXPECT_FALSE(timer.isValid());
    done = true;
    hammer.join();
  }
}

TEST(RunLoopConcurrencyTest, ThreadsComingAndGoingNeverStrandAPoster) {
  std::mutex mutex;
  // Guarded by mutex. Posters copy it under the lock, so only their copies are used outside it.
  RunLoop target;
  std::atomic<bool> done{false};
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < 3; ++p) {
    posters.emplace_back([&] {
      while (!done) {
        RunLoop loop;
        {
          std::lock_guard<std::mutex> lock(mutex);
          loop = target;
        }
        // The target may be a loop whose thread has already ended; each call must still return.
        loop.post([&] { ++ran; });
        loop.postAndWait([&] { ++ran; });  // true or false, but it returns
        loop.addTimer(0ms, false, [&] { ++ran; }).invalidate();
      }
    });
  }
  constexpr int kThreads = 100;
  for (int i = 0; i < kThreads; ++i) {
    // Each Thread is destroyed at the end of its iteration while posters may still hold its loop.
    auto thread = std::make_unique<Thread>("churn");
    const int before = ran;
    {
      std::lock_guard<std::mutex> lock(mutex);
      target = thread->loop();
    }
    // Posters reached this loop; it now ends under them.
    ASSERT_TRUE(TestSignal::eventually([&] { return ran > before; }));
  }
  done = true;
  for (auto& t : posters) t.join();
  // At least one increment per thread, since every iteration waited for ran to rise.
  EXPECT_GE(ran, kThreads);
}

TEST(RunLoopConcurrencyTest, ClockStepsWakeEveryLoopWhileLoopsComeAndGo) {
  ManualClock clock;
  constexpr int kThreads = 4;
  TestSignal fired;
  std::vector<std::unique_ptr<std::atomic<int>>> ticks, once;
  std::vector<TimerHandle> timers;
  std::vector<std::unique_ptr<Thread>> threads;  // ends first: its timers use what is above
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::make_unique<Thread>("clocked"));
    ticks.push_back(std::make_unique<std::atomic<int>>(0));
    once.push_back(std::make_unique<std::atomic<int>>(0));
    auto* tick = ticks.back().get();
    auto* one = once.back().get();
    // A 10 s repeating timer per thread, each notifying the shared signal.
    timers.push_back(threads.back()->loop().addTimer(10s, true, [tick, &fired] {
      ++*tick;
      fired.notify();
    }));
    // A 15 s one-shot: due after the second step and fired once.
    timers.push_back(threads.back()->loop().addTimer(15s, false, [one] { ++*one; }));
  }
  std::atomic<bool> done{false};
  // Short-lived threads keep creating and ending loops while the clock steps.
  std::thread churn([&] {
    while (!done) Thread("short").loop().postAndWait([] {});
  });
  for (int step = 1; step <= 3; ++step) {
    // Each step must reach every thread's loop: step × kThreads fires in total, e.g. 8 after the
    // second step.
    clock.advance(10s);
    ASSERT_TRUE(fired.waitFor(step * kThreads));
  }
  done = true;
  churn.join();
  for (int t = 0; t < kThreads; ++t) {
    // A round trip, so any fire still in progress on that thread is done before its counters are
    // read.
    threads[t]->loop().postAndWait([] {});
    // Three 10 s steps give three repeats; the one-shot at 15 s fires once.
    EXPECT_EQ(*ticks[t], 3);
    EXPECT_EQ(*once[t], 1);
  }
}

TEST(OperationQueueConcurrencyTest, ProducersCancellersAndSuspensionKeepTheBooksStraight) {
  constexpr int kWidth = 4, kProducers = 4, kEach = 250;
  std::atomic<int> active{0}, maxActive{0}, ran{0};
  OperationQueue queue("stress", kWidth);
  std::mutex mutex;
  // Each handle is paired with a flag its body sets, so the final pass can tell a run operation
  // from a dropped one.
  std::vector<std::pair<OperationHandle, std::shared_ptr<std::atomic<bool>>>> ops;
  std::atomic<bool> producing{true};

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto didRun = std::make_shared<std::atomic<bool>>(false);
        auto op = queue.addOperation([&, didRun] {
          raiseTo(maxActive, ++active);
          std::this_thread::yield();
          *didRun = true;
          ++ran;
          --active;
        });
        std::lock_guard<std::mutex> lock(mutex);
        ops.emplace_back(op, didRun);
      }
    });
  }
  std::thread canceller([&] {
    // Cancels every third recorded operation while producing. When next is past the end, op stays
    // a default handle and cancel() is called on it anyway.
    for (size_t next = 0; producing; next += 3) {
      OperationHandle op;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (next < ops.size()) op = ops[next].first;
      }
      op.cancel();
      (void)queue.operationCount();
    }
    // Producers have all finished by now, so this sweep reaches every operation still waiting.
    queue.cancelAllOperations();
  });
  std::thread toggler([&] {
    for (int i = 0; producing; ++i) {
      // Alternates suspension, and width between 2 and 4, while operations are queued and running.
      queue.setSuspended(i % 2 == 0);
      queue.setMaxConcurrentOperationCount(i % 3 == 0 ? 2 : kWidth);
    }
    // Leaves the queue resumed and at full width before the final wait.
    queue.setSuspended(false);
    queue.setMaxConcurrentOperationCount(kWidth);
  });
  for (auto& t : producers) t.join();
  producing = false;
  canceller.join();
  toggler.join();
  queue.waitUntilAllOperationsAreFinished();

  // Width changes never let more than kWidth bodies run at once.
  EXPECT_LE(maxActive, kWidth);
  EXPECT_EQ(queue.operationCount(), 0u);
  ASSERT_EQ(ops.size(), static_cast<size_t>(kProducers * kEach));
  int didRun = 0;
  // Every operation ends finished; any whose body did not run must report cancelled.
  for (const auto& [op, flag] : ops) {
    EXPECT_TRUE(op.isFinished());
    if (*flag) {
      ++didRun;
    } else {
      EXPECT_TRUE(op.isCancelled());
    }
  }
  // didRun counts flags and ran counts body runs; equal values mean no body ran without being
  // recorded.
  EXPECT_EQ(didRun, ran);
}

TEST(NotificationCenterConcurrencyTest, RemoveWaitsForACallRunningOnAnotherThread) {
  NotificationCenter center;
  TestSignal entered, release;
  std::atomic<int> calls{0};
  std::atomic<bool> callbackDone{false};
  // Only the first call blocks; later calls return at once.
  ObserverToken token = center.addObserver("N", [&](const Notification&) {
    if (++calls == 1) {
      entered.notify();
      release.waitFor(1);
      callbackDone = true;
    }
  });
  // The poster thread stays inside the first callback until release.
  std::thread poster([&] { center.postNotification("N"); });
  ASSERT_TRUE(entered.waitFor(1));

  std::atomic<bool> removeReturned{false}, doneWhenRemoved{false};
  std::thread remover([&] {
    // Expected to block until the running callback returns.
    token.remove();
    doneWhenRemoved = callbackDone.load();
    removeReturned = true;
  });
  // Once the remover has begun, new posts skip the observer; it must still be waiting.
  ASSERT_TRUE(TestSignal::eventually([&] {
    const int before = calls;
    center.postNotification("N");
    return calls == before;
  }));
  // Still blocked, because the first call has not returned.
  EXPECT_FALSE(removeReturned);
  release.notify();
  remover.join();
  poster.join();
  // remove returned only after the callback had finished.
  EXPECT_TRUE(doneWhenRemoved);
}

TEST(NotificationCenterConcurrencyTest, ObserversComeAndGoWhilePostersRun) {
  NotificationCenter center;
  std::atomic<bool> done{false};
  std::atomic<int> delivered{0}, corrupt{0};
  auto steady = center.addObserver("Tick", [&](const Notification&) { ++delivered; });
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([&, p] {
      // Every post carries a userInfo holding p and i.
      for (int i = 0; !done; ++i) center.postNotification("Tick", nullptr, {{"p", p}, {"i", i}});
    });
  }
  std::vector<std::thread> churners;
  for (int c = 0; c < 2; ++c) {
    churners.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        // Freed right after removal: a call still running elsewhere would touch freed memory.
        auto payload = std::make_unique<int>(7);
        auto token =
            center.addObserver("Tick", [&corrupt, p = payload.get()](const Notification& n) {
              // Flags a payload that is not 7 or a notification without its p key.
              if (*p != 7 || !n.userInfo.contains("p")) ++corrupt;
            });
        // Every other iteration also posts from here with p = -1, so userInfo still has p.
        if (i % 2) center.postNotification("Tick", nullptr, {{"p", -1}});
        token.remove();
        payload.reset();
      }
    });
  }
  for (auto& t : churners) t.join();
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(corrupt, 0);
  // The steady observer received at least one notification.
  EXPECT_GT(delivered, 0);
}

}  // namespace
}  // namespace qx
