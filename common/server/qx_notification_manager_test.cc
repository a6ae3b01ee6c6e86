// Alert polling without a server: interval texts, when polling (re)starts, reply handling with
// reminders, and the spaced delivery, all with a driven clock.
#include "common/server/qx_notification_manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "common/runtime/manual_clock.h"
#include "common/runtime/test_signal.h"
#include "common/runtime/thread.h"
#include "common/server/recording_notification_delegate.h"
#include "common/util/log.h"

namespace qx {
namespace {

using std::chrono::seconds;

// Every request of this process goes to a loopback port nothing listens on, so requests fail
// at once instead of reaching a real host.
void useUnreachableServer() {
  static const bool done = [] {
    const std::string path = ::testing::TempDir() + "/qx-alerts-deployment.json";
    std::ofstream(path)
        << R"({"web_host":"http://127.0.0.1:9","api_host":"http://127.0.0.1:9/api",)"
        << R"("probe_host":"127.0.0.1:9","consumer_key":"k","consumer_secret":"s"})";
    setenv("QUELVIX_DEPLOYMENT", path.c_str(), 1);
    // The stored token is read for each request: never the real user's store.
    setenv("QUELVIX_SECRET_STORE", "file", 1);
    setenv("XDG_DATA_HOME", ::testing::TempDir().c_str(), 1);
    return true;
  }();
  (void)done;
}

// Counts log lines that contain a text.
class LogCounter {
 public:
  explicit LogCounter(std::string text) : text_(std::move(text)) {
    Log::setSink([this](Log::Level, std::string_view line) {
      if (line.find(text_) != std::string_view::npos) signal_.notify();
    });
  }
  ~LogCounter() { Log::setSink({}); }
  int count() const { return signal_.count(); }
  bool waitFor(int n) { return signal_.waitFor(n); }

 private:
  std::string text_;
  TestSignal signal_;
};

nlohmann::json alert(int id, const std::string& nag = "00:01:00") {
  return {{"id", id},
          {"title", "T" + std::to_string(id)},
          {"description", "D"},
          {"nag_interval", nag},
          {"extra", {{"kept", true}}}};
}

TEST(QXNotificationManagerTest, IntervalTexts) {
  const std::vector<std::pair<std::string, long>> cases = {
      {"00:05:00", 300},
      {"01:00:00", 3600},
      {"00:00:20", 20},
      {"1:2:3", 3723},
      {"23:59:59", 86399},  // hours past 12 accepted
      {"00:00:00", 0},
      {"", 0},
      {"5", 0},
      {"00:60:00", 0},
      {"00:00:60", 0},
      {"aa:bb:cc", 0},
      {"00:05", 0},
      {"00:05:00:00", 0},
      {"-1:00:00", 0},
      {"001:00:00", 0},
      {" 0:05:00", 0},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(QXNotificationManager::timeIntervalFromString(text).count(), expected) << text;
  }
}

TEST(QXNotificationManagerTest, PollFrequencyStartsAndRestartsOnlyOnChange) {
  useUnreachableServer();
  ManualClock clock;
  QXNotificationManager manager;
  LogCounter started("Notification Manager has started");

  // Inactive: ignored even with a valid value.
  manager.setPollFrequency("00:05:00");
  EXPECT_FALSE(manager.isPollThreadRunning());

  manager.setActive(true);
  for (const char* ignored : {"00:00:00", "later", ""}) manager.setPollFrequency(ignored);
  manager.setPollFrequency(nlohmann::json(300));  // not a text
  EXPECT_FALSE(manager.isPollThreadRunning());
  EXPECT_EQ(manager.pollInterval(), seconds(0));

  manager.setPollFrequency(nlohmann::json("00:05:00"));
  EXPECT_TRUE(manager.isPollThreadRunning());
  EXPECT_EQ(manager.pollInterval(), seconds(300));
  EXPECT_EQ(started.count(), 1);
  // The immediate request fails (nothing listens); then one per 300 s.
  ASSERT_TRUE(TestSignal::eventually([&] { return manager.handledReplyCount() == 1; }));
  clock.advance(seconds(299));
  clock.advance(seconds(1));
  ASSERT_TRUE(TestSignal::eventually([&] { return manager.handledReplyCount() == 2; }));

  manager.setPollFrequency("00:05:00");  // unchanged: keeps running
  EXPECT_EQ(started.count(), 1);
  manager.setPollFrequency("00:02:00");
  EXPECT_EQ(started.count(), 2);
  EXPECT_EQ(manager.pollInterval(), seconds(120));

  // A stop keeps the interval; the same value then starts polling again.
  manager.stopPoll();
  EXPECT_FALSE(manager.isPollThreadRunning());
  EXPECT_EQ(manager.pollInterval(), seconds(120));
  manager.setPollFrequency("00:02:00");
  EXPECT_TRUE(manager.isPollThreadRunning());
  EXPECT_EQ(started.count(), 3);
  manager.stopPoll();
}

TEST(QXNotificationManagerTest, DeliveriesAreSpacedAndStopDropsTheRest) {
  ManualClock clock;
  RecordingNotificationDelegate recorder;
  QXNotificationManager manager;
  manager.setDelegate(&recorder);
  const auto start = Clock::monotonicNow();

  for (int id : {1, 2, 3}) manager.enqueueNotification(alert(id));
  ASSERT_TRUE(recorder.waitFor(1));
  clock.advance(seconds(20));
  ASSERT_TRUE(recorder.waitFor(2));
  auto shown = recorder.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].first["id"], 1);
  EXPECT_EQ(shown[1].first["id"], 2);
  EXPECT_EQ(shown[0].second, start);
  EXPECT_EQ(shown[1].second, start + seconds(20));

