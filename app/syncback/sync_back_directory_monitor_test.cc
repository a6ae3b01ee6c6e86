/*
 * Tests the sync-back monitor against real temporary folders. Each Harness wires a monitor to a
 * writer that records calls and produces "enc:"-prefixed containers, to a list of notices, to a
 * set of paths treated as open, and to its own main-loop thread, with a manual clock beside it.
 * Tests register copies through opened() and change copies or containers on disk with dates fixed
 * relative to kT0. They then run scans synchronously (queue, then waitUntilIdle) and check
 * container contents, conflicted copies, notices and the list. ScanCounter and Gate let the
 * concurrency test stop a write-back midway, and the timer tests advance the clock and poll.
 */
#include "app/syncback/sync_back_directory_monitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/format/format_test_support.h"
#include "common/runtime/manual_clock.h"
#include "common/runtime/test_signal.h"
#include "common/runtime/thread.h"
#include "common/util/file_util.h"
#include "common/util/log.h"
#include "common/util/paths.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// Base time a minute before the run; every file date in the tests is an offset from it, so the
// scenarios compare dates without depending on when a file was actually written.
const std::time_t kT0 = std::time(nullptr) - 60;

// Missing parent folders are created first, errors ignored through the error_code, because copies
// and containers sit in nested folders; the file then carries the current time, which callers
// overwrite when the date matters.
void put(const std::string& path, const std::string& content) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  testing::writeFile(path, asBytes(content));
}

