/*
 * Tests AppDelegate with the AccountManager through recording fakes: each port, step and UI call
 * appends a name to one Recorder, and the tests check the order and counts of those names. Work
 * hops between the account's queue and the main run loop, so the fixture pumps the main loop and
 * waits for the queue until the expected name shows up. Fixture flags (signed in, mounted, locked,
 * mount success, kept copies, held unmount) steer what the fakes answer. A ManualClock drives the
 * timers and rate limits without real waiting.
 */
#include "app/shell/app_delegate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include "app/shell/notification_center_manager.h"
#include "common/runtime/manual_clock.h"
#include "common/runtime/notification_center.h"
#include "common/runtime/run_loop.h"
#include "common/server/qx_device_blocking.h"
#include "common/server/quelvix_user_data_request.h"
#include "common/util/preferences.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// Every port and step appends its name; the test reads the order.
class Recorder {
 public:
  // Called from the account's queue, the mount completions and the main loop, hence the lock.
  void add(const std::string& name) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      names_.push_back(name);
    }
    RunLoop::main().post([] {});  // wakes a main loop waiting for this name
  }
  std::vector<std::string> names() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }
  // Counts on a copy, so a caller never holds the lock while names keep arriving.
  int count(const std::string& name) const {
    auto all = names();
    return static_cast<int>(std::count(all.begin(), all.end(), name));
  }
  bool has(const std::string& name) const { return count(name) > 0; }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

// Answers alerts from the answers map by title, with button 1 when a title is not listed, and
// records every title in showAlert's order.
class RecordingUi : public ShellUi {
 public:
  explicit RecordingUi(Recorder& r) : r_(r) {}
  void showAlert(const Alert& alert, AlertDone done) override {
    r_.add("alert:" + alert.title);
    alerts.push_back(alert.title);
    auto it = answers.find(alert.title);
    const int button = it != answers.end() ? it->second : 1;
    // The answer is posted, not given inline, as a real dialog would; its callback runs only when
    // the main loop is pumped.
    if (done) RunLoop::main().post([done, button] { done(button); });
  }
  void notify(const std::string& title, const std::string&, const nlohmann::json& info) override {
    r_.add("notify:" + title);
    notifications.push_back(info);
  }
  bool openFile(const std::string& path) override {
    r_.add("open:" + path);
    return true;
  }
  void revealFile(const std::string& path) override { r_.add("reveal:" + path); }
  void openSignInWindow() override { r_.add("signInWindow"); }
  void closeAllWindows() override { r_.add("closeAllWindows"); }
  void refreshStatus() override {}
  void terminate(int status) override {
    r_.add("terminate:" + std::to_string(status));
    terminated = status;
  }

  std::map<std::string, int> answers;
  std::vector<std::string> alerts;
  std::vector<nlohmann::json> notifications;
  std::optional<int> terminated;

 private:
  Recorder& r_;
};

