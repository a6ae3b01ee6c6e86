// The bookkeeping of the synthetic events: which reports become which replays, how often, and
// when; replays are recorded instead of made. The events they produce through a real mount are
// checked in tests/view/view_events_test.cc.
#include "app/syncback/fake_file_events_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "app/fs/quelvix_fs.h"
#include "app/syncback/sync_back_test_fixture.h"
#include "common/runtime/manual_clock.h"

namespace qx::testing {
namespace {

// Device number the manager is started with and the Recorder reports by default; a different value
// from setDevice makes the mount point look like it no longer holds the view.
constexpr dev_t kViewDevice = 77;
const std::string kMount = "/mnt/view";

// The calls replays make, as lines ("rename A B", "touch P", ...).
class Recorder {
 public:
  // Every file action only appends a text line and returns 0, so the manager sees each replay as
  // succeeded while nothing on disk is touched. The lambdas capture this Recorder, which must
  // outlive any manager holding them.
  FakeFileEventsManager::Actions actions() {
    FakeFileEventsManager::Actions a;
    a.rename = [this](const std::string& from, const std::string& to) { return note("rename " + from + " " + to); };
    a.unlink = [this](const std::string& path) { return note("unlink " + path); };
    a.touchModificationTime = [this](const std::string& path) { return note("touch " + path); };
    a.openForWritingAndClose = [this](const std::string& path) { return note("open-write " + path); };
    a.setExtendedAttribute = [this](const std::string& path, const std::string& name, const std::string& value) {
      return note("xattr " + path + " " + name + "=" + value);
    };
    a.deviceOf = [this](const std::string&) -> std::optional<dev_t> {
      std::lock_guard<std::mutex> lock(mutex_);
      return device_;
    };
    // Both device queries share one lambda, so they always agree and a single setDevice call
    // changes both.
    a.mountedDeviceOf = a.deviceOf;
    return a;
  }
  // Returns the lines recorded since the previous take and empties the list, so each assertion
  // sees only the replays caused by the steps since then.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(calls_, {});
  }
  void setDevice(dev_t device) {
    std::lock_guard<std::mutex> lock(mutex_);
    device_ = device;
  }

 private:
  // Returning 0 is what tells the manager the recorded call worked.
  int note(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(line));
    return 0;
  }
  // Guards calls_ and device_, because the manager may call the actions from another thread while
  // the test thread takes the lines or changes the device.
  std::mutex mutex_;
  std::vector<std::string> calls_;
  dev_t device_ = kViewDevice;
};

class FakeFileEventsManagerTest : public ::testing::Test {
 protected:
  // Members are built in declaration order (clock, recorder, manager), so the recorder exists
  // before its actions are copied into the manager. The manager is started with the same device
  // the recorder reports, so device checks pass unless a test changes it.
  FakeFileEventsManagerTest() : manager(recorder.actions()) { manager.start(kMount, kViewDevice); }

  // Replays made so far.
  std::vector<std::string> replays() {
    // Waits first so replays queued by earlier reports have run before their lines are collected.
    manager.waitUntilIdle();
    return recorder.take();
  }
  // The directory marks that quiet time lets fire.
  std::vector<std::string> marksAfterQuiet() {
    // Drains the replays still pending, then advances 11 seconds. That is more than the ten quiet
    // seconds MarksWaitForTenQuietSeconds shows are needed, so every folder mark waiting becomes
    // due.
    manager.waitUntilIdle();
    // Discards the replay lines so they are not counted as marks.
    recorder.take();
    clock.advance(std::chrono::seconds(11));
    manager.fireModifyDirectoryEvents();
    return replays();
  }

  ManualClock clock;
  Recorder recorder;
  FakeFileEventsManager manager;
};

