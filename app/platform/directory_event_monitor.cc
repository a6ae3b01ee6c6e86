/*
 * Turns inotify records for a folder tree into coalesced per-folder callbacks, made on a thread of
 * its own. setupEventMonitorForDirectory() opens the inotify and wake handles, and
 * startMonitoring() adds a watch for every folder and starts run(). run() polls both handles,
 * parses records in readEvents() and folds them through handleEvents() into pending_; deliverDue()
 * hands pending_ to the delegate once deadline_ has passed. watches_, pending_, deadline_ and
 * stopping_ are shared with callers' threads under mutex_, and the eventfd makes run() recompute
 * its timeout or notice stopping_.
 */
#include "app/platform/directory_event_monitor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/util/log.h"

namespace qx {
namespace {

constexpr std::uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::string joined(const std::string& directory, const std::string& name) {
  // An empty name means the record concerns the watched folder itself.
  return name.empty() ? directory : directory + "/" + name;
}

}  // namespace

DirectoryEventMonitor::~DirectoryEventMonitor() { releaseMonitor(); }

bool DirectoryEventMonitor::setupEventMonitorForDirectory(const std::string& path, Delegate* delegate,
                                                          const std::optional<std::string>& persistenceIdentifier) {
  return setupEventMonitorForDirectory(path, delegate, persistenceIdentifier, kDefaultLatencySeconds, false);
}

bool DirectoryEventMonitor::setupEventMonitorForDirectory(const std::string& path, Delegate* delegate,
                                                          const std::optional<std::string>& persistenceIdentifier,
                                                          double latencySeconds, bool ignoreSelf) {
  // Any earlier set-up is torn down first, so calling this again retargets the monitor.
  releaseMonitor();
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Log::write("DirectoryEventMonitor: %s is not a folder", path.c_str());
    return false;
  }
  if (ignoreSelf) Log::write("DirectoryEventMonitor: events of this process cannot be told apart; all are reported");
  // A trailing slash is dropped so joined() does not produce a double slash; a bare "/" stays as
  // it is.
  path_ = path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
  delegate_ = delegate;
  persistenceIdentifier_ = persistenceIdentifier;
  latency_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(latencySeconds, 0.0)));
  inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inotifyFd_ < 0 || wakeFd_ < 0) {
    Log::write("DirectoryEventMonitor: no event handle: %s", std::strerror(errno));
    releaseMonitor();
    return false;
  }
  return true;
}

bool DirectoryEventMonitor::startMonitoring() {
  if (inotifyFd_ < 0 || delegate_ == nullptr) return false;
  // Restarting from the delegate, on the monitor's own thread, would mean joining itself, so it is
  // refused.
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) return false;
  stopMonitoring();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
    pending_.clear();
    watchTreeLocked(path_);
    // Not even the root could be watched, so there is nothing to run.
    if (watches_.empty()) return false;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

bool DirectoryEventMonitor::stopMonitoring() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) {
    // Joining its own thread would throw; the thread sees stopping_ once the delegate returns, and
    // the next start or release joins it.
    if (thread_.get_id() == std::this_thread::get_id()) return true;  // joined by the next start or release
    thread_.join();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [watch, directory] : watches_) {
    (void)directory;
    ::inotify_rm_watch(inotifyFd_, watch);
  }
  watches_.clear();
  pending_.clear();
  return true;
}

bool DirectoryEventMonitor::releaseMonitor() {
  stopMonitoring();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  inotifyFd_ = -1;
  wakeFd_ = -1;
  return true;
}

void DirectoryEventMonitor::wake() {
  if (wakeFd_ < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void DirectoryEventMonitor::run() {
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      if (!pending_.empty()) {
        // Rounded up so poll() wakes at or after the deadline rather than, say, 0.4 ms early and
        // spinning; an overdue deadline gives 0, and with nothing pending poll() blocks.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
      }
    }
    struct pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) {
      Log::write("DirectoryEventMonitor: poll failed: %s", std::strerror(errno));
      return;
    }
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      (void)!::read(wakeFd_, &count, sizeof count);
    }
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) readEvents();
    // Runs after every wake-up, including a bare timeout, which is how a due burst gets delivered.
    deliverDue();
  }
}

