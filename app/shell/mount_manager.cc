/*
 * Mounts and unmounts a decrypted view, doing all view work on the "qx-mount" loop thread; public
 * calls post to it. Before a mount, the storage folder and the mount folder are reconciled so that
 * the data sits at rootPath and mountPath is an empty folder. The view is then mounted, with one
 * retry after forced recovery. An unmount queues selectors. It tries a polite unmount, then polls
 * open files on a timer until it succeeds, the user cancels, or a watchdog detaches the view
 * lazily. didUnmount and finishUnmountSequence close every unmount. notifyStateChange starts or
 * stops the surrounding services for each state.
 */
#include "app/shell/mount_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/fs/quelvix_fuse.h"
#include "app/platform/command_runner.h"
#include "app/shell/open_files_monitor.h"
#include "common/runtime/notification_center.h"
#include "common/server/deployment.h"
#include "common/util/log.h"

namespace qx {

const char* const MountManager::kStatusNotification = "BusyStatusDidChange";
// Shared by all instances and never reset; it numbers forced unmount attempts in the log.
std::atomic<int> MountManager::attempts_{0};

namespace {

// logind waits about five seconds for a delay inhibitor; the detach gets a part of that.
constexpr std::chrono::seconds kShutdownLoopWait{2};

// Entries of a folder: 0 when missing or empty, -1 when it cannot be listed (never taken for
// empty, so nothing is moved over it).
long entriesIn(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  // A missing folder counts as empty, so a first mount can proceed; any other open error, such as
  // a permission error, gives -1.
  if (dir == nullptr) return errno == ENOENT ? 0 : -1;
  long n = 0;
  // readdir returns null both at the end and on an error, so errno is cleared first and checked
  // afterwards to tell the two apart.
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    ++n;
  }
  const bool failed = errno != 0;
  ::closedir(dir);
  return failed ? -1 : n;
}

// The error code is ignored. Success means a directory exists afterwards, so a folder that already
// existed also counts.
bool makeFolders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parentOf(const std::string& path) {
  // For example, "/a/b" gives "/a", "/a" gives "/", and "a" (no slash) also gives "/".
  const auto slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// A view left behind by a killed process is detached before anything else happens at that
// place. It is found in mountinfo, never by touching it: a dead daemon may hold a request nobody
// answers, and a stat of the folder would then wait for ever. Its connection is cut off first.
void detachDeadMount(const std::string& mountPath) {
  // Does nothing unless a FUSE device is found for this path.
  if (!QuelvixFuse::fuseDeviceAt(mountPath)) return;
  Log::write(Log::Level::Warning, "A dead mount was left at %s; detaching it", mountPath.c_str());
  (void)QuelvixFuse::abortConnectionAt(mountPath);
  // When running as root, the view is detached lazily and without following a symlink; otherwise
  // fusermount3 does a lazy unmount with a 30-second limit. Both results are ignored.
  if (::geteuid() == 0) {
    (void)::umount2(mountPath.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
  } else {
    (void)CommandRunner::run({"fusermount3", "-u", "-z", "-q", "--", mountPath}, std::chrono::seconds(30));
  }
}

}  // namespace

MountManager::MountManager(Services services, Delegate* delegate)
    : MountManager(std::move(services), delegate, Options()) {}

MountManager::MountManager(Services services, Delegate* delegate, Options options)
    : services_(std::move(services)), delegate_(delegate), options_(options), thread_("qx-mount") {}

// Teardown runs on the loop thread, which owns view_ and the timers, and the destructor waits for
// it. Replays stop before finish so that none reach the view.
MountManager::~MountManager() {
  thread_.loop().postAndWait([this] {
    stopTimers();
    if (view_) {
      call(services_.stopReplays);
      view_->finish();
      view_.reset();
      mounted_ = false;
    }
  });
  thread_.join();
}

bool MountManager::startMount() {
  bool expected = false;
  // busy_ admits only one mount start at a time. It is cleared here when already mounted;
  // otherwise notifyStateChange clears it on the thread. A failed post returns false and leaves
  // busy_ set.
  if (!busy_.compare_exchange_strong(expected, true)) return false;
  if (mounted_) {
    busy_ = false;
    return false;
  }
  return thread_.loop().post([this] { mountOnThread(); });
}

void MountManager::mountOnThread() {
  // Arguments are (isMount, busy, status). (true,true,true) stops the sync client before any
  // folder moves, (true,false,false) reports a failure, and (true,false,true) reports success.
  notifyStateChange(true, true, true);
  std::string message;
  if (!beginMount(&message)) {
    Log::write(Log::Level::Error, "Mounting failed: %s", message.c_str());
    notifyStateChange(true, false, false);
    if (delegate_ != nullptr) delegate_->mountFailedCallback(message);
    return;
  }
  Log::line(Log::Level::Info, "MountManager::didMountCallback");
  notifyStateChange(true, false, true);
  if (delegate_ != nullptr) delegate_->didMountCallback();
  Log::line(Log::Level::Info, "MountManager::didMountCallback done");
}

bool MountManager::beginMount(std::string* message) {
  if (!services_.paths || !services_.makeView) {
    *message = "The secure folder is not configured.";
    return false;
  }
  auto paths = services_.paths(message);
  if (!paths) return false;
  {
    // The paths are guarded by a lock because currentPaths reads them from other threads.
    std::lock_guard<std::mutex> lock(pathsMutex_);
    paths_ = *paths;
  }
  // Moving the folder under a running sync client would make it sync a deletion.
  if (services_.isDropboxRunning && services_.isDropboxRunning()) {
    *message = "Dropbox could not be stopped, so the Quelvix folder was not opened. Quit Dropbox and try again.";
    return false;
  }
  // A dead mount is detached before shouldMountAtPath lists the folders, since listing it could
  // block.
  detachDeadMount(paths->mountPath);
  if (!shouldMountAtPath(*paths, message)) return false;
  if (services_.secureStorage) services_.secureStorage(paths->rootPath);

  for (;;) {
    view_ = services_.makeView(*paths);
    if (!view_) {
      *message = "The decrypted view could not be created.";
      return false;
    }
    const ViewSession* session = view_.get();
    // The handler may fire on another thread, so it posts back to the mount thread. It also passes
    // the session pointer, which lets viewLoopEnded ignore a view that has since been replaced.
    view_->setLoopEndedHandler([this, session] {
      thread_.loop().post([this, session] { viewLoopEnded(session); });
    });
    unmountHandled_ = false;
    const int rc = view_->mount();
    if (rc == 0) break;
    Log::line(Log::Level::Warning, "MountManager::mountFailedCallback");
    view_.reset();
    // mountFailures_ is reset only when configuration is published, so only the first failure
    // after a success is retried. A second failure reports rc through strerror.
    if (++mountFailures_ == 1) {
      // The first failure may be a stale mount: recover by force and try once more.
      call(services_.enforceRecovery);
      detachDeadMount(paths->mountPath);
      if (!makeFolders(paths->mountPath)) {
        *message = "The secure folder could not be made at " + paths->mountPath + ".";
        return false;
      }
      continue;
    }
    *message = std::string("The decrypted view could not be mounted: ") + std::strerror(rc);
    return false;
  }
  mounted_ = true;
  return true;
}

bool MountManager::shouldMountAtPath(const Paths& paths, std::string* message) {
  const std::string& root = paths.rootPath;
  const std::string& mount = paths.mountPath;
  // Example outcomes: with root and mount both empty, both folders are made. With data only in
  // root, an empty mount folder is made. With data only in mount, it is renamed to root. With data
  // in both, the mount is refused.
  long r = entriesIn(root);
  long m = entriesIn(mount);
  if (r != 0) {
    Log::write(Log::Level::Warning, "shouldMountAtPath detected rootPath at %s", root.c_str());
    call(services_.startRecovery);
    // Recovery may have moved the storage back: decide on what is there now.
    r = entriesIn(root);
    m = entriesIn(mount);
  }
  if (r < 0 || m < 0) {
    // Never taken for empty: nothing is moved or mounted over what cannot be seen.
    *message = "The secure folder or the storage folder cannot be read.";
    return false;
  }
  // The empty root is removed first, so that the no-replace rename below is allowed to create it.
  if (r == 0) (void)::rmdir(root.c_str());  // only ever an empty folder
  // Mount is empty here. If root holds data, only an empty mount folder is needed; if neither
  // holds data, both are created.
  if (m == 0) {
    (void)::rmdir(mount.c_str());
    if (r != 0) {
      if (makeFolders(mount)) return true;
      *message = "The secure folder could not be made at " + mount + ".";
      return false;
    }
    if (makeFolders(root) && makeFolders(mount)) return true;
    *message = "The storage folder or the secure folder could not be made.";
    return false;
  }
  // Data is only at mount: its parent is ensured, then mount is renamed to root.
  if (r == 0) {
    if (!makeFolders(parentOf(root))) {
      *message = "The storage folder could not be made at " + parentOf(root) + ".";
      return false;
    }
    // One rename on one file system; never a copy.
    if (::renameat2(AT_FDCWD, mount.c_str(), AT_FDCWD, root.c_str(), RENAME_NOREPLACE) != 0) {
      *message = "The secure folder could not be moved to " + root + ": " + std::strerror(errno) + ".";
      return false;
    }
    if (makeFolders(mount)) return true;
    // Put it back rather than leave the user without the folder.
    (void)::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, mount.c_str(), RENAME_NOREPLACE);
    *message = "The secure folder could not be made at " + mount + ".";
    return false;
  }
  *message = "Both the secure folder and the storage folder hold files; the folder was not opened so that nothing "
             "is mixed up. Recovery was started.";
  return false;
}

void MountManager::postUnmountAtPath(const Paths& paths) {
  // After a view ends, mountPath should be empty; leftover entries start recovery before anything
  // is moved back.
  const long m = entriesIn(paths.mountPath);
  if (m != 0) {
    Log::write(Log::Level::Warning, "postUnmountAtPath detected mountPath at %s", paths.mountPath.c_str());
    call(services_.startRecovery);
  }
  const long r = entriesIn(paths.rootPath);
  // Mount is listed again because recovery may have changed it. The storage moves back only onto
  // an empty mount folder.
  if (r != 0 && entriesIn(paths.mountPath) == 0) {
    if (::rmdir(paths.mountPath.c_str()) != 0 && errno != ENOENT) {
      Log::write(Log::Level::Error, "The secure folder %s could not be freed: %s", paths.mountPath.c_str(),
                 std::strerror(errno));
      return;
    }
    if (::renameat2(AT_FDCWD, paths.rootPath.c_str(), AT_FDCWD, paths.mountPath.c_str(), RENAME_NOREPLACE) != 0) {
      Log::write(Log::Level::Error, "The storage could not be moved back to %s: %s", paths.mountPath.c_str(),
                 std::strerror(errno));
      (void)::mkdir(paths.mountPath.c_str(), 0700);
    }
  }
}

void MountManager::notifyStateChange(bool isMount, bool busy, bool status) {
  Log::write(Log::Level::Info, "notifyStateChange isMount:%d busy:%d status:%d", isMount, busy, status);
  std::optional<Paths> paths = currentPaths();
  auto publish = [&] {
    if (services_.publishConfiguration && paths) {
      services_.publishConfiguration(nlohmann::json{{"securePath", paths->mountPath}});
    }
    // Failures counted by beginMount restart from zero after each successful mount or cancel.
    mountFailures_ = 0;
  };
  // Branch order matters. Mount start stops the sync client. A finished mount restarts everything.
  // A failed mount only restarts the sync client. Unmount start stops services and replays. A
  // finished unmount moves storage back. A cancel republishes and restarts services.
  if (isMount && busy) {
    call(services_.stopDropbox);
  } else if (isMount && status) {
    publish();
    call(services_.restartFinder);
    call(services_.startDropbox);
    call(services_.restartWatchdog);
    call(services_.startCleanup);
    // Replays need a view, so they start only while one exists.
    if (services_.startReplays && view_) services_.startReplays(*view_);
  } else if (isMount) {
    call(services_.startDropbox);
  } else if (busy) {
    call(services_.stopWatchdog);
    call(services_.closeFinderWindows);
    call(services_.stopDropbox);
    // No synthetic event may reach the view (or the folder moved back) after this.
    call(services_.stopReplays);
    // Publishing an empty object withdraws the secure path from clients.
    if (services_.publishConfiguration) services_.publishConfiguration(nlohmann::json::object());
  } else if (status) {
    if (paths) postUnmountAtPath(*paths);
    // During shutdown, storage is still moved back, but no service is restarted.
    if (!shuttingDown_) {
      call(services_.restartFinder);
      call(services_.startDropbox);
      call(services_.startCleanup);
    }
  } else {
    publish();
    call(services_.startDropbox);
    call(services_.restartWatchdog);
    if (services_.startReplays && view_) services_.startReplays(*view_);
  }
  isMount_ = isMount;
  // Storing busy_ here is what releases, or keeps, the guard that startMount checks.
  busy_ = busy;
  NotificationCenter::defaultCenter().postNotification(kStatusNotification, this);
}

bool MountManager::startUnmount(std::function<void()> method) {
  UnmountSelector selector;
  selector.method = std::move(method);
  return startUnmount(std::move(selector));
}

bool MountManager::startUnmount(UnmountSelector selector) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(selectorsMutex_);
    // Only the request that finds the queue empty posts a sequence; later requests just wait for
    // their selector to run at the end. The function never returns false.
    first = unmountSelectors_.empty();
    unmountSelectors_.push_back(std::move(selector));
  }
  if (first) thread_.loop().post([this] { startUnmountSequence(); });
  return true;
}

