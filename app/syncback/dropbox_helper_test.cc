/*
 * Drives DropboxHelper with a RecordingLauncher in place of the real launcher script, passed in
 * through Ports::runLauncher, so every stop and start the helper's thread runs is recorded instead
 * of executed. A ManualClock is what moves time forward: advancing it fires the restart timer, and
 * restartDate() is measured against it. Tests wait for a cumulative number of launcher runs before
 * they check the actions and the pending restart. The fixture tests also hold a run in progress,
 * to show that pause and resume never wait for it. Table tests cover ignored names, parsing of the
 * "cloud_account" setting, the folder and launcher checks, and the default launcher path.
 */
#include "app/syncback/dropbox_helper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/manual_clock.h"
#include "common/runtime/test_signal.h"

namespace qx {
namespace {

using std::chrono::seconds;

// Records every launcher run ("start"/"stop") and lets a test hold a run in progress.
class RecordingLauncher {
 public:
  // Records the call, maps argv[2] to "start" or "stop", and keeps any other third argument as it
  // is. An argv whose size is not 3 is recorded as "?". The call then blocks while hold_ is set
  // and returns result_.
  bool run(const std::vector<std::string>& argv) {
    std::unique_lock<std::mutex> lock(mutex_);
    argvs_.push_back(argv);
    const std::string action = argv.size() == 3 ? argv[2] : "?";
    actions_.push_back(action == "action=start" ? "start" : action == "action=stop" ? "stop" : action);
    signal_.notify();
    // The wait releases mutex_, so hold(), actions() and argvs() can still run while a launcher
    // run is held.
    cv_.wait(lock, [&] { return !hold_; });
    return result_;
  }
  std::vector<std::string> actions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return actions_;
  }
  std::vector<std::vector<std::string>> argvs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return argvs_;
  }
  // signal_ is notified once per run, so callers pass the total number of runs expected so far,
  // not the number of new ones.
  bool waitForRuns(int n) { return signal_.waitFor(n); }
  void hold(bool h) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = h;
    // Wakes any run blocked in run() once the hold is released.
    cv_.notify_all();
  }
  void setResult(bool r) {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = r;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> argvs_;
  std::vector<std::string> actions_;
  bool hold_ = false;
  bool result_ = true;
  TestSignal signal_;
};

class DropboxHelperControlTest : public ::testing::Test {
 protected:
  DropboxHelperControlTest() {
    DropboxHelper::Ports ports;
    // Only runLauncher and launcherPath are supplied; the other ports fall back to their defaults.
    // The launcher path does not exist, so the constructor logs an error but still builds the
    // helper.
    ports.runLauncher = [this](const std::vector<std::string>& argv) { return launcher_.run(argv); };
    ports.launcherPath = [] { return std::string("/opt/launcher/QuelvixAppLauncher"); };
    helper_ = std::make_unique<DropboxHelper>(ports);
  }
  ~DropboxHelperControlTest() override {
    // The hold must be released first: helper_'s destructor joins its thread, which could
    // otherwise stay blocked in a held run.
    launcher_.hold(false);
    helper_.reset();
  }

  // Declared before helper_, so the clock and the launcher already exist when the helper is built.
  ManualClock clock_;
  RecordingLauncher launcher_;
  std::unique_ptr<DropboxHelper> helper_;
};