class AppDelegateTest : public ::testing::Test {
 protected:
  // FirstRun is preset so start-up skips the first-run actions; each test gets a folder named
  // after it, emptied first.
  void SetUp() override {
    RunLoop::setMain();
    folder_ = std::filesystem::path(::testing::TempDir()) /
              ("app_delegate_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    preferences_ = std::make_unique<Preferences>((folder_ / "prefs.plist").string());
    preferences_->setBool("FirstRun", true);
  }
  // The delegate goes first: its destructor waits for the account's queue, which may still use the
  // preferences inside the folder.
  void TearDown() override {
    app_.reset();
    std::filesystem::remove_all(folder_);
  }

  AppDelegate& make() {
    AppDelegate::Ports p;
    p.isLoggedIn = [this] { return signedIn_.load(); };
    p.email = [] { return std::optional<std::string>("ann@example.com"); };
    p.clearAllCredentials = [this] {
      r_.add("clearAllCredentials");
      return true;
    };
    p.registerLoginItem = [this] { r_.add("registerLoginItem"); };
    p.isMounted = [this] { return mounted_.load(); };
    // With holdUnmount_ the completion is kept, which lets a test act while an unmount is still
    // under way.
    p.startUnmount = [this](std::function<void()> completion) {
      r_.add("unmount");
      if (holdUnmount_) {
        heldUnmount_ = std::move(completion);
        return;
      }
      mounted_ = false;
      completion();
    };
    // An empty completion is the hurry request from a refused shutdown, recorded under its own
    // name.
    p.startShutdownUnmount = [this](std::function<void()> completion) {
      r_.add(completion ? "shutdownUnmount" : "shutdownUnmount:hurry");
      mounted_ = false;
      if (completion) completion();
    };
    // A path counts as in the secure folder only when it starts with that prefix.
    p.isContainerInSecureFolder = [](const std::string& path) { return path.rfind("/db/Secure/", 0) == 0; };
    // Drops the eight-character container suffix: "/db/Secure/a.docx" plus the suffix becomes
    // "/db/Secure/a.docx".
    p.viewPathOfContainer = [](const std::string& path) { return path.substr(0, path.size() - 8); };
    p.decrypt = [this](const std::vector<std::string>& paths, std::uint32_t type) {
      for (const auto& path : paths) r_.add("decrypt" + std::to_string(type) + ":" + path);
    };
    p.isLocked = [this](int) { return locked_.load(); };
    p.serverOrigins = [] { return std::vector<std::string>{"https://web.example.com", "https://api.example.com:8443"}; };
    p.openWithDesktopLogin = [this](const std::string& path) { r_.add("desktopLogin:" + path); };
    p.postDeviceRequest = [this](const std::string& uri) { r_.add("post:" + uri); };
    p.revealLocalFileCache = [this] { r_.add("revealCache"); };

    AccountManager::Steps s;
    // Builds a step that only records its name.
    auto step = [this](const char* name) { return [this, name] { r_.add(name); }; };
    s.loadKeyCache = [this](const std::string&) {
      r_.add("loadKeyCache");
      return true;
    };
    s.isDropboxConnected = [this] { return dropboxConnected_; };
    s.startUserSettingsUpdates = [this](bool now) { r_.add(now ? "startUserSettings(now)" : "startUserSettings"); };
    s.stopUserSettingsUpdates = step("stopUserSettings");
    s.createLocalFileCache = [this] {
      r_.add("createLocalFileCache");
      return true;
    };
    s.setUpMonitor = [this] {
      r_.add("setUpMonitor");
      return true;
    };
    s.startMonitor = step("startMonitor");
    s.startAuditReporting = step("startAuditReporting");
    s.stopAuditReporting = step("stopAuditReporting");
    s.dropboxState = [this] { return dropboxState_; };
    s.startHeartbeat = step("startHeartbeat");
    s.stopHeartbeat = step("stopHeartbeat");
    // The mount result also sets the mounted flag the isMounted port reports.
    s.startMount = [this] {
      r_.add("startMount");
      mounted_ = mountSucceeds_;
      return mountSucceeds_;
    };
    s.cancelAllDecrypts = step("cancelAllDecrypts");
    s.forgetDropboxPath = step("forgetDropboxPath");
    s.stopAlertPolling = step("stopAlertPolling");
    s.flushAndReleaseMonitor = [this] {
      r_.add("flushMonitor");
      return keptCopies_;
    };
    // Clearing the credentials signs the fake out, so later server events find nobody signed in.
    s.clearAccessCredentials = [this] {
      r_.add("clearAccessCredentials");
      signedIn_ = false;
    };
    s.deleteKeyCache = step("deleteKeyCache");
    s.closeKeyCache = step("closeKeyCache");
    app_ = std::make_unique<AppDelegate>(ui_, std::move(p), std::move(s), *preferences_);
    return *app_;
  }

  // Pumps the main loop until `name` was recorded `times` times and the account queue is idle.
  bool waitFor(const std::string& name, int times = 1) {
    // Waits up to ten seconds for the count, then drains the queue and what it posted; the return
    // value is whether the name appeared in time.
    bool seen = RunLoop::main().runUntil([&] { return r_.count(name) >= times; }, 10s);
    if (app_) app_->accountManager().waitUntilIdle();
    RunLoop::main().runPending();
    return seen;
  }
  void settle() {
    // Several rounds because work posted by the queue can queue more work, and the reverse.
    for (int i = 0; i < 3; ++i) {
      if (app_) app_->accountManager().waitUntilIdle();
      RunLoop::main().runPending();
    }
  }
  // Checks a subsequence: each expected name must occur after the previous match, with any names
  // in between.
  static bool inOrder(const std::vector<std::string>& all, const std::vector<std::string>& expected) {
    auto it = all.begin();
    for (const auto& name : expected) {
      it = std::find(it, all.end(), name);
      if (it == all.end()) return false;
      ++it;
    }
    return true;
  }

  Recorder r_;
  RecordingUi ui_{r_};
  std::filesystem::path folder_;
  std::unique_ptr<Preferences> preferences_;
  std::unique_ptr<AppDelegate> app_;
  std::atomic<bool> signedIn_{true};
  std::atomic<bool> mounted_{false};
  bool holdUnmount_ = false;  // the unmount keeps its completion in heldUnmount_ (main loop only)
  std::function<void()> heldUnmount_;
  std::atomic<bool> locked_{false};
  bool dropboxConnected_ = true;
  bool mountSucceeds_ = true;
  AccountManager::DropboxState dropboxState_ = AccountManager::DropboxState::Ready;
  std::size_t keptCopies_ = 0;
};

// The set-up order the start-up must keep; startMonitor is missing because it runs from the main
// loop.
const std::vector<std::string> kSetUp = {"loadKeyCache",        "createLocalFileCache", "setUpMonitor",
                                         "startAuditReporting", "startHeartbeat",       "startMount",
                                         "startUserSettings(now)"};
// Windows are closed through the main loop, so "closeAllWindows" has no fixed place among these.
const std::vector<std::string> kCleanUp = {"cancelAllDecrypts", "forgetDropboxPath",
                                           "stopAlertPolling", "stopHeartbeat",    "flushMonitor",
                                           "stopAuditReporting", "stopUserSettings"};

// The second half builds a fresh delegate signed out and expects no set-up step at all.
TEST_F(AppDelegateTest, StartUpSetsTheAccountUpInOrderOrOpensTheSignInWindow) {
  make().applicationDidFinishLaunching();
  ASSERT_TRUE(waitFor("startMonitor"));
  EXPECT_TRUE(inOrder(r_.names(), kSetUp));
  EXPECT_FALSE(r_.has("signInWindow"));
  EXPECT_FALSE(app_->accountManager().isBusy());
  app_.reset();
  r_.clear();

  signedIn_ = false;
  make().applicationDidFinishLaunching();
  settle();
  EXPECT_TRUE(r_.has("signInWindow"));
  EXPECT_FALSE(r_.has("loadKeyCache"));
}

// Only a missing FirstRun triggers the one-time actions; the second launch with the same
// preferences must not clear credentials again.
TEST_F(AppDelegateTest, FirstRunClearsOldCredentialsOnceAndMarksTheMigrationsDone) {
  preferences_->remove("FirstRun");
  make().applicationDidFinishLaunching();
  settle();
  EXPECT_EQ(r_.count("clearAllCredentials"), 1);
  EXPECT_EQ(r_.count("registerLoginItem"), 1);
  for (const char* key : {"FirstRun", "use_black_and_white_menu_bar_icons", "UpgradedFileKeyCacheV2",
                          "UpgradedFileKeyCacheV3", "UpgradedSyncBackListToSql"}) {
    EXPECT_TRUE(preferences_->getBool(key).value_or(false)) << key;
  }
  app_.reset();
  make().applicationDidFinishLaunching();
  settle();
  EXPECT_EQ(r_.count("clearAllCredentials"), 1);
}

// With no connected client the set-up asks the owner to wait for the first user-settings reply,
// and the mount is deferred.
TEST_F(AppDelegateTest, WithoutAConnectedClientTheMountWaitsForTheFirstUserSettingsReply) {
  dropboxConnected_ = false;
  make().applicationDidFinishLaunching();
  ASSERT_TRUE(waitFor("startUserSettings(now)"));
  EXPECT_FALSE(r_.has("startMount"));
  NotificationCenter::defaultCenter().postNotification(QuelvixUserDataRequest::kUserCallEvent, nullptr,
                                                       {{"didCloudAccountChange", false}});
  // Set before the main loop runs the posted user call, so the restarted set-up finds the client
  // connected.
  dropboxConnected_ = true;
  ASSERT_TRUE(waitFor("startMount"));
  // The deferred mount goes through a full restart: unmount, clean-up, set-up.
  EXPECT_TRUE(inOrder(r_.names(), {"unmount", "closeKeyCache", "loadKeyCache", "startMount"}));
}

TEST_F(AppDelegateTest, EveryWayOutUnmountsFirstAndCleansUpAsItShould) {
  // unmount defaults to the regular unmount; the shutdown row replaces it with the quick one and
  // forbids the regular one.
  struct Row {
    const char* name;
    std::function<void(AppDelegate&)> leave;
    std::size_t kept;
    std::vector<std::string> after;  // after the clean-up steps, in order
    std::vector<std::string> never;
    const char* unmount = "unmount";
  };
  const std::vector<Row> rows = {
      {"quit", [](AppDelegate& a) { a.quit(); }, 0, {"closeKeyCache", "terminate:0"}, {"clearAccessCredentials"}},
      {"system shutdown", [](AppDelegate& a) { a.systemShutdown(); }, 0, {"closeKeyCache", "terminate:0"},
       {"clearAccessCredentials", "unmount"}, "shutdownUnmount"},
      {"system quit", [](AppDelegate& a) { a.systemQuit(); }, 0, {"closeKeyCache", "terminate:0"},
       {"clearAccessCredentials"}},
      {"sign-out", [](AppDelegate& a) { a.signOut(); }, 0, {"clearAccessCredentials", "deleteKeyCache", "signInWindow"},
       {"closeKeyCache", "terminate:0", "alert:Please Backup Any Unsaved Work"}},
      {"sign-out with unsaved copies", [](AppDelegate& a) { a.signOut(); }, 2,
       {"clearAccessCredentials", "deleteKeyCache", "alert:Please Backup Any Unsaved Work", "revealCache"},
       {"terminate:0"}},
      {"restart", [](AppDelegate& a) { a.restartMount(); }, 0, {"closeKeyCache", "loadKeyCache", "startMount"},
       {"clearAccessCredentials", "terminate:0"}},
      {"retry", [](AppDelegate& a) { a.retryMount(); }, 0, {"closeKeyCache", "loadKeyCache", "startMount"},
       {"clearAccessCredentials", "terminate:0"}},
  };
  // Each row gets a fresh delegate signed in and mounted, and the log is cleared before the way
  // out, so only its steps are checked.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    keptCopies_ = row.kept;
    signedIn_ = true;
    // Button 1 is "Recover", which makes the row with kept copies reveal the cache.
    ui_.answers["Please Backup Any Unsaved Work"] = 1;
    make().applicationDidFinishLaunching();
    ASSERT_TRUE(waitFor("startMount"));
    r_.clear();
    row.leave(*app_);
    // The last expected name is the end of the way out.
    ASSERT_TRUE(waitFor(row.after.back()));
    std::vector<std::string> expected = {row.unmount};
    expected.insert(expected.end(), kCleanUp.begin(), kCleanUp.end());
    expected.insert(expected.end(), row.after.begin(), row.after.end());
    EXPECT_TRUE(inOrder(r_.names(), expected)) << ::testing::PrintToString(r_.names());
    for (const auto& name : row.never) EXPECT_FALSE(r_.has(name)) << name;
    EXPECT_EQ(r_.count(row.unmount), 1);
    // The test requires the windows to be closed on every way out.
    EXPECT_TRUE(r_.has("closeAllWindows"));
    app_.reset();
    r_.clear();
  }
}