  // The third waits its turn; a stop drops it.
  EXPECT_EQ(manager.pendingDeliveryCount(), 1u);
  manager.stopPoll();
  EXPECT_EQ(manager.pendingDeliveryCount(), 0u);

  // An alert enqueued long after the last one goes out at once.
  clock.advance(seconds(100));
  manager.enqueueNotification(alert(4));
  ASSERT_TRUE(recorder.waitFor(3));
  shown = recorder.shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[2].first["id"], 4);
  EXPECT_EQ(shown[2].second, start + seconds(120));
  manager.setDelegate(nullptr);
}

// Replies handed to the manager on a thread of the test, which then owns the reminder timers.
class ReplyTest : public ::testing::Test {
 protected:
  void reply(const nlohmann::json& data) {
    thread_.loop().postAndWait(
        [&] { manager_.quelvixNotificationRequestDidSucceedWithData(request_, data); });
  }
  std::vector<std::string> ids() { return manager_.activeNotificationIds(); }
  // Moves the clock one second at a time; each second's reminders have fired on return (a task
  // posted after a pass has started runs only after that pass's due timers).
  void advanceSeconds(int n) {
    for (int i = 0; i < n; ++i) {
      clock_.advance(seconds(1));
      for (int pass = 0; pass < 2; ++pass) thread_.loop().postAndWait([] {});
    }
  }

  ManualClock clock_;
  RecordingNotificationDelegate recorder_;
  QXNotificationManager manager_;
  QuelvixNotificationRequest request_;
  Thread thread_{"alerts-test"};

  void SetUp() override { manager_.setDelegate(&recorder_); }
  void TearDown() override {
    thread_.loop().postAndWait([&] { manager_.stopPoll(); });
    thread_.join();
    manager_.setDelegate(nullptr);
  }
};

