// Alert polling and the offline audit trail against a quelvix-server of their own, with time
// driven by a ManualClock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "common/platform/file_secret_store.h"
#include "common/runtime/manual_clock.h"
#include "common/runtime/test_signal.h"
#include "common/runtime/thread.h"
#include "common/server/credentials_manager.h"
#include "common/server/quelvix_authenticator.h"
#include "common/server/qx_notification_manager.h"
#include "common/server/qx_offline_audit_trail_reporter.h"
#include "common/server/qx_offline_audit_trail_reporter_request.h"
#include "common/util/base64.h"
#include "common/util/preferences.h"
#include "common/server/recording_notification_delegate.h"
#include "tests/support/quelvix_server_fixture.h"

namespace qx::test {
namespace {

using std::chrono::seconds;

const std::string kEmail = "alerts@example.com";
const std::string kPassword = "correct horse battery staple 1";

class TokenWaiter : public QuelvixAuthenticatorDelegate {
 public:
  void quelvixAuthenticatorDidSucceedWithToken(QuelvixAuthenticator&,
                                               const QuelvixToken& token) override {
    token_ = token;
    done_ = true;
  }
  void quelvixAuthenticatorDidFailWithError(QuelvixAuthenticator&,
                                            const std::optional<Error>&) override {
    done_ = true;
  }
  std::optional<QuelvixToken> token_;
  bool done_ = false;
};

// A machine (its own HOME) signed in as kEmail to a server of its own, made once per process and
// kept until the process ends. The process reads its deployment once and keeps its key-use log and
// alert poller for good, so a machine made again (by another suite or a repeated run) would be a
// server and folders those no longer look at: sign-in and every request after it would go to the
// first server, long gone.
class Machine {
 public:
  static Machine& instance() {
    static Machine machine;
    return machine;
  }
  ~Machine() {
    CredentialsManager::setPreferences(nullptr);
    CredentialsManager::setSecretStore(nullptr);
    prefs_.reset();
    server_.reset();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  bool signedIn() const { return signedIn_; }
  QuelvixServer* server() { return server_.get(); }
  const std::string& home() const { return home_; }

 private:
  Machine() {
    std::string pattern = ::testing::TempDir() + "/qx-alerts-XXXXXX";
    if (!mkdtemp(pattern.data())) return;
    root_ = pattern;
    server_ = std::make_unique<QuelvixServer>(root_ + "/server");
    home_ = root_ + "/home";
    std::filesystem::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_ + "/.cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ + "/.local/share").c_str(), 1);
    setenv("QUELVIX_SECRET_STORE", "file", 1);
    const std::string deployment = root_ + "/deploy.json";
    if (!server_->start() || !server_->writeDeployment(deployment)) return;
    setenv("QUELVIX_DEPLOYMENT", deployment.c_str(), 1);
    if (!server_->admin({"user-add", kEmail}, kPassword + "\n")) return;

    CredentialsManager::setSecretStore(std::make_shared<FileSecretStore>(home_ + "/secrets"),
                                       home_ + "/record.lock");
    prefs_ = std::make_unique<Preferences>(home_ + "/prefs.plist");
    CredentialsManager::setPreferences(prefs_.get());

    TokenWaiter waiter;
    Thread thread("signin");
    thread.loop().postAndWait([&] {
      QuelvixAuthenticator authenticator(QuelvixConsumer::builtInConsumer(), "", "", kEmail,
                                         kPassword, "test machine");
      authenticator.setDelegate(&waiter);
      authenticator.authenticate();
      RunLoop::current().runUntil([&] { return waiter.done_; }, seconds(30));
    });
    signedIn_ = waiter.token_ && CredentialsManager::setCredentialsWithEmail(
                                     kEmail, waiter.token_->token(), waiter.token_->secret());
  }

  std::string root_;
  std::string home_;
  std::unique_ptr<QuelvixServer> server_;
  std::unique_ptr<Preferences> prefs_;
  bool signedIn_ = false;
};

class SignedInMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(machine_.signedIn());
    ASSERT_TRUE(server_->running() || server_->restart());
  }