// A scenario over driven time. After each step: the launcher runs so far (waited for with a
// deadline) and when the restart is due, in seconds from the scenario's start (-1: none pending).
struct Step {
  // seconds is the pause or resume argument, or the amount the clock moves. runs lists every
  // launcher action expected so far. restartAt is -1 when no restart is pending.
  enum Kind { Pause, Resume, Advance } kind;
  int seconds;
  std::vector<std::string> runs;
  int restartAt;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

TEST(DropboxHelperDebounceTest, Scenarios) {
  using S = Step;
  // A trace of the first scenario: a pause of 15 at t=0 stops the client, with the restart due at
  // 15. At t=10 a second pause only moves the restart to 25. At t=24 it is still pending. At t=25
  // the timer fires, "start" runs and nothing is left pending.
  const std::vector<Scenario> scenarios = {
      {"two pauses 10 s apart: one stop, restart 15 s after the second",
       {{S::Pause, 15, {"stop"}, 15},
        {S::Advance, 10, {"stop"}, 15},
        {S::Pause, 15, {"stop"}, 25},
        {S::Advance, 14, {"stop"}, 25},
        {S::Advance, 1, {"stop", "start"}, -1}}},
      {"a resume with nothing pending does nothing",
       {{S::Resume, 15, {}, -1}, {S::Advance, 60, {}, -1}, {S::Resume, 3600, {}, -1}}},
      {"release: resume 3600 pushes the restart away, resume 15 brings it back",
       {{S::Pause, 15, {"stop"}, 15},
        {S::Resume, 3600, {"stop"}, 3600},
        {S::Advance, 600, {"stop"}, 3600},
        {S::Resume, 15, {"stop"}, 615},
        {S::Advance, 15, {"stop", "start"}, -1}}},
      {"a resume shortens the stop",
       {{S::Pause, 60, {"stop"}, 60}, {S::Resume, 0, {"stop", "start"}, -1}}},
      {"a pause after the restart stops again",
       {{S::Pause, 5, {"stop"}, 5},
        {S::Advance, 5, {"stop", "start"}, -1},
        {S::Pause, 5, {"stop", "start", "stop"}, 10},
        {S::Advance, 5, {"stop", "start", "stop", "start"}, -1}}},
  };
  // One clock serves every scenario, and its time keeps growing, so each scenario measures from
  // its own origin.
  ManualClock clock;
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    RecordingLauncher launcher;
    DropboxHelper::Ports ports;
    ports.runLauncher = [&launcher](const std::vector<std::string>& argv) { return launcher.run(argv); };
    ports.launcherPath = [] { return std::string("/opt/launcher/QuelvixAppLauncher"); };
    // A fresh helper per scenario means no pending restart carries over. Its destructor drops
    // anything still armed.
    DropboxHelper helper(ports);
    const auto origin = Clock::monotonicNow();
    int stepNumber = 0;
    for (const auto& step : scenario.steps) {
      SCOPED_TRACE("step " + std::to_string(++stepNumber));
      switch (step.kind) {
        case Step::Pause: helper.pauseDropboxTask(step.seconds); break;
        case Step::Resume: helper.resumeDropboxTask(step.seconds); break;
        case Step::Advance: clock.advance(seconds(step.seconds)); break;
      }
      // For a step with no runs, this waits for zero runs.
      ASSERT_TRUE(launcher.waitForRuns(static_cast<int>(step.runs.size())));
      EXPECT_EQ(launcher.actions(), step.runs);
      // The restart runs the launcher only after clearing the pending state, so once the runs
      // above are seen this is settled.
      const auto due = helper.restartDate();
      if (step.restartAt < 0) {
        EXPECT_FALSE(due.has_value());
        EXPECT_FALSE(helper.isContinueDropboxTaskOnRunLoop());
      } else {
        ASSERT_TRUE(due.has_value());
        // The clock moves only through advance, so the due time is an exact number of seconds from
        // the origin.
        EXPECT_EQ(*due - origin, seconds(step.restartAt));
      }
    }
  }
}

// Calls made directly run the launcher on the calling thread, with the path, "app=Dropbox" and the
// action as three separate arguments. A false result from the launcher is passed straight back.
TEST_F(DropboxHelperControlTest, LauncherGetsAnArgumentVector) {
  EXPECT_TRUE(helper_->stopDropbox());
  EXPECT_TRUE(helper_->startDropbox());
  const std::vector<std::vector<std::string>> expected = {
      {"/opt/launcher/QuelvixAppLauncher", "app=Dropbox", "action=stop"},
      {"/opt/launcher/QuelvixAppLauncher", "app=Dropbox", "action=start"}};
  EXPECT_EQ(launcher_.argvs(), expected);
  launcher_.setResult(false);
  EXPECT_FALSE(helper_->stopDropbox());
}