// A report under a plain name is replayed on the container name under the mount: the mount path is
// put in front and ".quelvix" appended, so "/a/x.txt" becomes "/mnt/view/a/x.txt.quelvix". Each
// folder touched gets one mark once things are quiet; a move from /a to /b marks both folders.
TEST_F(FakeFileEventsManagerTest, ReportsBecomeReplaysUnderTheOtherName) {
  // Suffix of every expected folder mark line, set after the folder path.
  const std::string mark = " com.quelvix.directoryModified=1";
  struct Row {
    const char* what;
    std::function<void(FakeFileEventsManager&)> report;
    std::vector<std::string> replays;
    std::vector<std::string> marks;
  };
  const std::vector<Row> rows = {
      {"rename of a plain name",
       [](auto& m) { m.moveItemAtPath("/report.txt", "/final.txt", QuelvixFS::RouteSecure); },
       {"rename /mnt/view/report.txt.quelvix /mnt/view/final.txt.quelvix"},
       {"xattr /mnt/view" + mark}},
      {"rename across folders",
       [](auto& m) { m.moveItemAtPath("/a/x.txt", "/b/x.txt", QuelvixFS::RouteSecure); },
       {"rename /mnt/view/a/x.txt.quelvix /mnt/view/b/x.txt.quelvix"},
       {"xattr /mnt/view/a" + mark, "xattr /mnt/view/b" + mark}},
      {"removal of a plain name",
       [](auto& m) { m.removeItemAtPath("/d/gone.txt", QuelvixFS::RouteSecure); },
       {"unlink /mnt/view/d/gone.txt.quelvix"},
       {"xattr /mnt/view/d" + mark}},
      {"attributes of a plain name",
       [](auto& m) { m.setAttributesOfItemAtPath("/a.txt", QuelvixFS::RouteSecure); },
       {"touch /mnt/view/a.txt.quelvix", "open-write /mnt/view/a.txt.quelvix"},
       {"xattr /mnt/view" + mark}},
      {"extended attribute set",
       [](auto& m) { m.setExtendedAttributeOfItemAtPath("/a.txt", QuelvixFS::RouteSecure); },
       {"touch /mnt/view/a.txt.quelvix", "open-write /mnt/view/a.txt.quelvix"},
       {"xattr /mnt/view" + mark}},
      {"extended attribute removed",
       [](auto& m) { m.removeExtendedAttributeOfItemAtPath("/a.txt", QuelvixFS::RouteSecure); },
       {"touch /mnt/view/a.txt.quelvix", "open-write /mnt/view/a.txt.quelvix"},
       {"xattr /mnt/view" + mark}},
      {"saved through a temporary file",
       [](auto& m) { m.moveItemAtPath("/.TemporaryItems/t1", "/doc.txt", QuelvixFS::RouteSecure); },
       {"touch /mnt/view/doc.txt.quelvix", "open-write /mnt/view/doc.txt.quelvix"},
       {"xattr /mnt/view" + mark}},
      {"existing container moved aside before a create",
       [](auto& m) { m.createBackupForExistingSecureFile("/k/x.quelvix", "/st/k/x (1).quelvix"); },
       {"rename /mnt/view/k/x.quelvix /mnt/view/k/x (1).quelvix"},
       {"xattr /mnt/view/k" + mark}},
      // The replays coming back, and other programs' calls on names that need no replay.
      {"own rename of a container", [](auto& m) { m.moveItemAtPath("/a.quelvix", "/b.quelvix", 2); }, {}, {}},
      {"own removal of a container", [](auto& m) { m.removeItemAtPath("/a.quelvix", 2); }, {}, {}},
      {"a program's file outside the secure route", [](auto& m) { m.createFileAtPath("/new.txt", 0); }, {}, {}},
      {"a program's rename outside the secure route", [](auto& m) { m.moveItemAtPath("/d1", "/d2", 0); }, {}, {}},
      {"attributes on a stored name", [](auto& m) { m.setAttributesOfItemAtPath("/a.quelvix", 0); }, {}, {}},
  };
  // All rows share one manager, so each row drains both its replays and its marks before the next
  // row, and nothing is left over to be counted in the wrong row.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.report(manager);
    EXPECT_EQ(replays(), row.replays);
    auto marks = marksAfterQuiet();
    // Only the set of marked folders is checked, not the order in which they fire.
    std::sort(marks.begin(), marks.end());
    EXPECT_EQ(marks, row.marks) << "each folder is marked once";
  }
}