std::string contentOf(const std::string& path) {
  const Bytes bytes = testing::readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// lstat does not follow links, so a dangling link still counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Sets access and modification time to the same whole second; an ASSERT in a void helper returns
// only from this helper, and the calling test goes on with its failure recorded.
void setModificationTime(const std::string& path, std::time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A missing file gives 0, so comparing with an expected date fails instead of reading garbage.
std::time_t modificationTime(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// Conflicted copies are found only by the "(conflicted copy" marker in the name, in this one
// folder without recursion; a missing folder yields an empty list through the error_code.
std::vector<std::string> conflictedCopiesIn(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().find("(conflicted copy") != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

// Stands in for the container writer: "enc:" and the plain content, replaced atomically.
class RecordingWriter {
 public:
  // The hook is taken and cleared under the lock, so it runs for one write only, and it runs
  // outside the lock so a blocking hook leaves calls() usable from other threads; the call is
  // recorded before the hook, and the plain file is read only after it, so a held write stores the
  // copy's content at release.
  bool write(const std::string& plain, const std::string& container) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.emplace_back(plain, container);
      hook = std::exchange(beforeNextWrite_, {});
    }
    if (hook) hook();
    return FileUtil::writeAtomically(container, asBytes("enc:" + contentOf(plain)));
  }
  // Returns a copy, so a test can inspect it while writes continue on the write-back queue.
  std::vector<std::pair<std::string, std::string>> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void beforeNextWrite(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    beforeNextWrite_ = std::move(hook);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> calls_;
  std::function<void()> beforeNextWrite_;
};

// A cache folder, a stand-in Dropbox folder, a driven clock and a monitor with recording ports.
class Harness {
 public:
  struct Copy {
    std::string plain;
    std::string container;
  };

  // The lambdas capture this, which is why the destructor drops the monitor before these members;
  // each harness keeps its list file in its own temporary folder, so every test starts with an
  // empty list.
  Harness() {
    SyncBackDirectoryMonitor::Collaborators collaborators;
    collaborators.writeBack = [this](const std::string& p, const std::string& c) { return writer.write(p, c); };
    collaborators.notify = [this](const std::string& title, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      notices_.push_back(title + ": " + text);
    };
    // A path counts as held only on an exact match with a path passed to setOpen.
    collaborators.isOpen = [this](const std::string& path) {
      std::lock_guard<std::mutex> lock(mutex_);
      return open_.count(path) > 0;
    };
    collaborators.mainLoop = mainThread_.loop();
    collaborators.databasePath = dir_.file("sbdb.sync_back_folder_monitor.sqlite");
    monitor = std::make_unique<SyncBackDirectoryMonitor>(std::move(collaborators));
    std::filesystem::create_directories(cache);
    EXPECT_TRUE(monitor->setupSyncBackForDirectory(cache, SyncBackDirectoryMonitor::kPersistenceIdentifier));
  }

  // A container as the decryption service leaves it opened in cache: the copy below the cache
  // at the container's own folder, both dated kT0, registered as synced.
  Copy opened(const std::string& relativeContainer, const std::string& content = "original") {
    Copy copy;
    copy.container = dropbox + "/" + relativeContainer + ".quelvix";
    // The copy sits below the cache at the container's absolute path minus the extension:
    // "docs/report.odt" gives container <synced folder>/docs/report.odt.quelvix and plain
    // <cache>/<synced folder>/docs/report.odt; the optional is dereferenced unchecked.
    copy.plain = *Paths::joinUnder(cache, dropbox + "/" + relativeContainer);
    put(copy.container, "enc:" + content);
    put(copy.plain, content);
    setModificationTime(copy.container, kT0);
    setModificationTime(copy.plain, kT0);
    EXPECT_TRUE(monitor->addSyncBackFrom(copy.plain, copy.container, true));
    return copy;
  }

  // Several scans let a later one meet the write-back an earlier one queued; waitUntilIdle returns
  // only once none waits or runs.
  void scan(int times = 1) {
    for (int i = 0; i < times; ++i) monitor->scanInBackground(cache);
    monitor->waitUntilIdle();
  }

  void setOpen(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.insert(path);
  }
  std::vector<std::string> notices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
  }
  ~Harness() { monitor.reset(); }  // its queues use the ports below

  // The list keeps names relative to the cache, so the absolute path is normalized before the
  // lookup.
  bool listed(const std::string& plain) {
    return monitor->syncBackDatabase().allFileNames().count(monitor->normalizeFilePath(plain)) > 0;
  }

 private:
  testing::TempDir dir_;
  ManualClock clock_;
  Thread mainThread_{"sbm-main"};

 public:
  ManualClock& clock = clock_;
  const std::string cache = dir_.file("cache");
  const std::string dropbox = dir_.file("Dropbox/Secure");
  RecordingWriter writer;
  std::unique_ptr<SyncBackDirectoryMonitor> monitor;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> notices_;
  std::set<std::string> open_;
};

// The default date, kT0 + 100, is later than the container's kT0, so the edited copy is the newer
// file.
void edit(const Harness::Copy& copy, const std::string& content, std::time_t when = kT0 + 100) {
  put(copy.plain, content);
  setModificationTime(copy.plain, when);
}

TEST(SyncBackDirectoryMonitorTest, UnchangedCopyIsNeverWrittenBackAndExpiresOnlyWhenIdleAndClosed) {
  struct Case {
    const char* name;
    Clock::Duration advance;
    bool heldByProgram;
    bool lockFileBeside;
    bool expectRemoved;
  };
  // Two hours is kExpiryAge (7200 s); 1 h stays below it and 2 h + 1 s passes it, while a held
  // copy or an office lock file beside it keeps the copy whatever its age.
  const Case cases[] = {
      {"younger than two hours", 1h, false, false, false},
      {"idle for two hours", 2h + 1s, false, false, true},
      {"held open by a program", 2h + 1s, true, false, false},
      {"office lock file beside it", 2h + 1s, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const auto copy = h.opened("docs/report.odt");
    if (c.heldByProgram) h.setOpen(copy.plain);
    if (c.lockFileBeside) put(std::filesystem::path(copy.plain).parent_path().string() + "/.~lock.report.odt#", "");
    // The first scan, before the clock moves, shows that a fresh unchanged copy is kept.
    h.scan();
    EXPECT_TRUE(exists(copy.plain));
    h.clock.advance(c.advance);
    h.scan();
    EXPECT_EQ(!exists(copy.plain), c.expectRemoved);
    EXPECT_EQ(!h.listed(copy.plain), c.expectRemoved);
    EXPECT_TRUE(h.writer.calls().empty());
    EXPECT_EQ(contentOf(copy.container), "enc:original");
  }
}

TEST(SyncBackDirectoryMonitorTest, EditedCopyIsWrittenBackOnceAndNotAgain) {
  Harness h;
  const auto copy = h.opened("report.txt");
  edit(copy, "edited");
  EXPECT_TRUE(h.monitor->registeredCopyHasChanges(copy.plain));

  h.scan(2);  // the second scan meets the write-back queued or finished
  ASSERT_EQ(h.writer.calls().size(), 1u);
  EXPECT_EQ(h.writer.calls()[0], std::make_pair(copy.plain, copy.container));
  EXPECT_EQ(contentOf(copy.container), "enc:edited");
  // The container takes the copy's own date, kT0 + 100, which the later scans use to see the copy
  // as synced.
  EXPECT_EQ(modificationTime(copy.container), kT0 + 100);
  EXPECT_FALSE(h.monitor->registeredCopyHasChanges(copy.plain));

  // Three further scans find nothing to write, so the write-back counted as the copy's new synced
  // state.
  h.scan(3);
  EXPECT_EQ(h.writer.calls().size(), 1u);
  EXPECT_TRUE(h.notices().empty());
  EXPECT_TRUE(exists(copy.plain));
}

TEST(SyncBackDirectoryMonitorTest, ContainerChangedElsewhereGetsAConflictedCopyAndOneNotice) {
  struct Case {
    const char* name;
    std::time_t containerModified;
  };
  // The copy is edited at kT0 + 100; any change of the container since kT0 is someone else's.
  const Case cases[] = {{"container changed after the edit", kT0 + 200}, {"container changed before the edit", kT0 + 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const auto copy = h.opened("plan.txt");
    edit(copy, "mine");
    // The container gets new content and a date other than kT0; either case must count as a change
    // made elsewhere, whether that date lies before or after the copy's edit.
    put(copy.container, "enc:theirs");
    setModificationTime(copy.container, c.containerModified);

    h.scan(4);
    EXPECT_EQ(contentOf(copy.container), "enc:theirs");
    EXPECT_EQ(modificationTime(copy.container), c.containerModified);
    const auto conflicted = conflictedCopiesIn(h.dropbox);
    ASSERT_EQ(conflicted.size(), 1u);
    EXPECT_EQ(contentOf(conflicted[0]), "enc:mine");
    EXPECT_EQ(h.notices().size(), 1u);
    // The single writer call is the one that produced the conflicted copy; the changed container
    // is never written.
    EXPECT_EQ(h.writer.calls().size(), 1u);

    // Later edits belong to the copy's new container, never to the one changed elsewhere.
    edit(copy, "mine again", kT0 + 300);
    h.scan();
    EXPECT_EQ(contentOf(conflicted[0]), "enc:mine again");
    EXPECT_EQ(contentOf(copy.container), "enc:theirs");
    EXPECT_EQ(h.notices().size(), 1u);
  }
}

// Counts the scans that started, from any thread.
class ScanCounter {
 public:
  ScanCounter() {
    // The sink may be called from any thread; each log line with the scan's start message counts
    // as one started scan until the destructor clears the sink.
    Log::setSink([this](Log::Level, std::string_view text) {
      if (text.find("Sync back triggered...") != std::string_view::npos) started_.notify();
    });
  }
  ~ScanCounter() { Log::setSink({}); }
  bool waitFor(int count) { return started_.waitFor(count); }

 private:
  TestSignal started_;
};

// Holds a write-back until opened.
class Gate {
 public:
  // The monitor's destructor waits for the running write-back, so a gate left shut after a failed
  // assertion would hang the test; declared after the harness, the gate is destroyed and opened
  // first.
  ~Gate() { open(); }
  // Signals entry before blocking, so the test knows the write-back queue's single worker is
  // occupied.
  void passThrough() {
    entered_.notify();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }
  bool waitUntilEntered() { return entered_.waitFor(1); }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  TestSignal entered_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST(SyncBackDirectoryMonitorTest, ContainerChangedBetweenScanAndWriteBackIsNotReplaced) {
  ScanCounter scans;
  Harness h;
  const auto blocker = h.opened("blocker.txt");
  const auto copy = h.opened("a/plan.txt");
  Gate gate;  // opened before the harness goes, whatever happens
  h.writer.beforeNextWrite([&] { gate.passThrough(); });
  edit(blocker, "blocker edited");
  h.monitor->scanInBackground(h.cache);
  ASSERT_TRUE(gate.waitUntilEntered());

  edit(copy, "mine");
  h.monitor->scanInBackground(h.cache);  // queues the copy behind the held write-back
  h.monitor->scanInBackground(h.cache);  // starts only once the one before has finished
  // The third scan starts only after the second finished, so by now the second scan has queued the
  // copy with the container state it saw; the container changes only afterwards, and the queued
  // write-back must notice this when it checks again.
  ASSERT_TRUE(scans.waitFor(3));
  put(copy.container, "enc:theirs");
  setModificationTime(copy.container, kT0 + 500);
  gate.open();
  h.monitor->waitUntilIdle();

  EXPECT_EQ(contentOf(blocker.container), "enc:blocker edited");
  EXPECT_EQ(contentOf(copy.container), "enc:theirs");
  const auto conflicted = conflictedCopiesIn(std::filesystem::path(copy.container).parent_path());
  ASSERT_EQ(conflicted.size(), 1u);
  EXPECT_EQ(contentOf(conflicted[0]), "enc:mine");
  EXPECT_EQ(h.notices().size(), 1u);
}

TEST(SyncBackDirectoryMonitorTest, MissingContainer) {
  struct Case {
    const char* name;
    bool edited;
    bool heldByProgram;
  };
  const Case cases[] = {
      {"unchanged copy goes with its empty folders", false, false},
      {"unchanged copy held open stays", false, true},
      {"changed copy stays and is saved again", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const auto copy = h.opened("deep/er/notes.txt");
    if (c.edited) edit(copy, "unsaved work");
    if (c.heldByProgram) h.setOpen(copy.plain);
    // The container goes while its copy stays; the monitor must choose between dropping the copy
    // and keeping it.
    ASSERT_EQ(::unlink(copy.container.c_str()), 0);

    h.scan(3);
    if (!c.edited && !c.heldByProgram) {
      EXPECT_FALSE(exists(copy.plain));
      EXPECT_FALSE(h.listed(copy.plain));
      std::error_code ec;
      EXPECT_TRUE(std::filesystem::is_empty(h.cache, ec)) << "every folder the copy left empty is gone";
      EXPECT_TRUE(std::filesystem::is_directory(h.cache, ec)) << "the cache folder itself stays";
      EXPECT_FALSE(exists(copy.container));
    } else {
      EXPECT_TRUE(exists(copy.plain));
      EXPECT_TRUE(h.listed(copy.plain));
    }
    if (c.edited) {
      // The changed copy is written to the missing container's path anew; the single notice goes
      // with it.
      EXPECT_EQ(contentOf(copy.container), "enc:unsaved work");
      EXPECT_EQ(h.writer.calls().size(), 1u);
      EXPECT_EQ(h.notices().size(), 1u);
    } else {
      EXPECT_TRUE(h.writer.calls().empty());
      EXPECT_TRUE(h.notices().empty());
    }
  }
}

TEST(SyncBackDirectoryMonitorTest, ScanOfAFolderForgetsOnlyDeletedCopiesInsideIt) {
  Harness h;
  const auto inside = h.opened("x/a.txt");
  const auto outside = h.opened("y/b.txt");
  ASSERT_EQ(::unlink(inside.plain.c_str()), 0);
  ASSERT_EQ(::unlink(outside.plain.c_str()), 0);

  // Only the folder of `inside` is scanned, so only deleted copies under it leave the list; the
  // full scan afterwards forgets the other.
  h.monitor->scanInBackground(std::filesystem::path(inside.plain).parent_path());
  h.monitor->waitUntilIdle();
  EXPECT_FALSE(h.listed(inside.plain));
  EXPECT_TRUE(h.listed(outside.plain));

  h.scan();
  EXPECT_FALSE(h.listed(outside.plain));
}

TEST(SyncBackDirectoryMonitorTest, PeriodicScanDropsIdleCopies) {
  Harness h;
  const auto copy = h.opened("idle.txt");
  ASSERT_TRUE(h.monitor->startMonitoring());
  h.monitor->waitUntilIdle();
  ASSERT_TRUE(exists(copy.plain));

  // 2 h + 1 s passes both the clean-up interval (1200 s) and the expiry age; the timer runs on the
  // harness's main-loop thread, so the test polls instead of relying on waitUntilIdle.
  h.clock.advance(2h + 1s);  // the clean-up timer fires once on the main loop
  EXPECT_TRUE(TestSignal::eventually([&] { return !exists(copy.plain); }));
  h.monitor->stopMonitoring();
}

TEST(SyncBackDirectoryMonitorTest, AccountCleanUpWritesBackFirstAndKeepsWhatCannotGo) {
  Harness h;
  const auto synced = h.opened("a/synced.txt");
  const auto edited = h.opened("a/edited.txt");
  const auto held = h.opened("b/held.txt");
  const auto conflicted = h.opened("b/conflicted.txt");
  edit(edited, "edited before sign-out");
  h.setOpen(held.plain);
  // The container moved on elsewhere: the edit becomes a conflicted copy, never lost.
  edit(conflicted, "local edit");
  put(conflicted.container, "enc:newer elsewhere");
  setModificationTime(conflicted.container, kT0 + 200);
  // A file below the cache that the list does not know has no container to go back to, so the
  // clean-up must leave it.
  put(h.cache + "/unregistered.txt", "nobody knows this one");

  // Flushing runs before deleting, so the edited copy reaches its container and the conflicting
  // edit lands beside its container before either copy is removed.
  EXPECT_EQ(h.monitor->flushAndClearSyncBackCache(), 2u);  // the held copy and the unknown file
  EXPECT_EQ(contentOf(edited.container), "enc:edited before sign-out");
  EXPECT_EQ(contentOf(conflicted.container), "enc:newer elsewhere");
  ASSERT_EQ(conflictedCopiesIn(std::filesystem::path(conflicted.container).parent_path()).size(), 1u);
  for (const auto* gone : {&synced, &edited, &conflicted}) EXPECT_FALSE(exists(gone->plain)) << gone->plain;
  EXPECT_TRUE(exists(held.plain));
  EXPECT_TRUE(exists(h.cache + "/unregistered.txt"));
}

TEST(SyncBackDirectoryMonitorTest, WriteInANewNestedFolderIsWrittenBack) {
  Harness h;
  ASSERT_TRUE(h.monitor->startMonitoring());
  h.monitor->waitUntilIdle();

  const auto copy = h.opened("new/nested/live.txt");  // its folders appear below the cache now
  // The write dates the copy now, later than its registered kT0; the event monitor has to pick up
  // folders created after monitoring began for this write-back to happen.
  put(copy.plain, "typed");                            // a write and close dated now, not kT0
  EXPECT_TRUE(TestSignal::eventually([&] { return contentOf(copy.container) == "enc:typed"; }));
  h.monitor->stopMonitoring();
}

}  // namespace
}  // namespace qx