void MountManager::startShutdownUnmount(std::function<void()> method) {
  if (method) {
    std::lock_guard<std::mutex> lock(selectorsMutex_);
    UnmountSelector selector;
    selector.method = std::move(method);
    unmountSelectors_.push_back(std::move(selector));
  }
  // A shutdown is posted even without a method and even if a sequence is already running.
  thread_.loop().post([this] { shutdownOnThread(); });
}

void MountManager::shutdownOnThread() {
  Log::line(Log::Level::Info, "MountManager::shutdownUnmount");
  shuttingDown_ = true;
  // With no view, or an unmount already handled, only the queued selectors run.
  if (!view_ || unmountHandled_) {
    finishUnmountSequence();
    return;
  }
  stopTimers();
  // When an unmount was already armed, its notification has already stopped the services.
  if (!unmountArmed_) {
    unmountArmed_ = true;
    notifyStateChange(false, true, true);  // the sync client and the replays stop first
  }
  // Whatever was saved is in its container before the view goes; what is saved while it
  // detaches is written back by finish().
  view_->writeBackChanged();
  view_->unmountLazily(false);
  // Each wait lasts up to two seconds, so both stages together stay under logind's delay of about
  // five seconds.
  if (!view_->waitUntilLoopEnded(kShutdownLoopWait)) {
    view_->writeBackChanged();
    view_->unmountLazily(true);
    (void)view_->waitUntilLoopEnded(kShutdownLoopWait);
  }
  didUnmount();
}