// A shutdown during a slow quit hurries the unmount under way; the quit still ends it, once.
TEST_F(AppDelegateTest, AShutdownHurriesAQuitUnderWay) {
  make().applicationDidFinishLaunching();
  ASSERT_TRUE(waitFor("startMount"));
  // Keeps the quit's unmount open so the shutdown arrives while the quit is still under way.
  holdUnmount_ = true;
  app_->quit();
  ASSERT_TRUE(waitFor("unmount"));
  // leave() refuses the shutdown and only hurries the unmount, so no second clean-up or terminate
  // is started.
  app_->systemShutdown();
  EXPECT_TRUE(r_.has("shutdownUnmount:hurry"));
  EXPECT_FALSE(r_.has("shutdownUnmount"));
  ASSERT_TRUE(heldUnmount_);
  // Releasing the held completion lets the quit finish, and the count checks below show it ran
  // once.
  heldUnmount_();
  ASSERT_TRUE(waitFor("terminate:0"));
  settle();
  EXPECT_EQ(r_.count("terminate:0"), 1);
  EXPECT_EQ(r_.count("unmount"), 1);
}

TEST_F(AppDelegateTest, ServerSignOutsDuringASlowUnmountSignOutOnceAndAlertOnce) {
  make().applicationDidFinishLaunching();
  ASSERT_TRUE(waitFor("startMount"));
  r_.clear();
  // Six events from the test thread: the first takes signingOut_, all others return early.
  for (int i = 0; i < 3; ++i) {
    NotificationCenter::defaultCenter().postNotification(QXDeviceBlocking::kDeviceBlockedEvent);
    NotificationCenter::defaultCenter().postNotification(QuelvixUserDataRequest::kPwdChangeEvent);
  }
  ASSERT_TRUE(waitFor("deleteKeyCache"));
  settle();
  EXPECT_EQ(r_.count("unmount"), 1);
  EXPECT_EQ(r_.count("clearAccessCredentials"), 1);
  EXPECT_EQ(ui_.alerts.size(), 1u);
  // The first event posted was the device block, so its alert is the only one.
  EXPECT_EQ(ui_.alerts[0], "Device Blocked");

  // Signed out already: further events do nothing.
  NotificationCenter::defaultCenter().postNotification(QuelvixUserDataRequest::kPwdChangeEvent);
  settle();
  EXPECT_EQ(ui_.alerts.size(), 1u);
}

