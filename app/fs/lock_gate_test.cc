#include "app/fs/lock_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qx::testing {
namespace {

// A session whose prompt stays up until the test answers it.
class Session {
 public:
  bool check(int /*kind*/) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++asked_;
    changed_.notify_all();
    if (!prompting_) return locked_;
    const auto round = round_;
    changed_.wait(lock, [&] { return round_ != round; });
    return locked_;
  }
  // Later checks of a locked session show a prompt that waits for answer().
  void lock(bool prompt) {
    std::lock_guard<std::mutex> lock(mutex_);
    locked_ = true;
    prompting_ = prompt;
  }
  void answer(bool unlocked) {
    std::lock_guard<std::mutex> lock(mutex_);
    locked_ = !unlocked;
    prompting_ = false;
    ++round_;
    changed_.notify_all();
  }
  bool waitForAsked(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return asked_ >= count; });
  }
  int asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool locked_ = false, prompting_ = false;
  int asked_ = 0, round_ = 0;
};

TEST(LockGateTest, FolderChangesNeverWaitForAPromptThatIsUpOrWasRefused) {
  Session session;
  LockGate gate([&](int kind) { return session.check(kind); });
  EXPECT_FALSE(gate.isLockedWithoutWaiting(2)) << "unlocked: asked and allowed";
  EXPECT_EQ(session.asked(), 1);

  // The session locks: the first folder change still asks (and waits), so the user is prompted.
  session.lock(true);
  std::atomic<int> first{-1};
  std::thread raising([&] { first = gate.isLockedWithoutWaiting(2) ? 1 : 0; });
  ASSERT_TRUE(session.waitForAsked(2));
  session.answer(false);
  raising.join();
  EXPECT_EQ(first.load(), 1);

  // Refused before, and an open waits in a new prompt: folder changes are refused without asking.
  session.lock(true);
  std::thread opener([&] { EXPECT_TRUE(gate.isLocked(2)); });
  ASSERT_TRUE(session.waitForAsked(3));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(gate.isLockedWithoutWaiting(2));
  EXPECT_EQ(session.asked(), 3);
  session.answer(false);
  opener.join();

  // Refused, nothing under way: asked again in the background, refused without waiting for it.
  session.lock(true);
  EXPECT_TRUE(gate.isLockedWithoutWaiting(2));
  ASSERT_TRUE(session.waitForAsked(4)) << "the background check raises a prompt";
  EXPECT_TRUE(gate.isLockedWithoutWaiting(2)) << "while it is up";
  session.answer(true);  // the user unlocks in that prompt

  // Unlocked: once an answer says so, folder changes go through again.
  EXPECT_FALSE(gate.isLocked(2));
  EXPECT_FALSE(gate.isLockedWithoutWaiting(2));
}

TEST(LockGateTest, WithoutACheckNothingIsLocked) {
  LockGate gate(nullptr);
  EXPECT_FALSE(gate.isLocked(2));
  EXPECT_FALSE(gate.isLockedWithoutWaiting(2));
}

}  // namespace
}  // namespace qx::testing