void DirectoryEventMonitor::readEvents() {
  alignas(struct inotify_event) char buffer[64 * 1024];
  std::vector<RawEvent> events;
  for (;;) {
    const ssize_t length = ::read(inotifyFd_, buffer, sizeof buffer);
    // The handle is non-blocking, so read() fails with EAGAIN once the queue is empty; records
    // from all reads are folded under one lock.
    if (length <= 0) break;  // EAGAIN: drained
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(struct inotify_event)) <= length;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
      RawEvent raw;
      raw.watch = event->wd;
      raw.mask = event->mask;
      // The kernel pads the name with NULs up to len, so strnlen gives its real length.
      if (event->len > 0) raw.name.assign(event->name, ::strnlen(event->name, event->len));
      events.push_back(std::move(raw));
      // Each record is the fixed header followed by len bytes of name.
      offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
  if (!events.empty()) handleEvents(events);
}

void DirectoryEventMonitor::handleEvents(const std::vector<RawEvent>& events) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const RawEvent& event : events) {
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        // Anything may have been missed, folders included: watch the tree again, report all of it.
        Log::write("DirectoryEventMonitor: event queue overflowed; reporting %s as a whole", path_.c_str());
        // Re-adding a folder that is already watched returns its existing descriptor, so this only
        // picks up what was missed.
        if (inotifyFd_ >= 0) watchTreeLocked(path_);
        noteLocked(path_, true, false);
        continue;
      }
      const auto it = watches_.find(event.watch);
      if (it == watches_.end()) continue;
      // IN_IGNORED arrives when the kernel drops a watch, for example when its folder is deleted,
      // so the descriptor leaves the map.
      if ((event.mask & IN_IGNORED) != 0) {
        watches_.erase(it);
        continue;
      }
      const std::string directory = it->second;
      const std::string item = joined(directory, event.name);
      // The new folder's whole tree is watched, since a folder moved in arrives with its contents.
      if ((event.mask & IN_ISDIR) != 0 && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        watchTreeLocked(item);
        noteLocked(item, true, false);
      }
      // Writes are reported against the folder that holds the file, not the file itself.
      if ((event.mask & (IN_CLOSE_WRITE | IN_MODIFY)) != 0) noteLocked(directory, true, false);
      if ((event.mask & IN_CREATE) != 0) Log::write("File Created: in path = %s", directory.c_str());
      if ((event.mask & IN_DELETE) != 0) Log::write("File Removed: in path = %s", directory.c_str());
      // Each half of a move marks its own folder renamed, so a move between two watched folders
      // reports both.
      if ((event.mask & (IN_MOVED_FROM | IN_MOVED_TO)) != 0) noteLocked(directory, false, true);
    }
  }
  // Wakes run() so it recomputes its timeout from a deadline that may be new, which matters when
  // this is called from another thread.
  wake();
}

void DirectoryEventMonitor::noteLocked(const std::string& directory, bool modified, bool renamed) {
  // deadline_ is set only by the first report of a burst and never extended: with 0.1 s latency,
  // records at 0 and 0.05 s are both delivered at about 0.1 s.
  if (pending_.empty()) deadline_ = std::chrono::steady_clock::now() + latency_;
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.first == directory; });
  // One entry per folder, in first-seen order, whose flags only accumulate, so a folder written
  // three times is reported once.
  if (it == pending_.end()) it = pending_.insert(pending_.end(), {directory, Pending{}});
  it->second.modified = it->second.modified || modified;
  it->second.renamed = it->second.renamed || renamed;
}

void DirectoryEventMonitor::deliverDue() {
  std::vector<std::pair<std::string, Pending>> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || pending_.empty() || std::chrono::steady_clock::now() < deadline_) return;
    // Taken out under the lock and delivered without it, so the delegate may call stopMonitoring()
    // or handleEvents() without deadlock.
    due.swap(pending_);
  }
  for (const auto& [directory, what] : due) {
    if (what.modified) delegate_->fileModifiedInDirectory(directory, this);
    if (what.renamed) delegate_->fileRenamedInDirectory(directory, this);
  }
}

void DirectoryEventMonitor::watchTreeLocked(const std::string& directory) {
  namespace fs = std::filesystem;
  auto watch = [&](const std::string& folder) {
    const int wd = ::inotify_add_watch(inotifyFd_, folder.c_str(), kWatchMask);
    if (wd >= 0) {
      watches_[wd] = folder;  // a folder moved inside the tree keeps its watch under its new name
    } else if (errno != ENOENT && errno != ENOTDIR) {
      Log::write("DirectoryEventMonitor: cannot watch %s: %s", folder.c_str(), std::strerror(errno));
    }
  };
  watch(directory);
  std::error_code ec;
  // Errors end the walk quietly, unreadable folders are skipped, and symlinked folders are neither
  // entered nor watched, in line with IN_DONT_FOLLOW.
  fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code typeError;
    if (it->is_directory(typeError) && !it->is_symlink(typeError)) watch(it->path().string());
  }
}

}  // namespace qx