TEST_F(AppDelegateTest, ACloudAccountChangeRestartsAfterTenSecondsUnlessTheSignInCausedIt) {
  ManualClock clock;
  make().applicationDidFinishLaunching();
  ASSERT_TRUE(waitFor("startMount"));
  // Marks the next user-settings reply as caused by the sign-in, so its change flag is ignored and
  // no timer starts.
  app_->setSignInUserCall();
  NotificationCenter::defaultCenter().postNotification(QuelvixUserDataRequest::kUserCallEvent, nullptr,
                                                       {{"didCloudAccountChange", true}});
  settle();
  clock.advance(11s);
  settle();
  EXPECT_TRUE(ui_.alerts.empty());

  NotificationCenter::defaultCenter().postNotification(QuelvixUserDataRequest::kUserCallEvent, nullptr,
                                                       {{"didCloudAccountChange", true}});
  settle();
  // Nine seconds is short of the ten-second delay; two more pass it and fire the alert.
  clock.advance(9s);
  settle();
  EXPECT_TRUE(ui_.alerts.empty());
  clock.advance(2s);
  // The alert's answer restarts the mount, which is the second startMount.
  ASSERT_TRUE(waitFor("startMount", 2));
  EXPECT_EQ(ui_.alerts, std::vector<std::string>{"Dropbox Account Changed"});
  EXPECT_TRUE(inOrder(r_.names(), {"alert:Dropbox Account Changed", "unmount", "closeKeyCache", "startMount"}));
}

