// Lock evaluation, prompts and the logoff managers, with time driven by a ManualClock.
#include "common/server/qx_access_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/platform/file_secret_store.h"
#include "common/runtime/manual_clock.h"
#include "common/runtime/notification_center.h"
#include "common/runtime/test_signal.h"
#include "common/server/credentials_manager.h"
#include "common/server/quelvix_request.h"
#include "common/server/qx_auto_logoff_manager.h"
#include "common/server/qx_manual_logoff_manager.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRightPassword = "r\xC3\xA9ght horse";
const Clock::WallTime kStart = Clock::WallTime(std::chrono::seconds(1'700'000'000));

// Counts calls under its own mutex because the manager calls it from heartbeat and worker threads.
// resetAccess moves only kOfflineLocked to kOfflineUnlocked, and the key lookups always return
// nullopt.
class FakeOfflinePolicy : public QXOfflineAccessPolicy {
 public:
  int status() override {
    std::lock_guard<std::mutex> l(m);
    ++statusCalls;
    return statusValue;
  }
  void updateCache() override {
    std::lock_guard<std::mutex> l(m);
    ++updateCalls;
  }
  void registerAccess() override {
    std::lock_guard<std::mutex> l(m);
    ++accesses;
  }
  void resetAccess() override {
    std::lock_guard<std::mutex> l(m);
    ++resets;
    if (statusValue == kOfflineLocked) statusValue = kOfflineUnlocked;
  }
  void setOfflineCacheLifetimeInSecs(long long s) override {
    std::lock_guard<std::mutex> l(m);
    lifetime = s;
  }
  long long getOfflineCacheLifetimeInSecs() override {
    std::lock_guard<std::mutex> l(m);
    return lifetime;
  }
  void setEncryptionKey(const std::optional<Bytes>&, const std::string&, QXFileKeyDatabase&) override {}
  std::optional<Bytes> getReadingEncryptionKeyForId(const std::string&, QXFileKeyDatabase&) override {
    return std::nullopt;
  }
  std::optional<Bytes> getWritingEncryptionKeyForId(const std::string&, QXFileKeyDatabase&) override {
    return std::nullopt;
  }
  bool shouldCache() override { return true; }

  void set(int s) {
    std::lock_guard<std::mutex> l(m);
    statusValue = s;
  }

  std::mutex m;
  int statusValue = kOnline;
  int statusCalls = 0, updateCalls = 0, accesses = 0, resets = 0;
  long long lifetime = kDefaultCacheLifetime;
};

// Answers prompts from a queue of passwords (nullopt = cancelled) and records everything.
class RecordingDelegate : public QXAccessManagerDelegate {
 public:
  struct Status {
    bool locked, changed;
    int mode;
  };
  // Records the prompt and notifies before any wait, so a test can see the prompt is up while
  // holdPrompt keeps it open; an empty queue answers as cancelled.
  std::optional<std::string> requestUserPasswordWithText(const std::string& text, int timeout) override {
    std::unique_lock<std::mutex> l(m);
    prompts.push_back(text);
    promptTimeouts.push_back(timeout);
    cv.notify_all();
    if (holdPrompt) cv.wait(l, [&] { return !holdPrompt; });
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  void notifyErrorWithText(const std::string& text, const std::string& title) override {
    std::lock_guard<std::mutex> l(m);
    notices.emplace_back(text, title);
  }
  void updateStatus(bool locked, bool changed, int mode) override {
    std::lock_guard<std::mutex> l(m);
    statuses.push_back({locked, changed, mode});
    cv.notify_all();
  }
  // Bounded at 20 s, so a hang fails the check instead of blocking the run; the result is the
  // predicate's value at return.
  bool waitFor(const std::function<bool()>& what) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, 20s, what);
  }
  void release() {
    std::lock_guard<std::mutex> l(m);
    holdPrompt = false;
    cv.notify_all();
  }

  std::mutex m;
  std::condition_variable cv;
  std::deque<std::optional<std::string>> answers;
  std::vector<std::string> prompts;
  std::vector<int> promptTimeouts;
  std::vector<std::pair<std::string, std::string>> notices;
  std::vector<Status> statuses;
  bool holdPrompt = false;
};

class AccessManagerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh directory and secret store; the logoff managers keep their timeout,
  // stamp and expired state in that store, so no state from an earlier test is read.
  void SetUp() override {
    char pattern[] = "/tmp/qx-access-XXXXXX";
    // mkdtemp rewrites the pattern in place and returns it, and it is copied into dir_ before the
    // buffer goes out of scope.
    dir_ = ::mkdtemp(pattern);
    CredentialsManager::setSecretStore(std::make_shared<FileSecretStore>(dir_ + "/secrets"),
                                       dir_ + "/record.lock");
    ASSERT_TRUE(CredentialsManager::setCredentialsWithEmail("user@example.com", "t", "s"));
  }
  void TearDown() override {
    // The manager is destroyed before the secret store it works through is uninstalled and its
    // files removed.
    manager_.reset();
    CredentialsManager::setSecretStore(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  QXAccessManager& make(bool heartbeat = false) {
    QXAccessManager::Options options;
    options.heartbeat = heartbeat;
    options.offlinePolicy = policy_;
    // The closure reads keyCacheExists_ on each call, so a test can change the outcome after
    // make().
    options.passwordCheck = [this](std::string_view password) {
      if (!keyCacheExists_) return QXAccessManager::PasswordCheck::NoKeyCache;
      return password == kRightPassword ? QXAccessManager::PasswordCheck::Verified
                                        : QXAccessManager::PasswordCheck::Wrong;
    };
    manager_ = std::make_unique<QXAccessManager>(options);
    manager_->setDelegate(&delegate_);
    return *manager_;
  }

  // Time moves in these tests only through clock_.advance, starting from kStart.
  ManualClock clock_{kStart};
  std::string dir_;
  std::shared_ptr<FakeOfflinePolicy> policy_ = std::make_shared<FakeOfflinePolicy>();
  RecordingDelegate delegate_;
  bool keyCacheExists_ = true;
  std::unique_ptr<QXAccessManager> manager_;
};

TEST_F(AccessManagerTest, LockedWhenAnyConditionHolds) {
  auto& access = make();
  access.setupAccessWithOfflineTimeout(86400, 300);
  access.registerAccess(QXAccessManager::kAccessAutoLogoff);
  struct Case {
    int offline;
    bool idleExpired;
    bool manual;
    bool locked;
  } cases[] = {
      {0, false, false, false}, {1, false, false, false}, {2, false, false, true},
      {3, false, false, true},  {0, true, false, true},   {0, false, true, true},
      {1, true, true, true},
  };
  for (const auto& c : cases) {
    policy_->set(c.offline);
    // These flags persist in the record, so every case sets all three and no case inherits the one
    // before.
    QXAutoLogoffManager::defaultManager().setExpired(c.idleExpired);
    QXManualLogoffManager::defaultManager().setExpired(c.manual);
    const int before = policy_->statusCalls;
    auto e = access.evaluate();
    EXPECT_EQ(e.locked, c.locked) << c.offline << c.idleExpired << c.manual;
    EXPECT_EQ(access.isLocked(), c.locked);
    // The offline state is asked on every evaluation, locked or not.
    EXPECT_EQ(policy_->statusCalls, before + 2);
  }
}

TEST_F(AccessManagerTest, ChangesAreReportedOnce) {
  auto& access = make();
  EXPECT_FALSE(access.isLocked(0));
  access.lock();
  EXPECT_TRUE(access.isLocked(1));
  EXPECT_TRUE(access.isLocked(0));
  std::lock_guard<std::mutex> l(delegate_.m);
  // Four evaluations: isLocked(0) with nothing changed, lock() changing to locked, then
  // isLocked(1) and isLocked(0) still locked, with only the second marked changed and the third
  // carrying mode 1.
  ASSERT_EQ(delegate_.statuses.size(), 4u);
  EXPECT_FALSE(delegate_.statuses[0].changed);
  EXPECT_TRUE(delegate_.statuses[1].locked);
  EXPECT_TRUE(delegate_.statuses[1].changed);
  EXPECT_FALSE(delegate_.statuses[2].changed);
  EXPECT_EQ(delegate_.statuses[2].mode, 1);
  EXPECT_FALSE(delegate_.statuses[3].changed);
}

// Timeout 300 s: 300 s of idleness is allowed, 301 s locks, a later access does not unlock and
// the prompt names the timeout readably.
TEST_F(AccessManagerTest, AutoLogoffAfterIdleTimeout) {
  auto& access = make();
  access.setupAccessWithOfflineTimeout(86400, 300);
  access.registerAccess(QXAccessManager::kAccessAutoLogoff);
  // At exactly 300 s the whole-second difference equals the timeout, which is not over it.
  clock_.advance(300s);
  EXPECT_FALSE(access.isLocked());
  clock_.advance(1s);
  EXPECT_TRUE(access.isLocked());
  // The access moves the stamp but the expired flag keeps the lock.
  access.registerAccess(QXAccessManager::kAccessAutoLogoff);
  EXPECT_TRUE(access.isLocked());

  delegate_.answers = {std::nullopt, std::string("wrong"), std::string(kRightPassword)};
  // Mode 2 prompts; the 30 is handed to the delegate as the prompt's timeout.
  EXPECT_TRUE(access.isLocked(2, 30));  // cancelled
  EXPECT_TRUE(access.isLocked(2, 30));  // wrong
  EXPECT_FALSE(access.isLocked(2, 30));
  ASSERT_EQ(delegate_.prompts.size(), 3u);
  EXPECT_EQ(delegate_.prompts[0],
            "Quelvix has been inactive for over 5 minutes. To unlock, type your Quelvix password.");
  EXPECT_EQ(delegate_.promptTimeouts[0], 30);
  ASSERT_EQ(delegate_.notices.size(), 1u);
  // Only the wrong password produces a notice; the cancelled prompt produces none.
  EXPECT_EQ(delegate_.notices[0].second, "Please try again.");
  EXPECT_EQ(delegate_.notices[0].first,
            "The password is incorrect. Please make sure you type in your Quelvix password.");
  // The unlock restarted the idle time.
  clock_.advance(300s);
  EXPECT_FALSE(access.isLocked());
}

TEST_F(AccessManagerTest, ZeroTimeoutNeverLocksForIdleness) {
  auto& access = make();
  // A timeout of 0 turns the idle check off, so even a year passes unlocked.
  access.setupAccessWithOfflineTimeout(86400, 0);
  access.registerAccess(1);
  clock_.advance(std::chrono::hours(24 * 365));
  EXPECT_FALSE(access.isLocked());
}

// The front end's record of user input counts as activity; without new input the idle time
// runs from the later of the two.
TEST_F(AccessManagerTest, IdleTimeSourceDefersLock) {
  struct Source : QXIdleTimeSource {
    std::optional<Clock::WallTime> lastUserActivity() override { return last; }
    std::optional<Clock::WallTime> last;
  };
  auto source = std::make_shared<Source>();
  QXAutoLogoffManager::defaultManager().setIdleTimeSource(source);
  auto& access = make();
  access.setupAccessWithOfflineTimeout(86400, 300);
  access.registerAccess(QXAccessManager::kAccessAutoLogoff);
  clock_.advance(200s);
  // Trace: stamp at 0 s, activity at 200 s; at 301 s the idle time is 301 − 200 = 101, at 501 s it
  // is 301 and locks.
  source->last = Clock::now();
  clock_.advance(101s);
  EXPECT_FALSE(access.isLocked());
  clock_.advance(200s);
  EXPECT_TRUE(access.isLocked());
  // The auto-logoff manager is a process-wide singleton, so the source is removed before the next
  // test.
  QXAutoLogoffManager::defaultManager().setIdleTimeSource(nullptr);
}

// The heartbeat alone locks: nothing but the clock moves.
TEST_F(AccessManagerTest, HeartbeatLocksAfterDrivenIdleTime) {
  auto& access = make(true);
  access.setupAccessWithOfflineTimeout(86400, 300);
  access.registerAccess(1);
  // Nothing calls the manager here; the lock must come from the heartbeat thread, which the test
  // waits for through the delegate.
  clock_.advance(301s);
  EXPECT_TRUE(delegate_.waitFor([&] {
    return !delegate_.statuses.empty() && delegate_.statuses.back().locked &&
           delegate_.statuses.back().changed;
  }));
  EXPECT_TRUE(access.lockStatus());
  EXPECT_GE(policy_->updateCalls, 2);  // at construction and on the tick
}

TEST_F(AccessManagerTest, ServerReachabilityTriggersEvaluation) {
  auto& access = make();
  access.lock();
  const auto seen = delegate_.statuses.size();
  NotificationCenter::defaultCenter().postNotification(QuelvixRequest::kServerUnreachableNotification);
  NotificationCenter::defaultCenter().postNotification(QuelvixRequest::kServerReachedNotification);
  // Each posted notification is followed by one evaluation reported before postNotification
  // returns.
  EXPECT_EQ(delegate_.statuses.size(), seen + 2);
}

TEST_F(AccessManagerTest, ManualLockHoldsUntilPassword) {
  auto& access = make();
  access.setupAccessWithOfflineTimeout(86400, 300);
  access.lock();
  EXPECT_TRUE(access.lockStatus());
  for (int i = 0; i < 3; ++i) {
    clock_.advance(10s);
    // Accesses and heartbeats while locked neither unlock nor clear the manual lock.
    access.registerAccess(3);
    access.heartBeat();
    EXPECT_TRUE(access.lockStatus());
  }
  // Cancelled and empty answers leave it locked without a notice.
  delegate_.answers = {std::nullopt, std::string(), std::string(kRightPassword)};
  EXPECT_TRUE(access.isLocked(2));
  EXPECT_TRUE(access.isLocked(2));
  EXPECT_TRUE(delegate_.notices.empty());
  EXPECT_FALSE(access.isLocked(2));
  EXPECT_EQ(delegate_.prompts[0], "To unlock Quelvix, type your password.");
  // A successful unlock resets the offline policy exactly once.
  EXPECT_EQ(policy_->resets, 1);
  EXPECT_FALSE(QXManualLogoffManager::defaultManager().getExpired());
}

TEST_F(AccessManagerTest, OfflinePromptsAndLimits) {
  auto& access = make();
  policy_->set(QXOfflineAccessPolicy::kOfflineLocked);
  access.lock();  // the offline text wins over the manual one
  delegate_.answers = {std::string(kRightPassword)};
  EXPECT_FALSE(access.isLocked(2));
  EXPECT_EQ(delegate_.prompts.at(0), "To access files offline, type your Quelvix password.");
  EXPECT_EQ(policy_->statusValue, QXOfflineAccessPolicy::kOfflineUnlocked);

  // Lifetime used up: no prompt, the lifetime in whole hours.
  policy_->set(QXOfflineAccessPolicy::kOfflineExpired);
  delegate_.answers = {std::string(kRightPassword)};
  // With the lifetime used up the manager does not prompt at all, so the queued answer stays
  // unused.
  EXPECT_TRUE(access.isLocked(2));
  EXPECT_EQ(delegate_.prompts.size(), 1u);
  ASSERT_EQ(delegate_.notices.size(), 1u);
  EXPECT_EQ(delegate_.notices[0].first,
            "Offline access is limited to 24 hours. Please reconnect to the Internet to allow "
            "further access.");
  EXPECT_EQ(delegate_.notices[0].second, "Offline Access Unavailable");
  Error error;
  // The one-shot path refuses too and reports the same title through the error.
  EXPECT_FALSE(access.unlockWithPassword(kRightPassword, &error));
  EXPECT_EQ(error.userInfo["title"], "Offline Access Unavailable");
}

TEST_F(AccessManagerTest, PasswordCheckWithoutKeyCacheOrDelegate) {
  auto& access = make();
  access.lock();
  // Changed after make(): the check now reports that no key cache exists, which gives a notice
  // instead of an unlock.
  keyCacheExists_ = false;
  delegate_.answers = {std::string(kRightPassword)};
  EXPECT_TRUE(access.isLocked(2));
  ASSERT_EQ(delegate_.notices.size(), 1u);
  EXPECT_EQ(delegate_.notices[0].first, "Please sign out and then sign back into Quelvix.");
  EXPECT_EQ(delegate_.notices[0].second, "Could not verify password.");

  keyCacheExists_ = true;
  access.setDelegate(nullptr);
  // With no delegate there is no prompt to answer, so the lock stays.
  EXPECT_TRUE(access.isLocked(2));  // nobody to ask: stays locked
}

TEST_F(AccessManagerTest, UnlockWithPasswordForOneShotCommands) {
  auto& access = make();
  access.lock();
  Error error;
  EXPECT_FALSE(access.unlockWithPassword("not it", &error));
  EXPECT_EQ(error.description(),
            "The password is incorrect. Please make sure you type in your Quelvix password.");
  // The entered password must not appear anywhere in the error's user info.
  EXPECT_EQ(error.userInfo.dump().find("not it"), std::string::npos);
  EXPECT_TRUE(access.lockStatus());
  EXPECT_TRUE(access.unlockWithPassword(kRightPassword, &error));
  EXPECT_FALSE(access.lockStatus());
}

TEST_F(AccessManagerTest, RegisterAccessFlags) {
  auto& access = make();
  struct Case {
    int flags;
    bool stamps;
    int offlineAccesses;
  } cases[] = {{1, true, 0}, {2, false, 1}, {4, false, 1}, {3, true, 1}, {6, false, 1}};
  for (const auto& c : cases) {
    // The stamp is cleared and the clock moved 2 s per case, so the one-write-per-second limit
    // never hides a stamp.
    CredentialsManager::setDateValue(std::nullopt, QXAutoLogoffManager::kTimestampSetting);
    const int before = policy_->accesses;
    clock_.advance(2s);
    access.registerAccess(c.flags);
    EXPECT_EQ(CredentialsManager::getDateForKey(QXAutoLogoffManager::kTimestampSetting).has_value(),
              c.stamps)
        << c.flags;
    EXPECT_EQ(policy_->accesses - before, c.offlineAccesses) << c.flags;
  }
}

// A prompt shown for another thread must not keep the main thread waiting: the prompt itself
// needs the main thread.
TEST_F(AccessManagerTest, MainThreadDoesNotWaitBehindPrompt) {
  auto& access = make();
  access.lock();
  // The worker's prompt will stay open until release().
  delegate_.holdPrompt = true;
  delegate_.answers = {std::string(kRightPassword)};
  bool workerLocked = true;
  std::thread worker([&] { workerLocked = access.isLocked(2, 30); });
  ASSERT_TRUE(delegate_.waitFor([&] { return !delegate_.prompts.empty(); }));
  // An evaluation with mode 0 returns while another thread's prompt is open and reports the lock
  // still in force.
  EXPECT_TRUE(access.isLocked(0));  // on the main thread, answered while the prompt is up
  delegate_.release();
  worker.join();
  EXPECT_FALSE(workerLocked);
  EXPECT_FALSE(access.isLocked(0));
}

// While one thread's prompt waits for the user, reachability reports, access registrations and
// evaluations on other threads go on; a second prompter waits for that prompt no longer than its
// own time-out.
TEST_F(AccessManagerTest, PromptHoldsNoLockWhileWaiting) {
  auto& access = make();
  access.lock();
  delegate_.holdPrompt = true;
  delegate_.answers = {std::string(kRightPassword)};
  bool prompterLocked = true;
  std::thread prompter([&] { prompterLocked = access.isLocked(2, 30); });
  ASSERT_TRUE(delegate_.waitFor([&] { return !delegate_.prompts.empty(); }));

  // The other thread signals after its evaluations and again after its own prompt attempt gives
  // up, so the main thread can wait for both.
  TestSignal done;
  bool secondLocked = false;
  std::thread other([&] {
    NotificationCenter::defaultCenter().postNotification(QuelvixRequest::kServerReachedNotification);
    access.registerAccess(QXAccessManager::kAccessAutoLogoff);
    access.isLocked(0);
    done.notify();
    secondLocked = access.isLocked(2, 1);  // gives up after its own second
    done.notify();
  });
  // If any call on the other thread waited behind the open prompt, this wait fails before
  // release() frees the prompter.
  const bool othersDone = done.waitFor(2);
  delegate_.release();
  prompter.join();
  other.join();
  EXPECT_TRUE(othersDone) << "blocked behind the prompt";
  EXPECT_TRUE(secondLocked);
  EXPECT_FALSE(prompterLocked);
  // The second prompter gave up without showing a prompt of its own.
  EXPECT_EQ(delegate_.prompts.size(), 1u);
  EXPECT_FALSE(access.isLocked(0));
}

TEST(AutoLogoffManagerTest, ReadableIntervals) {
  struct Case {
    long long seconds;
    const char* text;
  } cases[] = {{1, "1 second"},    {45, "45 seconds"}, {60, "1 minute"},  {90, "1 minutes"},
               {300, "5 minutes"}, {3599, "59 minutes"}, {3600, "1 hour"}, {5400, "1 hours"},
               {86400, "24 hours"}};
  for (const auto& c : cases) {
    EXPECT_EQ(QXAutoLogoffManager::timeIntervalInReadableFormat(c.seconds), c.text) << c.seconds;
  }
}

}  // namespace
}  // namespace qx