// Writes are collected rather than replayed: three writes and one release give a single touch and
// open-write pair.
TEST_F(FakeFileEventsManagerTest, AWrittenFileIsReplayedOnceAtItsRelease) {
  manager.writeFileAtPath("/w.txt", QuelvixFS::RouteSecure);
  manager.writeFileAtPath("/w.txt", QuelvixFS::RouteSecure);
  manager.writeFileAtPath("/w.txt", QuelvixFS::RouteSecure);
  EXPECT_EQ(replays(), std::vector<std::string>{}) << "nothing before the release";
  manager.releaseFileAtPath("/w.txt", QuelvixFS::RouteSecure);
  EXPECT_EQ(replays(), (std::vector<std::string>{"touch /mnt/view/w.txt.quelvix", "open-write /mnt/view/w.txt.quelvix"}));
  // The pending write was used up by the first release, and /r.txt was never written, so neither
  // release replays anything.
  manager.releaseFileAtPath("/w.txt", QuelvixFS::RouteSecure);
  manager.releaseFileAtPath("/r.txt", QuelvixFS::RouteSecure);
  EXPECT_EQ(replays(), std::vector<std::string>{}) << "a release without a write replays nothing";

  // A create counts as a change on its own, so the release replays it even though nothing was
  // written.
  manager.createFileAtPath("/empty.txt", QuelvixFS::RouteSecure);
  manager.releaseFileAtPath("/empty.txt", QuelvixFS::RouteSecure);
  EXPECT_EQ(replays(),
            (std::vector<std::string>{"touch /mnt/view/empty.txt.quelvix", "open-write /mnt/view/empty.txt.quelvix"}))
      << "a new file is replayed at its release even when empty";
}

// A move into "/.Trash-0/files/" is replayed as a rename. The old container path then asks for an
// attribute flip until the replay comes back or five seconds pass.
TEST_F(FakeFileEventsManagerTest, AMoveToTheTrashIsARemovalUntilItsReplayFinishesOrFiveSeconds) {
  const std::string old = kMount + "/a.txt.quelvix";
  manager.moveItemAtPath("/a.txt", "/.Trash-0/files/a.txt", QuelvixFS::RouteSecure);
  EXPECT_EQ(replays(), std::vector<std::string>{"rename " + old + " /mnt/view/.Trash-0/files/a.txt.quelvix"});
  EXPECT_TRUE(manager.shouldFlipAttributesAtPath(old));
  EXPECT_FALSE(manager.shouldFlipAttributesAtPath(kMount + "/A.txt.quelvix")) << "names are case-sensitive";
  // Four seconds after the move the removal is still pending.
  clock.advance(std::chrono::seconds(4));
  EXPECT_TRUE(manager.shouldFlipAttributesAtPath(old));
  // Another 1.1 seconds makes 5.1, past the five-second limit, so the flip is no longer wanted.
  clock.advance(std::chrono::milliseconds(1100));
  EXPECT_FALSE(manager.shouldFlipAttributesAtPath(old)) << "at most five seconds";

  // The replayed rename reaching the view finishes the removal at once.
  manager.moveItemAtPath("/b.txt", "/.Trash-0/files/b.txt", QuelvixFS::RouteSecure);
  replays();
  EXPECT_TRUE(manager.shouldFlipAttributesAtPath(kMount + "/b.txt.quelvix"));
  // The replay comes back as a report on the container names from the own-container route. That
  // alone ends the pending removal, without any time passing.
  manager.moveItemAtPath("/b.txt.quelvix", "/.Trash-0/files/b.txt.quelvix", QuelvixFS::RouteOwnContainer);
  EXPECT_FALSE(manager.shouldFlipAttributesAtPath(kMount + "/b.txt.quelvix"));

  // A folder merely named like a trash is no trash.
  manager.moveItemAtPath("/c.txt", "/.Trash-x/c.txt", QuelvixFS::RouteSecure);
  EXPECT_EQ(replays(), std::vector<std::string>{"rename /mnt/view/c.txt.quelvix /mnt/view/.Trash-x/c.txt.quelvix"});
  EXPECT_FALSE(manager.shouldFlipAttributesAtPath(kMount + "/c.txt.quelvix"));
}