// Covers each branch of openFile and the queued batch opened after a mount.
TEST_F(AppDelegateTest, FilesHandedToTheApplication) {
  signedIn_ = false;
  make();
  // Signed out: queued, and one prompt however many files arrive.
  ui_.answers["Sign In Required"] = 1;
  // Both files are queued; only the first makes the queue one long, so one prompt appears.
  app_->openFile("/db/Secure/a.docx.quelvix");
  app_->openFile("/home/ann/b.pdf.quelvix");
  settle();
  EXPECT_EQ(ui_.alerts, std::vector<std::string>{"Sign In Required"});
  EXPECT_TRUE(r_.has("signInWindow"));
  // After the mount, containers of the secure folder open in the view, others are decrypted.
  signedIn_ = true;
  // Called directly, as the mount manager would; the queued batch runs on the account's queue.
  app_->didMountCallback();
  settle();
  EXPECT_TRUE(r_.has("open:/db/Secure/a.docx"));
  EXPECT_TRUE(r_.has("decrypt1:/home/ann/b.pdf.quelvix"));

  // Signed in and mounted: a container of the secure folder opens through the view at once.
  r_.clear();
  mounted_ = true;
  // The test expects the upper-case suffix to count as encrypted.
  app_->openFile("/db/Secure/c.txt.QUELVIX");
  app_->openFile("/tmp/d.quelvix");
  settle();
  EXPECT_TRUE(r_.has("open:/db/Secure/c.txt"));
  EXPECT_TRUE(r_.has("decrypt1:/tmp/d.quelvix"));

  // Locked: queued until the next mount, then dropped because the unlock prompt failed.
  r_.clear();
  // Mounted and signed in but locked: the kind-0 lock check queues the file, and after the mount
  // the prompting check still finds it locked, so the batch is dropped.
  locked_ = true;
  app_->openFile("/db/Secure/e.txt.quelvix");
  app_->didMountCallback();
  settle();
  EXPECT_FALSE(r_.has("open:/db/Secure/e.txt"));
}

