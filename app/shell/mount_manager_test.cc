#include "app/shell/mount_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/syncback/sync_back_test_fixture.h"
#include "common/format/format_test_support.h"

namespace qx::testing {
namespace {

using namespace std::chrono_literals;

// A program writing through the view: a forked child (the view shows this test process the raw
// storage, since it is the application's own process). It opens `path`, writes `content`, tells
// the parent, and closes when released. Only async-signal-safe calls in the child.
class ViewWriter {
 public:
  ViewWriter(const std::string& path, const std::string& content) {
    int wrote[2], go[2];
    if (::pipe(wrote) != 0 || ::pipe(go) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(wrote[0]);
      ::close(go[1]);
      // Not the view's device or anything else of the parent's: a child holding the device
      // would keep the view's connection alive and wait on itself.
      for (int other = 3; other < 1024; ++other) {
        if (other != wrote[1] && other != go[0]) ::close(other);
      }
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      char ok = fd >= 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
      (void)!::write(wrote[1], &ok, 1);
      char byte;
      while (::read(go[0], &byte, 1) > 0) {
      }
      const int closed = fd >= 0 ? ::close(fd) : -1;
      ::_exit(ok && closed == 0 ? 0 : 1);
    }
    ::close(wrote[1]);
    ::close(go[0]);
    go_ = go[1];
    char ok = 0;
    wrote_ = pid_ > 0 && ::read(wrote[0], &ok, 1) == 1 && ok == 1;
    ::close(wrote[0]);
  }
  ~ViewWriter() { release(); }
  bool wrote() const { return wrote_; }
  // Lets the child close its file; its exit status (0: written and closed).
  int release() {
    if (go_ >= 0) ::close(go_);
    go_ = -1;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool wrote_ = false;
  int status_ = -1;
};

class RecordingDelegate : public MountManager::Delegate {
 public:
  void didMountCallback() override { add("didMount"); }
  void mountFailedCallback(const std::string& message) override { add("mountFailed: " + message); }
  void willUnmountCallback() override { add("willUnmount"); }
  void forceUnmount() override { add("forceUnmount"); }
  void didUnmountCallback() override { add("didUnmount"); }
  void finalizeUnmountCallback() override { add("finalize"); }
  bool showOpenFiles(const std::string& message) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      openFiles_ = message;
    }
    add("openFiles");
    return cancel;
  }
  void unmountMonitorExpired(const std::string&) override { add("expired"); }
  std::function<void()> quitOperation() override {
    return [this] { add("quit"); };
  }

  void add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  bool waitFor(const std::string& event, std::chrono::milliseconds deadline = 20s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] {
      for (const auto& e : events_) {
        if (e == event || e.rfind(event, 0) == 0) return true;
      }
      return false;
    });
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::string openFiles() {
    std::lock_guard<std::mutex> lock(mutex_);
    return openFiles_;
  }
  std::atomic<bool> cancel{false};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::string openFiles_;
};

// Every file below `folder`, by relative name, with its bytes.
std::map<std::string, std::string> filesIn(const std::string& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    Bytes bytes = readFile(it->path().string());
    out[it->path().string().substr(folder.size())] = std::string(bytes.begin(), bytes.end());
  }
  return out;
}

class MountManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() + "/data/Quelvix/Secure";
    mount = dir.path() + "/Dropbox/Secure";
    syncBack = dir.path() + "/cache/Quelvix SyncBack";
    std::filesystem::create_directories(dir.path() + "/Dropbox");
  }
  void TearDown() override {
    manager.reset();
    ::umount2(mount.c_str(), MNT_DETACH);  // only matters when a test failed half-way
  }

  MountManager::Services services() {
    MountManager::Services s;
    s.paths = [this](std::string*) { return std::optional<MountManager::Paths>(MountManager::Paths{root, mount}); };
    s.stopDropbox = [this] {
      log("stopDropbox");
      return true;
    };
    s.startDropbox = [this] {
      log("startDropbox");
      return true;
    };
    s.isDropboxRunning = [this] { return dropboxRunning.load(); };
    s.startRecovery = [this] { log("recovery"); };
    s.enforceRecovery = [this] { log("enforceRecovery"); };
    s.publishConfiguration = [this](const nlohmann::json& record) {
      log(record.contains("securePath") ? "publish" : "withdraw");
    };
    s.stopReplays = [this] { log("stopReplays"); };
    s.secureStorage = [this](const std::string&) { log("secure"); };
    s.makeView = [this](const MountManager::Paths& paths) {
      ViewSession::Settings settings;
      settings.rootPath = paths.rootPath;
      settings.mountPath = paths.mountPath;
      settings.syncBackFolder = syncBack;
      settings.collaborators.decrypter = &decrypter;
      settings.collaborators.material = &user;
      settings.collaborators.keyStore = &keys;
      settings.collaborators.recoveryPath = dir.path() + "/cache/Recovered";
      settings.collaborators.startHeartBeat = false;
      settings.ports.isBusy = [this] { return manager && manager->isBusy(); };
      return std::make_unique<ViewSession>(std::move(settings));
    };
    return s;
  }

  void start(MountManager::Options options = {}) {
    manager = std::make_unique<MountManager>(services(), &delegate, options);
    ASSERT_TRUE(manager->startMount());
    ASSERT_TRUE(delegate.waitFor("didMount")) << ::testing::PrintToString(delegate.events());
    ASSERT_TRUE(manager->isMounted());
  }

  // Unmounts and waits for the callback.
  void unmount() {
    manager->startUnmount([this] { delegate.add("done"); });
    ASSERT_TRUE(delegate.waitFor("done")) << ::testing::PrintToString(delegate.events());
  }

  // A container of `content` named `name` in `folder`, as another machine writes it.
  void putContainer(const std::string& folder, const std::string& name, const std::string& content) {
    const std::string plain = dir.path() + "/plain-" + name;
    writeFile(plain, asBytes(content));
    std::filesystem::create_directories(folder);
    QuelvixFileWriterV2 writer(user, &keys);
    ASSERT_TRUE(writer.encrypt(plain, folder + "/" + name, true));
    ::unlink(plain.c_str());
  }

  std::optional<std::string> plainAt(const std::string& container) { return decryptWith(keys, container); }

  void log(const std::string& what) {
    std::lock_guard<std::mutex> lock(logMutex);
    calls.push_back(what);
  }
  std::vector<std::string> callLog() {
    std::lock_guard<std::mutex> lock(logMutex);
    return calls;
  }
  bool syncBackEmpty() {
    for (const auto& [name, bytes] : filesIn(syncBack)) {
      (void)bytes;
      if (name.find("/.") == std::string::npos) return false;  // the engine's own database files aside
    }
    return true;
  }

  TempDir dir;
  std::string root, mount, syncBack;
  StaticUserKeyMaterial user = testUser();
  KeyMap keys;
  DirectDecrypter decrypter{keys};
  RecordingDelegate delegate;
  std::unique_ptr<MountManager> manager;
  std::atomic<bool> dropboxRunning{false};
  std::mutex logMutex;
  std::vector<std::string> calls;
};