// A folder mark fires only after more than ten seconds without new operations; repeated heartbeats
// do not make it fire sooner.
TEST_F(FakeFileEventsManagerTest, MarksWaitForTenQuietSeconds) {
  // Activity every 5 seconds keeps the marks back, however many heartbeats pass.
  for (int i = 0; i < 6; ++i) {
    manager.addModifyDirectoryOperation(kMount + "/busy");
    clock.advance(std::chrono::seconds(5));
    manager.fireModifyDirectoryEvents();
    EXPECT_EQ(replays(), std::vector<std::string>{}) << "tick " << i;
  }
  // When the loop ends, five seconds have passed since the last add. Five more make exactly ten,
  // which does not fire, so the quiet time must be longer than ten seconds.
  clock.advance(std::chrono::seconds(5));  // exactly 10 quiet seconds: still waiting
  manager.fireModifyDirectoryEvents();
  EXPECT_EQ(replays(), std::vector<std::string>{});
  // 10.001 seconds fires one mark for "busy", even though the folder was added six times.
  clock.advance(std::chrono::milliseconds(1));
  manager.fireModifyDirectoryEvents();
  EXPECT_EQ(replays(), std::vector<std::string>{"xattr /mnt/view/busy com.quelvix.directoryModified=1"});
  manager.fireModifyDirectoryEvents();
  EXPECT_EQ(replays(), std::vector<std::string>{}) << "a mark fires once";
}

// After startHeartBeat the marks fire without the test calling fireModifyDirectoryEvents; the
// manual clock is set 61 seconds ahead so the mark is certainly due.
TEST_F(FakeFileEventsManagerTest, TheHeartBeatFiresMarksOnItsOwnThread) {
  manager.startHeartBeat();
  manager.addModifyDirectoryOperation(kMount + "/hb");
  clock.advance(std::chrono::seconds(61));
  // Real time bounds the polling, separate from the manual clock, because the heartbeat thread
  // runs whenever it gets scheduled; a hang fails the test after 30 seconds.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<std::string> seen;
  while (seen.empty() && std::chrono::steady_clock::now() < end) {
    manager.waitUntilIdle();
    seen = recorder.take();
    if (seen.empty()) std::this_thread::yield();
  }
  // The heartbeat is stopped before the check, so the thread ends whatever the outcome.
  manager.stopHeartBeat();
  EXPECT_EQ(seen, std::vector<std::string>{"xattr /mnt/view/hb com.quelvix.directoryModified=1"});
}

// After stop, reports, folder operations and firing all produce nothing. After a restart, a device
// other than 77 on the mount point blocks replays.
TEST_F(FakeFileEventsManagerTest, NothingRunsAfterStopOrWhenTheViewIsGone) {
  manager.stop();
  manager.moveItemAtPath("/a.txt", "/b.txt", QuelvixFS::RouteSecure);
  manager.addModifyDirectoryOperation(kMount);
  clock.advance(std::chrono::seconds(11));
  manager.fireModifyDirectoryEvents();
  EXPECT_EQ(replays(), std::vector<std::string>{}) << "refused while stopped";

  manager.start(kMount, kViewDevice);
  recorder.setDevice(12);  // another file system on the mount point: the view was unmounted
  manager.removeItemAtPath("/a.txt", QuelvixFS::RouteSecure);
  EXPECT_EQ(replays(), std::vector<std::string>{}) << "never acts on what lies beneath the view";
}