void MountManager::startUnmountSequence() {
  Log::line(Log::Level::Info, "MountManager::startUnmountSequence");
  if (!view_) {
    finishUnmountSequence();
    return;
  }
  notifyStateChange(false, true, true);
  // When an unmount is already under way, the state is only announced again.
  if (unmountArmed_) return;
  unmountArmed_ = true;
  Log::line(Log::Level::Info, "MountManager::unmount attempt 0 (light)");
  const int rc = view_->unmountPolitely();
  const bool success = rc == 0 && view_->waitUntilLoopEnded(options_.loopWait);
  Log::write(Log::Level::Info, "MountManager::unmount (success:%d errno:%d)", success, success ? 0 : rc);
  if (success) {
    didUnmount();
    return;
  }
  Log::line(Log::Level::Info, "MountManager::startUnmountSequence retry unmount");
  Log::line(Log::Level::Info, "MountManager::startOpenFilesMonitor");
  pass_ = 0;
  // lastCount_ starts at the largest value, so the first pass always logs the descriptor list.
  lastCount_ = static_cast<std::size_t>(-1);
  monitorPass();
  // The first pass may already have finished the unmount; the repeating timer is added only while
  // it is still pending.
  if (unmountArmed_ && view_ && !unmountHandled_) {
    monitorTimer_ = thread_.loop().addTimer(options_.passInterval, true, [this] { monitorPass(); });
  }
}