// Folder preparation: which layouts mount, and that nothing is lost or duplicated either way.
TEST_F(MountManagerTest, PreparationTable) {
  enum State { Missing, Empty, Full };
  struct Row {
    State root, mount;
    bool mounts;
  } rows[] = {
      {Missing, Missing, true}, {Missing, Empty, true}, {Missing, Full, true}, {Empty, Missing, true},
      {Empty, Empty, true},     {Empty, Full, true},    {Full, Missing, true}, {Full, Empty, true},
      {Full, Full, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE("row " + std::to_string(n));
    const std::string base = dir.path() + "/prep" + std::to_string(n++);
    MountManager::Paths paths{base + "/data/Quelvix/Secure", base + "/Dropbox/Secure"};
    std::filesystem::create_directories(base + "/Dropbox");
    auto make = [&](State state, const std::string& folder, const std::string& file) {
      if (state == Missing) return;
      std::filesystem::create_directories(folder);
      if (state == Full) writeFile(folder + "/" + file, asBytes("bytes of " + file));
    };
    make(row.root, paths.rootPath, "stored.quelvix");
    make(row.mount, paths.mountPath, "synced.quelvix");
    auto before = filesIn(paths.rootPath);
    for (auto& [name, bytes] : filesIn(paths.mountPath)) before[name] = bytes;

    MountManager probe(services(), &delegate);
    std::string message;
    EXPECT_EQ(probe.shouldMountAtPath(paths, &message), row.mounts) << message;

    auto after = filesIn(paths.rootPath);
    auto atMount = filesIn(paths.mountPath);
    if (row.mounts) {
      EXPECT_TRUE(atMount.empty()) << "the mount point must be empty";
      struct stat st {};
      EXPECT_EQ(::stat(paths.mountPath.c_str(), &st), 0);
    } else {
      EXPECT_FALSE(message.empty());
    }
    for (auto& [name, bytes] : atMount) after[name] = bytes;
    EXPECT_EQ(after, before);
  }
}

// A whole life: the secure folder moves into storage, a program saves through the view, and the
// unmount writes it back, cleans up the working copies and moves the storage back.
TEST_F(MountManagerTest, MountsServesAndMovesTheStorageBack) {
  putContainer(mount, "old.txt.quelvix", "old content");
  start();
  EXPECT_TRUE(std::filesystem::exists(root + "/old.txt.quelvix"));
  {
    ViewWriter writer(mount + "/new.txt", "written through the view");
    ASSERT_TRUE(writer.wrote());
    EXPECT_EQ(writer.release(), 0);
  }
  unmount();
  EXPECT_FALSE(manager->isMounted());
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_EQ(plainAt(mount + "/old.txt.quelvix").value_or("?"), "old content");
  EXPECT_EQ(plainAt(mount + "/new.txt.quelvix").value_or("?"), "written through the view");
  EXPECT_FALSE(std::filesystem::exists(mount + "/new.txt"));
  EXPECT_TRUE(syncBackEmpty());

  // Dropbox is stopped before the folder moves in either direction and started after.
  const auto log = callLog();
  auto at = [&](const std::string& what, std::size_t from = 0) {
    for (std::size_t i = from; i < log.size(); ++i) {
      if (log[i] == what) return i;
    }
    return log.size();
  };
  const auto firstStop = at("stopDropbox");
  EXPECT_LT(firstStop, at("secure"));
  EXPECT_LT(at("secure"), at("publish"));
  const auto withdraw = at("withdraw");
  EXPECT_LT(withdraw, log.size());
  EXPECT_LT(at("stopDropbox", at("publish")), withdraw);
  EXPECT_LT(at("stopReplays"), log.size());
}

TEST_F(MountManagerTest, RefusesWhileTheSyncClientRuns) {
  putContainer(mount, "a.quelvix", "a");
  dropboxRunning = true;
  manager = std::make_unique<MountManager>(services(), &delegate);
  ASSERT_TRUE(manager->startMount());
  ASSERT_TRUE(delegate.waitFor("mountFailed"));
  EXPECT_FALSE(manager->isMounted());
  EXPECT_TRUE(std::filesystem::exists(mount + "/a.quelvix"));
  EXPECT_FALSE(std::filesystem::exists(root));
}

// A program holding a file keeps the view; the log names the file and its program, and closing
// it lets the next pass unmount with the content written back.
TEST_F(MountManagerTest, WaitsForAHeldFileAndNamesIt) {
  MountManager::Options options;
  options.passInterval = 50ms;
  options.forcedAttemptEvery = 2;
  start(options);
  ViewWriter writer(mount + "/held.txt", "held");
  ASSERT_TRUE(writer.wrote());
  manager->startUnmount([this] { delegate.add("done"); });
  ASSERT_TRUE(delegate.waitFor("openFiles"));
  EXPECT_NE(delegate.openFiles().find("1) held.txt ("), std::string::npos) << delegate.openFiles();
  EXPECT_TRUE(manager->isMounted());
  EXPECT_EQ(writer.release(), 0);
  ASSERT_TRUE(delegate.waitFor("done"));
  EXPECT_EQ(plainAt(mount + "/held.txt.quelvix").value_or("?"), "held");
}

// At the watchdog's expiry a file still open with unsaved changes is written back before the
// view is taken away; nothing is lost.
TEST_F(MountManagerTest, ExpiryWritesBackAnOpenDirtyFile) {
  MountManager::Options options;
  options.passInterval = 50ms;
  options.forcedAttemptEvery = 2;
  options.watchdog = 300ms;
  options.loopWait = 2000ms;
  start(options);
  ViewWriter writer(mount + "/dirty.txt", "unsaved work");
  ASSERT_TRUE(writer.wrote());
  unmount();
  EXPECT_TRUE(delegate.waitFor("expired", 0ms));
  EXPECT_FALSE(manager->isMounted());
  writer.release();
  EXPECT_EQ(plainAt(mount + "/dirty.txt.quelvix").value_or("?"), "unsaved work")
      << ::testing::PrintToString(filesIn(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(mount + "/dirty.txt"));
}

// A shutdown does not wait for open files: what was written is in its container, the view is
// gone, the storage is back in place, and the sync client is not started again.
TEST_F(MountManagerTest, AShutdownDetachesAtOnceAndLosesNothing) {
  start();
  ViewWriter writer(mount + "/held.txt", "saved before the shutdown");
  ASSERT_TRUE(writer.wrote());
  manager->startShutdownUnmount([this] { delegate.add("done"); });
  ASSERT_TRUE(delegate.waitFor("done")) << ::testing::PrintToString(delegate.events());
  EXPECT_FALSE(manager->isMounted());
  writer.release();
  EXPECT_EQ(plainAt(mount + "/held.txt.quelvix").value_or("?"), "saved before the shutdown")
      << ::testing::PrintToString(filesIn(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(root));
  const auto recorded = callLog();
  // The mount stops and starts the sync client too: what counts is after the last stop.
  const auto stopped = std::find(recorded.rbegin(), recorded.rend(), "stopDropbox").base();
  ASSERT_NE(stopped, recorded.begin()) << ::testing::PrintToString(recorded);
  EXPECT_EQ(std::find(stopped, recorded.end(), "startDropbox"), recorded.end()) << ::testing::PrintToString(recorded);
  EXPECT_NE(std::find(stopped, recorded.end(), "stopReplays"), recorded.end());
}

TEST_F(MountManagerTest, CancelKeepsTheViewAndDropsTheCallbacks) {
  MountManager::Options options;
  options.passInterval = 50ms;
  start(options);
  ViewWriter writer(mount + "/held.txt", "held");
  ASSERT_TRUE(writer.wrote());
  delegate.cancel = true;
  manager->startUnmount([this] { delegate.add("done"); });
  ASSERT_TRUE(delegate.waitFor("openFiles"));
  // The cancel ends the busy state and publishes the configuration again.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (manager->isBusy() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  int publishes = 0;
  for (const auto& c : callLog()) publishes += c == "publish";
  EXPECT_EQ(publishes, 2);
  EXPECT_TRUE(manager->isMounted());
  EXPECT_FALSE(manager->isBusy());
  delegate.cancel = false;
  EXPECT_EQ(writer.release(), 0);
  unmount();
  const auto events = delegate.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "done"), 1) << "the cancelled callback must not run";
  EXPECT_EQ(plainAt(mount + "/held.txt.quelvix").value_or("?"), "held");
}

// Unmounted from outside: the application is told to quit and the storage still moves back.
TEST_F(MountManagerTest, AnOutsideUnmountQuitsAndMovesTheStorageBack) {
  putContainer(mount, "kept.quelvix", "kept");
  start();
  ASSERT_EQ(::umount2(mount.c_str(), 0), 0) << std::strerror(errno);
  ASSERT_TRUE(delegate.waitFor("quit")) << ::testing::PrintToString(delegate.events());
  EXPECT_FALSE(manager->isMounted());
  EXPECT_EQ(plainAt(mount + "/kept.quelvix").value_or("?"), "kept");
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST_F(MountManagerTest, SecondUnmountRequestOnlyQueuesItsCallback) {
  start();
  std::mutex orderMutex;
  std::vector<int> order;
  manager->startUnmount([&] {
    std::lock_guard<std::mutex> lock(orderMutex);
    order.push_back(1);
  });
  manager->startUnmount([&] {
    std::lock_guard<std::mutex> lock(orderMutex);
    order.push_back(2);
    delegate.add("done");
  });
  ASSERT_TRUE(delegate.waitFor("done"));
  std::lock_guard<std::mutex> lock(orderMutex);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace qx::testing