// With autostart off, startDropbox returns false and runs nothing. A pause still stops the client.
// When the timer fires, the pending state clears, but the posted start does nothing, so only
// "stop" is recorded.
TEST_F(DropboxHelperControlTest, AutoStartOffSkipsTheRestartButStillStops) {
  helper_->setAutoStart(false);
  EXPECT_FALSE(helper_->startDropbox());
  helper_->pauseDropboxTask(5);
  ASSERT_TRUE(launcher_.waitForRuns(1));
  clock_.advance(seconds(5));
  ASSERT_TRUE(TestSignal::eventually([&] { return !helper_->isContinueDropboxTaskOnRunLoop(); }));
  EXPECT_EQ(launcher_.actions(), std::vector<std::string>{"stop"});
}

// The restart is armed in the same locked step that posts the stop, before the stop runs, so a
// failing stop does not prevent the restart.
TEST_F(DropboxHelperControlTest, AFailedStopStillArmsTheRestart) {
  launcher_.setResult(false);
  helper_->pauseDropboxTask(5);
  ASSERT_TRUE(launcher_.waitForRuns(1));
  EXPECT_TRUE(helper_->isContinueDropboxTaskOnRunLoop());
  clock_.advance(seconds(5));
  ASSERT_TRUE(launcher_.waitForRuns(2));
  EXPECT_EQ(launcher_.actions(), (std::vector<std::string>{"stop", "start"}));
}

// Callers on filesystem threads must never wait for a launcher run in progress.
TEST_F(DropboxHelperControlTest, PauseAndResumeDoNotWaitForARunningLauncher) {
  // Holding the stop keeps launcherMutex_ taken on the helper's thread. Pause and resume take only
  // lock_, so the caller's loop must still return.
  launcher_.hold(true);
  helper_->pauseDropboxTask(15);
  ASSERT_TRUE(launcher_.waitForRuns(1));  // the stop is running and held
  TestSignal returned;
  std::thread caller([&] {
    for (int i = 0; i < 10; ++i) {
      helper_->pauseDropboxTask(15);
      helper_->resumeDropboxTask(3600);
      helper_->resumeDropboxTask(15);
    }
    returned.notify();
  });
  // Each round ends with a resume of 15, and the clock has not moved, so the restart ends up due
  // 15 seconds from the test's start.
  EXPECT_TRUE(returned.waitFor(1));
  caller.join();
  EXPECT_TRUE(helper_->isContinueDropboxTaskOnRunLoop());
  launcher_.hold(false);
  // Once released, the held stop finishes first, then the advance fires the restart.
  clock_.advance(seconds(15));
  ASSERT_TRUE(launcher_.waitForRuns(2));
  EXPECT_EQ(launcher_.actions(), (std::vector<std::string>{"stop", "start"}));
}

// Many threads pausing and resuming at once: exactly one stop, one restart.
TEST_F(DropboxHelperControlTest, ConcurrentCallersStopOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Odd threads begin with a resume, which does nothing while no stop is in force. The first
        // pause that takes the lock posts the one stop, and every later call only moves the timer
        // to 15 s.
        if ((i + t) % 2 == 0) helper_->pauseDropboxTask(15);
        else helper_->resumeDropboxTask(15);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(launcher_.waitForRuns(1));
  EXPECT_TRUE(helper_->isContinueDropboxTaskOnRunLoop());
  clock_.advance(seconds(15));
  ASSERT_TRUE(launcher_.waitForRuns(2));
  EXPECT_EQ(launcher_.actions(), (std::vector<std::string>{"stop", "start"}));
}

TEST(DropboxHelperNamesTest, IgnoredFiles) {
  // By this table, a match needs the last path component to be a listed name in full.
  // "Desktop.ini" matches in any case, and so do "Icon?" and "Icon\r", but not "Icon" or "icon\n".
  // Suffixes and names in a middle component do not match, and neither do empty input or "/".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Desktop.ini", true},
      {"/a/b/desktop.ini", true},
      {"Thumbs.db", true},
      {"/x/.DS_Store", true},
      {".dropbox", true},
      {"/Secure/.dropbox.attr", true},
      {"Icon?", true},
      {"/folder/Icon\r", true},
      {".apdisk", true},
      {"Icon", false},
      {"icon\n", false},
      {"desktop.ini.quelvix", false},
      {"/desktop.ini/file", false},
      {".dropbox.cache", false},
      {"", false},
      {"/", false},
  };
  for (const auto& [path, ignored] : cases) {
    EXPECT_EQ(DropboxHelper::isIgnoredFile(path), ignored) << path;
  }
}

