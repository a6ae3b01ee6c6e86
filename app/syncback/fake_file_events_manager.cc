/*
 * Turns the view's change reports into replays that watchers hear under the other name. Each
 * report carries a view path and a route; fakePath maps it to a container mount path, and enqueue
 * puts the replay on a queue that runs them one at a time. A queued replay first rechecks that no
 * stop or restart happened since it was queued, and that the mount point still carries the
 * recorded device, before it acts. Moves and removals run inside a StandIn, so the replay thread
 * finds the old name present. Touched folders are collected and later marked by the heartbeat,
 * once activity has been quiet long enough.
 */
#include "app/syncback/fake_file_events_manager.h"

#include "app/fs/quelvix_fuse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <utility>
#include <vector>

#include "app/fs/quelvix_fuse.h"
#include "app/syncback/dropbox_helper.h"
#include "common/runtime/thread.h"
#include "common/util/log.h"

namespace qx {
namespace {

constexpr const char* kContainerSuffix = ".quelvix";

// Turns a system-call return into an error number: 0 on success, else errno. It falls back to EIO
// when errno is 0, so a failure never reads as success.
int result(int rc) { return rc == 0 ? 0 : (errno != 0 ? errno : EIO); }

// Parent of a path: "/a/b" gives "/a" and "/a" gives "/". A name with no slash gives an empty
// string, which addModifyDirectoryOperation ignores.
std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Case-insensitive test for the 8-character suffix, so "Report.QUELVIX" matches. The name must be
// longer than the suffix, so ".quelvix" alone does not count as suffixed.
bool endsWithContainerSuffix(const std::string& name) {
  const std::size_t n = std::char_traits<char>::length(kContainerSuffix);
  if (name.size() <= n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(name[name.size() - n + i])) != kContainerSuffix[i]) return false;
  }
  return true;
}

// The first component of a view path that has at least two, compared as written.
std::string leadingDirectory(const std::string& viewPath) {
  // Leading slashes are skipped: "/.Trash-1000/a" gives ".Trash-1000". A path with a single
  // component, such as "/file", gives an empty string, which matches no trash name.
  const auto start = viewPath.find_first_not_of('/');
  if (start == std::string::npos) return std::string();
  const auto end = viewPath.find('/', start);
  if (end == std::string::npos) return std::string();
  return viewPath.substr(start, end - start);
}

// The desktop trash of a mounted volume: "$topdir/.Trash-$uid" (or the shared "$topdir/.Trash").
bool isTrashFolder(const std::string& name) {
  if (name == ".Trash" || name == ".Trashes") return true;
  const std::string prefix = ".Trash-";
  // A bare ".Trash-" fails the size check, and any non-digit after the dash rejects the name:
  // ".Trash-1000" matches, ".Trash-x" does not.
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// Fills each empty action with its system call, so a test may replace any subset. Each default
// reports failure as an error number rather than -1.
FakeFileEventsManager::Actions withDefaults(FakeFileEventsManager::Actions a) {
  if (!a.rename) a.rename = [](const std::string& from, const std::string& to) { return result(::rename(from.c_str(), to.c_str())); };
  if (!a.unlink) a.unlink = [](const std::string& path) { return result(::unlink(path.c_str())); };
  if (!a.touchModificationTime) {
    a.touchModificationTime = [](const std::string& path) {
      // UTIME_OMIT keeps the access time and UTIME_NOW sets the modification time.
      // AT_SYMLINK_NOFOLLOW touches a link itself, not its target.
      const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
      return result(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW));
    };
  }
  if (!a.openForWritingAndClose) {
    // O_NOFOLLOW makes the open fail on a symlink instead of reaching its target. O_NONBLOCK keeps
    // a FIFO from stalling the replay queue.
    a.openForWritingAndClose = [](const std::string& path) {
      // Neither O_TRUNC nor O_APPEND: the close is what watchers hear as a finished write.
      const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return errno != 0 ? errno : EIO;
      ::close(fd);
      return 0;
    };
  }
  if (!a.setExtendedAttribute) {
    a.setExtendedAttribute = [](const std::string& path, const std::string& name, const std::string& value) {
      // Flags 0 create the attribute or replace it. The l-variant acts on a symlink itself.
      return result(::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0));
    };
  }
  if (!a.deviceOf) {
    // stat follows symlinks. Any failure gives nullopt, which the refresh replay reads as "the
    // name is gone".
    a.deviceOf = [](const std::string& path) -> std::optional<dev_t> {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return std::nullopt;
      return st.st_dev;
    };
  }
  if (!a.mountedDeviceOf) a.mountedDeviceOf = [](const std::string& mount) { return QuelvixFuse::fuseDeviceAt(mount); };
  if (!a.isIgnoredFile) a.isIgnoredFile = [](const std::string& path) { return DropboxHelper::isIgnoredFile(path); };
  return a;
}

}  // namespace