TEST_F(ReplyTest, NewAlertsShownOnceThenRemindedWhileTheServerKeepsThem) {
  reply(nlohmann::json::array({alert(1), alert(2, "00:00:00"), {{"title", "no id"}}}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(manager_.enqueuedNotificationCount(), 2u);
  ASSERT_TRUE(recorder_.waitFor(1));
  EXPECT_EQ(recorder_.shown()[0].first, alert(1));  // passed through untouched

  // The same reply again: nothing new to show. A changed copy replaces the stored one quietly.
  reply(nlohmann::json::array({alert(1), alert(2, "00:00:00")}));
  auto changed = alert(1);
  changed["title"] = "changed";
  reply(nlohmann::json::array({changed, alert(2, "00:00:00")}));
  EXPECT_EQ(manager_.enqueuedNotificationCount(), 2u);

  // A reply that is not a list changes nothing.
  reply(nlohmann::json::object({{"alerts", nlohmann::json::array()}}));
  EXPECT_EQ(ids().size(), 2u);

  clock_.advance(seconds(20));
  ASSERT_TRUE(recorder_.waitFor(2));
  // 60 s after the first reply alert 1 is reminded with its newest copy; alert 2 (interval
  // zero) is never repeated.
  clock_.advance(seconds(40));
  ASSERT_TRUE(recorder_.waitFor(3));
  auto shown = recorder_.shown();
  EXPECT_EQ(shown[2].first["title"], "changed");
  clock_.advance(seconds(60));
  ASSERT_TRUE(recorder_.waitFor(4));
  EXPECT_EQ(manager_.enqueuedNotificationCount(), 4u);
}

TEST_F(ReplyTest, WithdrawnAlertStopsBeingReminded) {
  reply(nlohmann::json::array({alert(1), alert(2)}));
  ASSERT_TRUE(recorder_.waitFor(1));
  clock_.advance(seconds(20));
  ASSERT_TRUE(recorder_.waitFor(2));

  reply(nlohmann::json::array({alert(2)}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"2"}));
  clock_.advance(seconds(40));  // both reminders were due now; only alert 2's remains
  ASSERT_TRUE(recorder_.waitFor(3));
  EXPECT_EQ(recorder_.shown()[2].first["id"], 2);
  clock_.advance(seconds(60));
  ASSERT_TRUE(recorder_.waitFor(4));
  EXPECT_EQ(manager_.enqueuedNotificationCount(), 4u);
  EXPECT_EQ(recorder_.shown()[3].first["id"], 2);

  // An empty list withdraws everything.
  reply(nlohmann::json::array());
  EXPECT_TRUE(ids().empty());
}

// Reminders due faster than deliveries drain (every 1 s and 5 s against one delivery per 20 s)
// keep each alert waiting once, and a withdrawn alert that waits is dropped at its turn.
TEST_F(ReplyTest, RemindersWaitOnceEachAndWithdrawnAlertsAreDropped) {
  reply(nlohmann::json::array({alert(1, "00:00:01"), alert(2, "00:00:05")}));
  ASSERT_TRUE(recorder_.waitFor(1));
  for (int turn = 1; turn <= 30; ++turn) {
    advanceSeconds(20);
    ASSERT_TRUE(recorder_.waitFor(turn + 1)) << turn;
    ASSERT_LE(manager_.pendingDeliveryCount(), 2u) << "after " << turn * 20 << " s";
  }
  auto shown = recorder_.shown();
  ASSERT_EQ(shown.size(), 31u);
  EXPECT_LE(manager_.enqueuedNotificationCount(), 33u);
  // Both alerts take turns rather than the faster one crowding out the other.
  for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i].first["id"], i % 2 == 0 ? 1 : 2) << i;

  advanceSeconds(1);  // alert 1 waits again
  reply(nlohmann::json::array({alert(2, "00:00:05")}));
  for (int turn = 1; turn <= 3; ++turn) {
    advanceSeconds(20);
    ASSERT_TRUE(recorder_.waitFor(31 + turn)) << turn;
  }
  shown = recorder_.shown();
  ASSERT_EQ(shown.size(), 34u);
  for (std::size_t i = 31; i < shown.size(); ++i) EXPECT_EQ(shown[i].first["id"], 2) << i;
}

}  // namespace
}  // namespace qx