void MountManager::monitorPass() {
  if (!view_ || !unmountArmed_ || unmountHandled_) {
    monitorTimer_.invalidate();
    return;
  }
  const auto records = view_->fs().fileDescriptorManager().getOpenFileDescriptors();
  std::size_t count = 0;
  const std::string message = OpenFilesMonitor::openFilesMessage(records, &count);
  if (count != lastCount_) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [id, record] : records) {
      (void)id;
      list.push_back(record.toJson());
    }
    Log::write(Log::Level::Info, "fileDescriptors: %s", list.dump().c_str());
    lastCount_ = count;
  }
  const int pass = pass_++;
  // A forced attempt runs when nothing is open, or every forcedAttemptEvery passes, which always
  // includes pass 0. With 5, that means passes 0, 5, 10, plus any pass where the count is 0.
  if (count == 0 || pass % options_.forcedAttemptEvery == 0) {
    if (forcedAttempt()) {
      monitorTimer_.invalidate();
      if (delegate_ != nullptr) delegate_->closeOpenFilesWindow();
      return;
    }
    // Name what holds the view, for a run without a window.
    if (const auto paths = currentPaths()) {
      for (const auto& holder : OpenFilesMonitor::holdersOf(paths->mountPath)) {
        Log::write(Log::Level::Info, "Still using the Quelvix folder: %s", holder.c_str());
      }
    }
  }
  // A true return from the delegate cancels the unmount: polling stops, the window closes, and the
  // queued selectors are dropped.
  if (delegate_ != nullptr && delegate_->showOpenFiles(message)) {
    monitorTimer_.invalidate();
    delegate_->closeOpenFilesWindow();
    cancelOnThread();
  }
}