// Makes one view path look present to the replay thread for the length of one replay.
class FakeFileEventsManager::StandIn {
 public:
  StandIn(FakeFileEventsManager& owner, std::optional<std::string> viewPath, std::string standIn)
      : owner_(owner), viewPath_(std::move(viewPath)) {
    if (!viewPath_) return;
    std::lock_guard<std::mutex> lock(owner_.standInMutex_);
    owner_.standIns_[*viewPath_] = std::move(standIn);
  }
  ~StandIn() {
    if (!viewPath_) return;
    std::lock_guard<std::mutex> lock(owner_.standInMutex_);
    owner_.standIns_.erase(*viewPath_);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

 private:
  FakeFileEventsManager& owner_;
  std::optional<std::string> viewPath_;
};

// The function-local static makes the first call's construction thread-safe. The manager is never
// deleted, so it stays usable by code that runs while the process exits.
FakeFileEventsManager& FakeFileEventsManager::defaultManager() {
  static FakeFileEventsManager* manager = new FakeFileEventsManager();
  return *manager;
}

// Remove marks expire kRemoveSyncTimeoutSeconds after being added, measured on the monotonic clock
// so wall-clock changes do not shorten or stretch them.
FakeFileEventsManager::FakeFileEventsManager(Actions actions)
    : actions_(withDefaults(std::move(actions))),
      dropboxRemoveSyncs_(kRemoveSyncTimeoutSeconds, [] { return Clock::monotonicNow(); }),
      eventQueue_("qx-fake-events", 1) {}

// The heartbeat goes first so its timer cannot fire into a manager that is stopping. stop() then
// drains the replay queue.
FakeFileEventsManager::~FakeFileEventsManager() {
  stopHeartBeat();
  stop();
}

// Trailing slashes are trimmed so that mountPath_ joined with a view path does not double a slash:
// "/mnt/v/" becomes "/mnt/v". Bumping the generation makes replays queued under an earlier start
// drop themselves.
void FakeFileEventsManager::start(const std::string& mountPath, dev_t device,
                                  std::function<std::string(const std::string&)> containerPathOf) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  std::string mount = mountPath;
  while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
  mountPath_ = mount;
  device_ = device;
  containerPathOf_ = std::move(containerPathOf);
  ++generation_;
  started_ = true;
}

// The generation is bumped under the lock before the queue is cancelled. A replay already dequeued
// but not yet past its check therefore sees the mismatch and returns without acting.
void FakeFileEventsManager::stop() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    started_ = false;
    ++generation_;
  }
  eventQueue_.cancelAllOperations();
  eventQueue_.waitUntilAllOperationsAreFinished();
  // Marks belong to the view that is going away.
  pendingDirectoryEvents_.removeAllObjects();
  dropboxModifySyncs_.removeAllObjects();
}

bool FakeFileEventsManager::isStarted() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return started_;
}

void FakeFileEventsManager::waitUntilIdle() { eventQueue_.waitUntilAllOperationsAreFinished(); }

// Without a mapper, a secure file is its own container and any other name gets the suffix:
// "/d/a.txt" becomes mountPath_ + "/d/a.txt.quelvix". containerPathOf_ runs with stateMutex_ held,
// so it must not call back into this manager.
std::string FakeFileEventsManager::fakePath(const std::string& viewPath) const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  std::string container;
  if (containerPathOf_) {
    container = containerPathOf_(viewPath);
  } else {
    container = QuelvixFS::isSecureFile(viewPath) ? viewPath : viewPath + kContainerSuffix;
  }
  // Storage is case-sensitive: the name as given is the item's real name.
  return mountPath_ + container;
}

// Inverse of joining the mount with a view path. "/mnt/v" gives "/" and "/mnt/v/a" gives "/a".
// "/mnt/vx/a" gives nullopt because the next character is not a slash. Anything before start()
// gives nullopt.
std::optional<std::string> FakeFileEventsManager::viewPathOf(const std::string& mountPath) const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (mountPath_.empty() || mountPath.compare(0, mountPath_.size(), mountPath_) != 0) return std::nullopt;
  if (mountPath.size() == mountPath_.size()) return std::string("/");
  if (mountPath[mountPath_.size()] != '/') return std::nullopt;
  return mountPath.substr(mountPath_.size());
}