// Replays queued behind a slow one are dropped by stop(); the running one is waited for.
TEST(FakeFileEventsManagerStop, DropsWaitingReplaysAndWaitsForTheRunningOne) {
  // The blocking unlink holds the first replay inside the worker while ten more removals queue
  // behind it. stop() on another thread must drop those ten and wait for the first.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, release = false;
  std::vector<std::string> calls;
  FakeFileEventsManager::Actions a;
  a.deviceOf = [](const std::string&) -> std::optional<dev_t> { return kViewDevice; };
  a.mountedDeviceOf = a.deviceOf;
  // Records the path, reports that it has been entered, then blocks until the test sets release.
  a.unlink = [&](const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex);
    calls.push_back(path);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return 0;
  };
  FakeFileEventsManager manager(a);
  manager.start(kMount, kViewDevice);
  manager.removeItemAtPath("/first", QuelvixFS::RouteSecure);
  for (int i = 0; i < 10; ++i) manager.removeItemAtPath("/queued" + std::to_string(i), QuelvixFS::RouteSecure);
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Waits until the first replay is really running, so the ten queued ones are behind it; the
    // 30-second bound turns a hang into a failure.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
  }
  // Atomic because the stopper thread writes it while the test thread reads it.
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    manager.stop();
    stopped = true;
  });
  // The first replay is let go only once stop() has begun, so the queued ones are its to drop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (manager.isStarted() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // stop() must not return while the first replay still runs.
  EXPECT_FALSE(stopped.load());
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    changed.notify_all();
  }
  stopper.join();
  EXPECT_TRUE(stopped.load());
  std::lock_guard<std::mutex> lock(mutex);
  // Only the first removal ran, and it ran on the container name; none of the ten queued paths
  // reached unlink.
  EXPECT_EQ(calls, std::vector<std::string>{kMount + "/first.quelvix"});
}

// The file manager hears about the sync client's changes under plain names: the report comes
// from the view with the caller known.
class RefreshTest : public SyncBackFixture {
 protected:
  // A real QuelvixFS view over the fixture's storage, with the manager as its events port, so
  // calls made on the view by different accessors reach the manager as reports.
  void SetUp() override {
    SyncBackFixture::SetUp();
    // Built after the fixture's SetUp, because the view needs the storage and engine the fixture
    // provides.
    manager = std::make_unique<FakeFileEventsManager>(recorder.actions());
    manager->start(kMount, kViewDevice);
    QuelvixFS::Ports ports;
    ports.events = manager.get();
    view = std::make_unique<QuelvixFS>(storage, kMount, *engine, ports);
  }
  // The manager is stopped first. The view is destroyed before the manager because it was given
  // the manager's raw pointer, and the fixture is torn down last.
  void TearDown() override {
    manager->stop();
    view.reset();
    manager.reset();
    SyncBackFixture::TearDown();
  }
  // Create and release at once, so each created file reaches its release point inside the helper.
  void create(const Accessor& accessor, const std::string& path) {
    std::unique_ptr<QuelvixFS::FileHandle> handle;
    ASSERT_EQ(view->create(accessor, path, 0644, O_WRONLY, &handle), 0);
    view->release(std::move(handle));
  }
  std::vector<std::string> replays() {
    manager->waitUntilIdle();
    return recorder.take();
  }

  Recorder recorder;
  std::unique_ptr<FakeFileEventsManager> manager;
  std::unique_ptr<QuelvixFS> view;
};

// Only changes made by the sync-client accessor are refreshed, and always under the plain name: a
// created container "/from-dropbox.txt.quelvix" is touched as "/mnt/view/from-dropbox.txt".
// Another program's files and the client's own dotfiles are not touched.
TEST_F(RefreshTest, OnlyTheSyncClientsChangesAreRefreshed) {
  const Accessor dropbox{4343, "dropbox", false, 4343};
  const Accessor program{4242, "cat", false, 4242};
  create(dropbox, "/from-dropbox.txt.quelvix");
  EXPECT_EQ(replays(), std::vector<std::string>{"touch /mnt/view/from-dropbox.txt"});
  create(program, "/from-program.quelvix");
  EXPECT_EQ(replays(), std::vector<std::string>{}) << "another program's file is seen by the file manager itself";
  create(dropbox, "/.dropbox");
  EXPECT_EQ(replays(), std::vector<std::string>{}) << "the sync client's own files";
  // A new folder is touched under its own name, since it has no container extension to drop.
  ASSERT_EQ(view->mkdir(dropbox, "/folder", 0755), 0);
  EXPECT_EQ(replays(), std::vector<std::string>{"touch /mnt/view/folder"});
  ASSERT_EQ(view->unlink(dropbox, "/from-dropbox.txt.quelvix"), 0);
  // The plain name is gone too: a recording stat cannot tell, so the plain name is touched.
  EXPECT_EQ(replays(), std::vector<std::string>{"touch /mnt/view/from-dropbox.txt"});
}

}  // namespace
}  // namespace qx::testing