bool MountManager::forcedAttempt() {
  // The one-shot watchdog is armed only once.
  if (!unmountMonitorTimer_.isValid()) {
    Log::line(Log::Level::Info, "MountManager::runUnmountMonitor");
    // Counted from the first forced attempt and never pushed back, so a view held open for
    // good still ends.
    unmountMonitorTimer_ = thread_.loop().addTimer(options_.watchdog, false, [this] { unmountMonitorExpired(); });
  }
  const int attempt = ++attempts_;
  Log::write(Log::Level::Info, "MountManager::unmount attempt %d (FD count %lu)", attempt,
             static_cast<unsigned long>(view_->openDescriptorCount()));
  const int rc = view_->unmountPolitely();
  const bool success = rc == 0 && view_->waitUntilLoopEnded(options_.loopWait);
  Log::write(Log::Level::Info, "MountManager::unmount (success:%d errno:%d)", success, success ? 0 : rc);
  if (success) didUnmount();
  return success;
}

void MountManager::unmountMonitorExpired() {
  Log::line(Log::Level::Warning, "unmountMonitorExpired");
  monitorTimer_.invalidate();
  // If the view already unmounted, expiry only stops polling.
  if (!view_ || unmountHandled_) return;
  if (delegate_ != nullptr) {
    delegate_->closeOpenFilesWindow();
    delegate_->unmountMonitorExpired(
        "Quelvix encountered a problem while unmounting your Quelvix folder. Please email " +
        Deployment::load().supportEmail + " if you need any assistance.");
  }
  // Nothing unsaved may be lost to the forced unmount: write back, detach, write back what was
  // saved meanwhile, then cut the remaining requests off.
  view_->writeBackChanged();
  view_->unmountLazily(false);
  if (!view_->waitUntilLoopEnded(options_.loopWait)) {
    view_->writeBackChanged();
    view_->unmountLazily(true);
    (void)view_->waitUntilLoopEnded(options_.loopWait);
  }
  // Recovery is enforced after the forced detach, before didUnmount moves the storage back.
  call(services_.enforceRecovery);
  didUnmount();
}