void FakeFileEventsManager::enqueue(const std::string& what, Replay replay) {
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!started_) return;
    generation = generation_;
  }
  // Checks run in order: cancellation, then started state and generation, then the mounted device.
  // Only then is the replay handed the mount path that was current when it began.
  eventQueue_.addOperation([this, generation, what, replay = std::move(replay)](const OperationHandle& self) {
    if (self.isCancelled()) return;
    std::string mount;
    dev_t device = 0;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      if (!started_ || generation != generation_) return;
      mount = mountPath_;
      device = device_;
    }
    // Recorded before any action, so the view can recognise the request this replay re-enters with
    // through isReplayThread.
    replayThread_.store(::gettid());
    // The view may be gone (unmounted from outside): never act on what lies beneath it.
    const auto current = actions_.mountedDeviceOf(mount);
    if (!current || *current != device) {
      Log::write(Log::Level::Debug, "Fake event dropped (the view is not mounted): %s", what.c_str());
      return;
    }
    replay(mount);
  });
}

// ---------------------------------------------------------------------------------------------
// Reports

void FakeFileEventsManager::createFileAtPath(const std::string& viewPath, int route) {
  // A direct-route create only refreshes the plain name. A secure-route create leaves a pending
  // modify that releaseFileAtPath turns into one replay.
  if (route == QuelvixFS::RouteDirect) generateFinderRefreshOperation(viewPath);
  // The create made the container: its release is replayed even when nothing was written, or
  // the sync client would never hear of an empty new file.
  if (route == QuelvixFS::RouteSecure) startModifyFileOperationAtPath(fakePath(viewPath));
}

void FakeFileEventsManager::createDirectoryAtPath(const std::string& viewPath, int route) {
  if (route == QuelvixFS::RouteDirect) generateFinderRefreshOperation(viewPath);
}

void FakeFileEventsManager::removeDirectoryAtPath(const std::string& viewPath, int route) {
  if (route == QuelvixFS::RouteDirect) generateFinderRefreshOperation(viewPath);
}

// A secure-route removal replays an unlink of the container. An own-container report clears the
// remove mark at once instead of waiting for it to expire. Other routes are ignored.
void FakeFileEventsManager::removeItemAtPath(const std::string& viewPath, int route) {
  switch (route) {
    case QuelvixFS::RouteDirect: generateFinderRefreshOperation(viewPath); break;
    case QuelvixFS::RouteSecure: generateRemoveFileOperationAtPath(fakePath(viewPath)); break;
    case QuelvixFS::RouteOwnContainer: finishRemoveFileOperationAtPath(fakePath(viewPath)); break;
    default: break;
  }
}

// Secure-route example: "/.TemporaryItems/x" to "/doc" replays a modify of doc's container. "/a"
// to "/.Trash-1000/a" replays a trash move. Anything else replays a plain move of the containers.
void FakeFileEventsManager::moveItemAtPath(const std::string& from, const std::string& to, int route) {
  if (route == QuelvixFS::RouteDirect) {
    generateFinderRefreshOperation(from);
    generateFinderRefreshOperation(to);
    return;
  }
  const std::string fromLeading = leadingDirectory(from);
  const std::string toLeading = leadingDirectory(to);
  if (route == QuelvixFS::RouteSecure) {
    if (fromLeading == ".TemporaryItems") {
      generateModifyFileOperationAtPath(fakePath(to));  // saved through a temporary file
    } else if (isTrashFolder(toLeading)) {
      generateLocalRemoveFileOperationFromPath(fakePath(from), fakePath(to));
    } else {
      generateMoveFileOperationFromPath(fakePath(from), fakePath(to));
    }
    return;
  }
  // Moving into the trash clears the mark on the source; moving out of it clears the mark on the
  // destination. A move between two trash folders clears only the source.
  if (route == QuelvixFS::RouteOwnContainer) {
    // The replayed move to the trash arrives here: old name to the trash.
    if (isTrashFolder(toLeading)) {
      finishRemoveFileOperationAtPath(fakePath(from));
    } else if (isTrashFolder(fromLeading)) {
      finishRemoveFileOperationAtPath(fakePath(to));
    }
  }
}

// A write only records the container. The matching release replays a single modify, so many writes
// between open and release give one event.
void FakeFileEventsManager::writeFileAtPath(const std::string& viewPath, int route) {
  if (route == QuelvixFS::RouteSecure) startModifyFileOperationAtPath(fakePath(viewPath));
}

void FakeFileEventsManager::releaseFileAtPath(const std::string& viewPath, int route) {
  if (route == QuelvixFS::RouteSecure) finishModifyFileOperationAtPath(fakePath(viewPath));
}