  Machine& machine_ = Machine::instance();
  QuelvixServer* server_ = machine_.server();
  const std::string& home_ = machine_.home();
};

std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

TEST_F(SignedInMachine, AlertsArriveSpacedAndWithdrawnOnesStopReminding) {
  const auto addAlert = [&](const std::string& title) {
    const nlohmann::json alert = {{"title", title},
                                  {"description", "Please read " + title},
                                  {"nag_interval", "00:03:00"},
                                  {"actions", {{{"type", "browser"}, {"uri", "/help"}}}}};
    auto added = server_->admin({"alert-add", kEmail, alert.dump()});
    EXPECT_TRUE(added);
    return trim(added.value_or(""));
  };
  const std::string first = addAlert("first");
  const std::string second = addAlert("second");

  ManualClock clock;
  // Each run of this test in the process a day of steady time after the one before: deliveries
  // are spaced from the last one the poller made, whenever that was. The wall clock stays where
  // the server's signature check expects it.
  static int runs = 0;
  const auto wall = Clock::now();
  clock.advance(std::chrono::hours(24) * ++runs);
  clock.setWallTime(wall);
  const auto start = Clock::monotonicNow();
  RecordingNotificationDelegate recorder;
  QXNotificationManager& manager = QXNotificationManager::defaultManager();
  // The poller lives as long as the process: count from where this test starts.
  const auto handled = manager.handledReplyCount();
  const auto enqueued = manager.enqueuedNotificationCount();
  manager.setDelegate(&recorder);
  manager.setActive(true);
  manager.setPollFrequency("00:01:00");

  // Both are new: the first at once, the second 20 s later.
  ASSERT_TRUE(recorder.waitFor(1));
  clock.advance(seconds(20));
  ASSERT_TRUE(recorder.waitFor(2));
  auto shown = recorder.shown();
  EXPECT_EQ(shown[0].first["title"], "first");
  EXPECT_EQ(shown[0].first["actions"][0]["uri"], "/help");
  EXPECT_EQ(shown[1].first["title"], "second");
  EXPECT_EQ(shown[0].second, start);
  EXPECT_EQ(shown[1].second, start + seconds(20));

  // The next poll brings the same list: nothing to show.
  clock.advance(seconds(40));
  ASSERT_TRUE(TestSignal::eventually([&] { return manager.handledReplyCount() == handled + 2; }));
  EXPECT_EQ(manager.enqueuedNotificationCount(), enqueued + 2u);

  // The second is withdrawn; the poll after that forgets it.
  ASSERT_TRUE(server_->admin({"alert-remove", kEmail, second}));
  clock.advance(seconds(60));
  ASSERT_TRUE(TestSignal::eventually([&] { return manager.handledReplyCount() == handled + 3; }));
  EXPECT_EQ(manager.activeNotificationIds(), std::vector<std::string>{first});

  // At 180 s both reminders would be due: only the first is shown again.
  clock.advance(seconds(60));
  ASSERT_TRUE(recorder.waitFor(3));
  ASSERT_TRUE(TestSignal::eventually([&] { return manager.handledReplyCount() == handled + 4; }));
  EXPECT_EQ(manager.enqueuedNotificationCount(), enqueued + 3u);
  shown = recorder.shown();
  EXPECT_EQ(shown[2].first["title"], "first");
  EXPECT_EQ(shown[2].second, start + seconds(180));

  manager.stopPoll();
  manager.setDelegate(nullptr);
  EXPECT_TRUE(server_->admin({"alert-remove", kEmail, first}));
}

// A fingerprint no earlier test of this process used: the server and its audit records are
// the process's.
std::string freshFingerprint() {
  static std::atomic<std::uint32_t> counter{0};
  Bytes bytes(48, 0);
  const std::uint32_t n = ++counter;
  const auto now = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  for (int i = 0; i < 8; ++i) bytes[4 + i] = static_cast<std::uint8_t>(now >> (8 * i));
  return Base64::encodeUrl(bytes);
}

TEST_F(SignedInMachine, OfflineUsesReachTheServerWithTheirOwnTimes) {
  const std::string known = freshFingerprint();
  const std::string unknown = freshFingerprint();
  ASSERT_TRUE(server_->admin({"legacy-key", known, R"({"type":"AES","key":"a2V5"})", "--owner", kEmail}));
  QXOfflineAuditTrailReporter* reporter = QXOfflineAuditTrailReporter::defaultReporter();
  EXPECT_EQ(reporter->logPath(), home_ + "/.cache/com.quelvix.Quelvix/.alog");

  // Three uses while offline: the same file twice, a day apart, and a file the server does not
  // know (the server refuses its key, so it stays queued).
  const auto now = std::chrono::floor<seconds>(std::chrono::system_clock::now());
  const auto t1 = now - std::chrono::hours(72);
  const auto t2 = now - std::chrono::hours(48);
  const auto use = [](const std::string& fp, const std::string& path, Clock::WallTime t) {
    return QXOfflineAuditTrailReporterRequest::serializeKeyRequest(
        fp, {{"header", "1"}, {"md", "bWV0YQ"}, {"path", path}, {"operation", "READ"}}, t);
  };
  ASSERT_TRUE(reporter->logOfflineEvent(use(known, "/Quelvix/plan.txt", t1), 0));
  ASSERT_TRUE(reporter->logOfflineEvent(use(known, "/Quelvix/plan.txt", t2), 0));
  ASSERT_TRUE(reporter->logOfflineEvent(use(unknown, "/Quelvix/gone.txt", t2), 0));

  // Still offline: every replay fails at transport level and stays queued.
  server_->stop();
  EXPECT_TRUE(reporter->reportNow());
  ASSERT_TRUE(reporter->waitUntilIdle(seconds(60)));
  EXPECT_EQ(reporter->entryCount(), 3u);

  // Back online: the known file's uses are recorded with the times of the uses.
  ASSERT_TRUE(server_->restart());
  EXPECT_TRUE(reporter->reportNow());
  ASSERT_TRUE(reporter->waitUntilIdle(seconds(60)));
  EXPECT_EQ(reporter->entryCount(), 1u);  // the refused one

  const auto audit = [&] {
    std::multiset<std::pair<std::string, long long>> granted;
    for (const auto& entry : server_->audit(kEmail)) {
      EXPECT_EQ(entry["operation"], "READ");
      if (entry["fingerprint"] == known) {
        EXPECT_EQ(entry["path"], "/Quelvix/plan.txt");
        granted.insert({entry.value("result", ""), entry["time"].get<long long>()});
      }
    }
    return granted;
  };
  const auto seconds1 = std::chrono::system_clock::to_time_t(t1);
  const auto seconds2 = std::chrono::system_clock::to_time_t(t2);
  const std::multiset<std::pair<std::string, long long>> expected = {{"granted", seconds1},
                                                                     {"granted", seconds2}};
  EXPECT_EQ(audit(), expected);

  // Once reported, a use is never sent again.
  ASSERT_TRUE(server_->admin({"legacy-key", unknown, R"({"type":"AES","key":"a2V5"})", "--owner", kEmail}));
  EXPECT_TRUE(reporter->reportNow());
  ASSERT_TRUE(reporter->waitUntilIdle(seconds(60)));
  EXPECT_EQ(reporter->entryCount(), 0u);
  EXPECT_EQ(audit(), expected);
}

}  // namespace
}  // namespace qx::test