void MountManager::viewLoopEnded(const ViewSession* session) {
  // Stale sessions and ends that come after an unmount has been handled are ignored.
  if (!view_ || view_.get() != session || unmountHandled_) return;
  // Not armed means the view ended without any request from here, so services are stopped now and
  // the delegate's quit operation is queued.
  if (!unmountArmed_) {
    // Unmounted from outside (or ejected): nothing may sync while the folder is moved back.
    Log::line(Log::Level::Info, "MountManager::willUnmountCallback");
    if (delegate_ != nullptr) delegate_->willUnmountCallback();
    unmountArmed_ = true;
    if (delegate_ != nullptr) delegate_->forceUnmount();
    notifyStateChange(false, true, true);
    std::function<void()> quit = delegate_ != nullptr ? delegate_->quitOperation() : std::function<void()>();
    if (quit) {
      std::lock_guard<std::mutex> lock(selectorsMutex_);
      UnmountSelector selector;
      selector.method = std::move(quit);
      unmountSelectors_.push_back(std::move(selector));
    }
  }
  didUnmount();
}

void MountManager::didUnmount() {
  // Forced attempts, loop-end posts, shutdown and the watchdog can all reach this point; the flag
  // makes sure only the first one proceeds.
  if (unmountHandled_) return;
  unmountHandled_ = true;
  Log::line(Log::Level::Info, "MountManager::didUnmountCallback");
  stopTimers();
  if (delegate_ != nullptr) delegate_->didUnmountCallback();
  finishUnmountSequence();
}

void MountManager::finishUnmountSequence() {
  Log::line(Log::Level::Info, "MountManager::finishUnmountSequence");
  if (view_) {
    view_->finish();  // the loop has ended: copies are written back or kept, never lost
    view_.reset();
    mounted_ = false;
    unmountArmed_ = false;
    // This call moves the storage back and restarts services, unless a shutdown is in progress.
    notifyStateChange(false, false, true);
  }
  Log::line(Log::Level::Info, "MountManager::finalizeUnmountCallback");
  if (delegate_ != nullptr) delegate_->finalizeUnmountCallback();
  std::vector<UnmountSelector> selectors;
  {
    std::lock_guard<std::mutex> lock(selectorsMutex_);
    // The queue is taken empty, so selectors queued from now on start a new sequence.
    selectors.swap(unmountSelectors_);
  }
  // Outside the lock: a callback may start another unmount or a mount.
  for (const auto& selector : selectors) selector.perform();
}

void MountManager::cancelUnmount() {
  thread_.loop().post([this] { cancelOnThread(); });
}

void MountManager::cancelOnThread() {
  Log::line(Log::Level::Info, "MountManager::cancelUnmount");
  {
    std::lock_guard<std::mutex> lock(selectorsMutex_);
    unmountSelectors_.clear();
  }
  stopTimers();
  unmountArmed_ = false;
  // The view is still mounted, so this republishes the path and restarts the sync client, the
  // watchdog and the replays.
  notifyStateChange(false, false, false);
}

void MountManager::stopTimers() {
  monitorTimer_.invalidate();
  if (unmountMonitorTimer_.isValid()) Log::line(Log::Level::Info, "MountManager::stopUnmountMonitor");
  unmountMonitorTimer_.invalidate();
}

std::size_t MountManager::openDescriptorCount() {
  std::size_t count = 0;
  // view_ belongs to the loop thread, so the count is read there while the caller blocks.
  thread_.loop().postAndWait([&] { count = view_ ? view_->openDescriptorCount() : 0; });
  return count;
}

std::optional<MountManager::Paths> MountManager::currentPaths() {
  std::lock_guard<std::mutex> lock(pathsMutex_);
  // Returns a copy, which stays empty until a mount has obtained paths.
  return paths_;
}

}  // namespace qx