void FakeFileEventsManager::setAttributesOfItemAtPath(const std::string& viewPath, int route) {
  if (route == QuelvixFS::RouteSecure) generateModifyFileOperationAtPath(fakePath(viewPath));
}

void FakeFileEventsManager::setExtendedAttributeOfItemAtPath(const std::string& viewPath, int route) {
  if (route == QuelvixFS::RouteSecure) generateModifyFileOperationAtPath(fakePath(viewPath));
}

void FakeFileEventsManager::removeExtendedAttributeOfItemAtPath(const std::string& viewPath, int route) {
  if (route == QuelvixFS::RouteSecure) generateModifyFileOperationAtPath(fakePath(viewPath));
}

// The backup keeps the container's folder and takes only the last component of `backup`. For
// example, container "/mnt/v/d/a.quelvix" with backup "/x/a~" moves to "/mnt/v/d/a~".
void FakeFileEventsManager::createBackupForExistingSecureFile(const std::string& viewPath, const std::string& backup) {
  const std::string from = fakePath(viewPath);
  std::string to = folderOf(from);
  to = (to == "/" ? "/" : to + "/") + lastComponent(backup);
  generateMoveFileOperationFromPath(from, to);
}

// mountPath_ is read without fakePath because the path already names a container. Before start()
// it is empty, but enqueue drops the replay anyway.
void FakeFileEventsManager::containerAppearedAtPath(const std::string& containerPath) {
  // Already a stored name: heard as a finished write of a new file.
  std::string mount;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    mount = mountPath_;
  }
  generateModifyFileOperationAtPath(mount + containerPath);
}

// A tid of 0 or less never matches. Before the first replay the stored tid is 0, so no thread
// counts as the replay thread.
bool FakeFileEventsManager::isReplayThread(pid_t tid) { return tid > 0 && tid == replayThread_.load(); }