TEST_F(AppDelegateTest, NotificationActionsFollowOnlyLinksToOurHosts) {
  make();
  struct Row {
    const char* type;
    const char* uri;
    const char* expected;  // recorded name, or "" for ignored
  };
  // A browser link must match the web host alone; the rows with another scheme, host, port,
  // embedded user or double slash are expected to be ignored.
  const Row rows[] = {
      {"browser", "https://web.example.com/account/devices?x=1", "desktopLogin:/account/devices?x=1"},
      {"browser", "https://WEB.example.com:443/help", "desktopLogin:/help"},
      {"browser", "https://api.example.com:8443/help", ""},  // the browser goes to the web host only
      {"browser", "http://web.example.com/help", ""},
      {"browser", "https://web.example.com.evil.org/help", ""},
      {"browser", "https://evil.org@web.example.com/help", ""},
      {"browser", "https://web.example.com//evil.org/x", ""},
      {"browser", "https://web.example.com:444/help", ""},
      {"browser", "javascript:alert(1)", ""},
      {"request", "https://api.example.com:8443/api/ack?id=7", "post:https://api.example.com:8443/api/ack?id=7"},
      {"request", "https://elsewhere.example.com/api/ack", ""},
      {"other", "https://web.example.com/help", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.uri);
    r_.clear();
    app_->activateNotification({{"user_email", "ann@example.com"},
                                {"action", "triggerNotificationAction"},
                                {"type", row.type},
                                {"uri", row.uri}});
    auto names = r_.names();
    // An empty expected name means nothing at all may be recorded.
    if (*row.expected == '\0') {
      EXPECT_TRUE(names.empty()) << ::testing::PrintToString(names);
    } else {
      EXPECT_EQ(names, std::vector<std::string>{row.expected});
    }
  }
  // Another user's notification, or a locked client: nothing.
  r_.clear();
  // Another email is ignored at the email check, the locked client at the prompting lock check.
  app_->activateNotification({{"user_email", "bob@example.com"},
                              {"action", "triggerNotificationAction"},
                              {"type", "browser"},
                              {"uri", "https://web.example.com/help"}});
  locked_ = true;
  app_->activateNotification({{"user_email", "ann@example.com"},
                              {"action", "triggerNotificationAction"},
                              {"type", "browser"},
                              {"uri", "https://web.example.com/help"}});
  EXPECT_TRUE(r_.names().empty());
}

// The first lock notice shows, the one right after is suppressed, and one after 61 s shows again;
// errors work the same with three seconds.
TEST_F(AppDelegateTest, ServerAlertsAndLockNoticesBecomeRateLimitedNotifications) {
  ManualClock clock;
  make();
  app_->showNotification({{"title", "Hello"},
                          {"description", "Text"},
                          {"actions", {{{"type", "browser"}, {"uri", "https://web.example.com/x"}}}}});
  ASSERT_EQ(ui_.notifications.size(), 1u);
  EXPECT_EQ(ui_.notifications[0]["action"], "triggerNotificationAction");
  EXPECT_EQ(ui_.notifications[0]["uri"], "https://web.example.com/x");
  EXPECT_EQ(ui_.notifications[0]["user_email"], "ann@example.com");

  // The change to locked also calls the working-copy clean-up, an empty port here.
  app_->updateStatus(true, true, 1);
  app_->updateStatus(true, false, 1);
  settle();
  EXPECT_EQ(r_.count("notify:Quelvix is locked"), 1);
  clock.advance(61s);
  app_->updateStatus(true, false, 1);
  settle();
  EXPECT_EQ(r_.count("notify:Quelvix is locked"), 2);

  app_->notifyErrorWithText("a", "Error");
  app_->notifyErrorWithText("b", "Error");
  settle();
  EXPECT_EQ(r_.count("alert:Error"), 1);
  clock.advance(4s);
  app_->notifyErrorWithText("c", "Error");
  settle();
  EXPECT_EQ(r_.count("alert:Error"), 2);
}

}  // namespace
}  // namespace qx