TEST(DropboxHelperSettingsTest, IsDropboxConnected) {
  std::string deep;
  // 100,000 nested brackets check that parsing deep input simply yields "not connected". Arrays,
  // bare strings, non-string types and "Dropbox" with a capital D must all be rejected.
  for (int i = 0; i < 100000; ++i) deep += "[";
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false},
      {"", false},
      {"not json", false},
      {"{\"type\":\"dropbox\"", false},
      {deep, false},
      {"{\"a\":" + deep + "}", false},
      {"[\"dropbox\"]", false},
      {"\"dropbox\"", false},
      {"{\"type\":\"box\"}", false},
      {"{\"type\":\"Dropbox\"}", false},
      {"{\"type\":1}", false},
      {"{\"type\":[\"dropbox\"]}", false},
      {"{}", false},
      {"{\"type\":\"dropbox\"}", true},
      {"{\"type\":\"dropbox\",\"username\":\"u@example.com\"}", true},
  };
  for (const auto& [value, connected] : cases) {
    DropboxHelper::Ports ports;
    ports.runLauncher = [](const std::vector<std::string>&) { return true; };
    ports.launcherPath = [] { return std::string(); };
    ports.namedSetting = [&value](const std::string& name) {
      // Only the "cloud_account" name gets the case's value; any other name finds nothing.
      return name == "cloud_account" ? value : std::optional<std::string>();
    };
    DropboxHelper helper(ports);
    // The message is cut to 60 characters so the deep cases stay readable.
    EXPECT_EQ(helper.isDropboxConnected(), connected) << value.value_or("(missing)").substr(0, 60);
  }
}

TEST(DropboxHelperSettingsTest, FolderAndLauncherChecks) {
  char pattern[] = "/tmp/qx-dropbox-helper-XXXXXX";
  // mkdtemp fills in the XXXXXX of pattern in place and creates the directory.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string launcher = dir + "/QuelvixAppLauncher";
  std::optional<std::string> secure;
  DropboxHelper::Ports ports;
  ports.runLauncher = [](const std::vector<std::string>&) { return true; };
  ports.launcherPath = [&] { return launcher; };
  ports.securePath = [&] { return secure; };
  {
    DropboxHelper helper(ports);
    // The launcher file is not created yet. securePath captures secure by reference, so the same
    // helper sees it unset, then set to a missing path, then pointing at a real directory.
    EXPECT_FALSE(helper.checkDependencies());
    EXPECT_FALSE(helper.isQuelvixFolderExists());
    secure = dir + "/Quelvix";
    EXPECT_FALSE(helper.isQuelvixFolderExists());
    std::filesystem::create_directory(*secure);
    EXPECT_TRUE(helper.isQuelvixFolderExists());
  }
  // exists() only needs the file to be there, so its contents do not matter.
  std::ofstream(launcher) << "#!/bin/sh\n";
  EXPECT_TRUE(DropboxHelper(ports).checkDependencies());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(DropboxHelperSettingsTest, DefaultLauncherPathFollowsTheResourcesVariable) {
  ::setenv("QUELVIX_RESOURCES", "/srv/quelvix/resources", 1);
  EXPECT_EQ(DropboxHelper::defaultLauncherPath(), "/srv/quelvix/resources/QuelvixAppLauncher");
  ::unsetenv("QUELVIX_RESOURCES");
  const std::string fallback = DropboxHelper::defaultLauncherPath();
  // The fallback uses QX_RESOURCE_DIR, so this check passes only when the build sets that to a
  // folder ending in "/resources".
  EXPECT_TRUE(fallback.ends_with("/resources/QuelvixAppLauncher")) << fallback;
}

}  // namespace
}  // namespace qx