std::optional<std::string> FakeFileEventsManager::replayStandInForPath(const std::string& viewPath) {
  std::lock_guard<std::mutex> lock(standInMutex_);
  auto it = standIns_.find(viewPath);
  if (it == standIns_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------------------------
// Replays

void FakeFileEventsManager::generateMoveFileOperationFromPath(const std::string& from, const std::string& to) {
  enqueue("move " + from, [this, from, to](const std::string&) {
    // Storage holds the item at its new name already; the old name answers with it, and the
    // view answers the rename itself without a change.
    StandIn standIn(*this, viewPathOf(from), viewPathOf(to).value_or(std::string()));
    (void)actions_.rename(from, to);
    addModifyDirectoryOperation(folderOf(from));
    addModifyDirectoryOperation(folderOf(to));
  });
}

void FakeFileEventsManager::generateRemoveFileOperationAtPath(const std::string& path) {
  enqueue("remove " + path, [this, path](const std::string&) {
    // Marked before the unlink, so shouldFlipAttributesAtPath already answers true when the unlink
    // re-enters the view.
    dropboxRemoveSyncs_.addObject(path);
    {
      StandIn standIn(*this, viewPathOf(path), std::string());
      (void)actions_.unlink(path);
    }
    addModifyDirectoryOperation(folderOf(path));
  });
}

void FakeFileEventsManager::generateLocalRemoveFileOperationFromPath(const std::string& from,
                                                                    const std::string& toTrash) {
  enqueue("trash " + from, [this, from, toTrash](const std::string&) {
    // Marked before the rename for the same reason as a plain removal: the view must see the mark
    // when the rename re-enters it.
    dropboxRemoveSyncs_.addObject(from);
    {
      // The old name moves into the trash, which the sync client never sees: a removal to it.
      StandIn standIn(*this, viewPathOf(from), viewPathOf(toTrash).value_or(std::string()));
      (void)actions_.rename(from, toTrash);
    }
    addModifyDirectoryOperation(folderOf(from));
    addModifyDirectoryOperation(folderOf(toTrash));
  });
}

void FakeFileEventsManager::generateModifyFileOperationAtPath(const std::string& path) {
  enqueue("modify " + path, [this, path](const std::string&) {
    // An mtime-only touch is heard as a modification, the close of a write open as a finished
    // write; the view applies neither to storage.
    (void)actions_.touchModificationTime(path);
    (void)actions_.openForWritingAndClose(path);
    // Only the container's own folder is marked, because a modify does not change any other
    // folder's listing.
    addModifyDirectoryOperation(folderOf(path));
  });
}

// Nothing is queued without an accessor, when it is not encrypted, or for names the sync client
// ignores. A trailing suffix in any case is cut: "/d/a.txt.QUELVIX" refreshes "/d/a.txt".
void FakeFileEventsManager::generateFinderRefreshOperation(const std::string& viewPath) {
  const Accessor* accessor = QuelvixFS::requestAccessor();
  if (accessor == nullptr || !accessor->isEncrypted() || actions_.isIgnoredFile(viewPath)) return;
  std::string plain = viewPath;
  if (endsWithContainerSuffix(lastComponent(plain))) {
    plain.resize(plain.size() - std::char_traits<char>::length(kContainerSuffix));
  }
  enqueue("refresh " + plain, [this, plain](const std::string& mount) {
    // The plain name when it is there to touch, else its folder (a removal).
    const std::string target = mount + plain;
    // A readable stat means the plain name exists. When "/a.txt" is gone, its folder is "/", so
    // the mount point itself is touched.
    if (actions_.deviceOf(target).has_value()) {
      (void)actions_.touchModificationTime(target);
    } else {
      const std::string folder = folderOf(plain);
      (void)actions_.touchModificationTime(folder == "/" ? mount : mount + folder);
    }
  });
}

void FakeFileEventsManager::finishRemoveFileOperationAtPath(const std::string& path) {
  // Clears the mark early. Otherwise it lapses after kRemoveSyncTimeoutSeconds.
  dropboxRemoveSyncs_.removeObject(path);
}

void FakeFileEventsManager::startModifyFileOperationAtPath(const std::string& path) {
  dropboxModifySyncs_.addObject(path);
}

void FakeFileEventsManager::finishModifyFileOperationAtPath(const std::string& path) {
  // Replays only when removeObject returns true for the path, which happens after a create or
  // write on the secure route recorded it.
  if (dropboxModifySyncs_.removeObject(path)) generateModifyFileOperationAtPath(path);
}

bool FakeFileEventsManager::shouldFlipAttributesAtPath(const std::string& mountPath) {
  // True from a removal or trash replay until its own-container report or the timeout, whichever
  // comes first.
  return dropboxRemoveSyncs_.containsObject(mountPath);
}

// ---------------------------------------------------------------------------------------------
// Directory marks

void FakeFileEventsManager::addModifyDirectoryOperation(const std::string& dir) {
  // Empty folders, which come from names without a slash, are dropped. Every mark resets the quiet
  // timer, so steady activity keeps postponing the firing.
  if (dir.empty()) return;
  std::lock_guard<std::mutex> lock(directoryMutex_);
  pendingDirectoryEvents_.addObject(dir);
  mostRecentDirectoryEvent_ = Clock::monotonicNow();
}

// Example: marks added at t=0 s and t=8 s are held by a heartbeat at t=15 s. They fire on the
// first heartbeat after t=18 s. The marks are copied and removed under directoryMutex_, so a mark
// added meanwhile waits for a later round.
void FakeFileEventsManager::fireModifyDirectoryEvents() {
  if (!isStarted()) return;  // kept for the view's next mount, or dropped by stop()
  std::vector<std::string> dirs;
  {
    std::lock_guard<std::mutex> lock(directoryMutex_);
    if (!mostRecentDirectoryEvent_ || Clock::monotonicNow() - *mostRecentDirectoryEvent_ <= kQuietPeriod) return;
    dirs = pendingDirectoryEvents_.allObjects();
    for (const auto& dir : dirs) pendingDirectoryEvents_.removeObject(dir);
  }
  for (const auto& dir : dirs) {
    enqueue("mark " + dir, [this, dir](const std::string&) {
      (void)actions_.setExtendedAttribute(dir, QuelvixFS::kDirectoryModifiedAttribute, "1");
      Log::write("Fake event for dir: %s", dir.c_str());
    });
  }
}

// A call while the heartbeat runs does nothing. The timer fires every kHeartBeatInterval on the
// heartbeat's own thread.
void FakeFileEventsManager::startHeartBeat() {
  std::lock_guard<std::mutex> lock(heartBeatMutex_);
  if (heartBeatThread_) return;
  heartBeatThread_ = std::make_unique<Thread>("qx-fake-events-hb");
  heartBeatTimer_ = heartBeatThread_->loop().addTimer(kHeartBeatInterval, true, [this] {
    Log::write("Fake Events HEARTBEAT");
    fireModifyDirectoryEvents();
  });
}

// The timer and thread are taken under the lock, and the join happens after it is released. A call
// with no heartbeat running only resets the handle.
void FakeFileEventsManager::stopHeartBeat() {
  std::unique_ptr<Thread> thread;
  {
    std::lock_guard<std::mutex> lock(heartBeatMutex_);
    heartBeatTimer_.invalidate();
    heartBeatTimer_ = TimerHandle();
    thread = std::move(heartBeatThread_);
  }
  if (thread) thread->join();
}

}  // namespace qx
