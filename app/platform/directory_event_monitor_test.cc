/*
 * Tests DirectoryEventMonitor through a recording delegate. Each test sets the monitor up on a
 * temporary folder and starts it, then either changes files or feeds it a synthetic inotify event,
 * and polls the delegate until the expected folder appears among its reports. RecordingDelegate
 * keeps the reported folder names under a mutex, so the monitor's callbacks and the test's polling
 * can run on different threads. The calls run in a fixed order: setup, start, then stop or
 * release. clear() resets the record between phases, so a later check cannot pass on an earlier
 * report.
 */
#include "app/platform/directory_event_monitor.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/format/format_test_support.h"
#include "common/runtime/test_signal.h"

namespace qx {
namespace {

class RecordingDelegate : public DirectoryEventMonitor::Delegate {
 public:
  void fileModifiedInDirectory(const std::string& directory, DirectoryEventMonitor*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    modified_.push_back(directory);
  }
  void fileRenamedInDirectory(const std::string& directory, DirectoryEventMonitor*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    renamed_.push_back(directory);
  }
  // Compares whole strings, so a report for a parent or child folder does not match the asked one.
  bool sawModified(const std::string& directory) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(modified_.begin(), modified_.end(), directory) != modified_.end();
  }
  bool sawRenamed(const std::string& directory) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(renamed_.begin(), renamed_.end(), directory) != renamed_.end();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    modified_.clear();
    renamed_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> modified_;
  std::vector<std::string> renamed_;
};

TEST(DirectoryEventMonitorTest, NewNestedFoldersAreReportedAndWatched) {
  testing::TempDir dir;
  RecordingDelegate delegate;
  DirectoryEventMonitor monitor;
  ASSERT_TRUE(monitor.setupEventMonitorForDirectory(dir.path(), &delegate, "test"));
  ASSERT_TRUE(monitor.startMonitoring());

  // The inner folders may exist before their parent's watch does; the new top folder is
  // reported so a scan of it finds whatever landed there.
  std::filesystem::create_directories(dir.file("new/inner/most"));
  testing::writeFile(dir.file("new/inner/most/file.txt"), asBytes("first"));
  ASSERT_TRUE(TestSignal::eventually([&] { return delegate.sawModified(dir.file("new")); }));

  // Cleared so that the next check can pass only on a report caused by the second write.
  delegate.clear();
  testing::writeFile(dir.file("new/inner/most/file.txt"), asBytes("second"));
  // The write must be reported against the innermost folder itself. That holds only once the
  // monitor watches the nested folders too, not just the top one.
  EXPECT_TRUE(TestSignal::eventually([&] { return delegate.sawModified(dir.file("new/inner/most")); }));

  std::filesystem::rename(dir.file("new/inner/most/file.txt"), dir.file("new/inner/most/renamed.txt"));
  // A rename inside the folder is expected through fileRenamedInDirectory.
  EXPECT_TRUE(TestSignal::eventually([&] { return delegate.sawRenamed(dir.file("new/inner/most")); }));
  EXPECT_TRUE(monitor.stopMonitoring());
}

TEST(DirectoryEventMonitorTest, QueueOverflowReportsTheWholeFolder) {
  testing::TempDir dir;
  RecordingDelegate delegate;
  DirectoryEventMonitor monitor;
  ASSERT_TRUE(monitor.setupEventMonitorForDirectory(dir.path(), &delegate, std::nullopt));
  ASSERT_TRUE(monitor.startMonitoring());

  // Fed directly instead of filling the real queue: descriptor -1 with IN_Q_OVERFLOW is how
  // inotify reports lost events. The monitor must answer with a report for the whole watched root.
  monitor.handleEvents({{-1, IN_Q_OVERFLOW, ""}});
  EXPECT_TRUE(TestSignal::eventually([&] { return delegate.sawModified(dir.path()); }));
  // This test ends with releaseMonitor, the other with stopMonitoring.
  EXPECT_TRUE(monitor.releaseMonitor());
}

}  // namespace
}  // namespace qx
