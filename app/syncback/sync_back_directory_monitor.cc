/*
 * Keeps plain copies in a cache folder and writes their changes back to the containers they came
 * from. setupSyncBackForDirectory attaches a directory event monitor and loads the list. Events, a
 * periodic timer and a debounced full scan all go through scanInBackground onto the
 * scanOperations_ queue. Each scan compares files with their rows in database_, registers new
 * files, queues changed copies as WriteBack jobs on encryptionOperations_, and removes copies
 * whose container is gone or that have aged out. syncBack checks the container again before
 * writing and saves a conflicted copy instead if it changed; timer callbacks check guard_ so they
 * do nothing after destruction.
 */
#include "app/syncback/sync_back_directory_monitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "app/shell/open_files_monitor.h"
#include "app/syncback/directory_encryptor.h"
#include "app/syncback/file_conflict_handler.h"
#include "common/format/quelvix_file_writer_v2.h"
#include "common/util/file_util.h"
#include "common/util/log.h"
#include "common/util/paths.h"

namespace qx {
namespace {

using WallTime = Clock::WallTime;

// Converts a stat time to the wall clock's tick; nanoseconds below that tick are truncated, so
// comparisons go through sameTime.
WallTime wallTimeOf(const struct timespec& time) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(time.tv_sec) +
                                                                 std::chrono::nanoseconds(time.tv_nsec)));
}

// Two times count as equal when they differ by at most kDateTolerance either way, which absorbs
// the rounding of the list's double seconds.
bool sameTime(WallTime a, WallTime b) {
  return (a > b ? a - b : b - a) <= SyncBackDirectoryMonitor::kDateTolerance;
}

// Modification time of a regular file; nullopt when missing or not a regular file.
std::optional<WallTime> fileModificationTime(const std::string& path) {
  // lstat does not follow a symbolic link, so a link counts as no copy; folders also give nullopt,
  // which is how scans skip them.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return wallTimeOf(st.st_mtim);
}

// "/a/b" gives "/a"; "/a" and a name without any slash both give "/".
std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

double hours(Clock::Duration age) { return std::chrono::duration<double>(age).count() / 3600.0; }

// True only for a strict descendant: with folder "/c", "/c/x" is below it but "/c", "/c/" and
// "/cd" are not.
bool isBelow(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

SyncBackDirectoryMonitor::SyncBackDirectoryMonitor() : SyncBackDirectoryMonitor(Collaborators{}) {}

// Each collaborator left empty gets a default: write-back for the signed-in user, an open-files
// check, and the main run loop for timers.
SyncBackDirectoryMonitor::SyncBackDirectoryMonitor(Collaborators collaborators)
    : collaborators_(std::move(collaborators)) {
  if (!collaborators_.writeBack) collaborators_.writeBack = DirectoryEncryptor::encryptForSignedInUser();
  if (!collaborators_.isOpen) {
    // A file manager showing the folder holds it without editing anything.
    auto openFiles = std::make_shared<OpenFilesMonitor>();
    openFiles->setIgnoredApplicationList({"Finder", "nautilus"});
    collaborators_.isOpen = [openFiles](const std::string& path) { return openFiles->isOpen(path); };
  }
  if (!collaborators_.mainLoop) collaborators_.mainLoop = RunLoop::main();
}

// The order matters: alive is cleared under guard_'s mutex first, so a timer callback either
// finishes before this point or sees false and returns. Events and timers are then stopped, and
// both queues are cancelled and drained before members go, because queued operations capture this.
SyncBackDirectoryMonitor::~SyncBackDirectoryMonitor() {
  {
    std::lock_guard<std::mutex> lock(guard_->mutex);
    guard_->alive = false;
  }
  if (eventMonitor_) eventMonitor_->releaseMonitor();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cacheCleanUpTimer_.invalidate();
    fullScanTimer_.invalidate();
  }
  scanOperations_.cancelAllOperations();
  scanOperations_.waitUntilAllOperationsAreFinished();
  encryptionOperations_.cancelAllOperations();
  encryptionOperations_.waitUntilAllOperationsAreFinished();
}

bool SyncBackDirectoryMonitor::setupSyncBackForDirectory(const std::string& path,
                                                         const std::string& persistenceIdentifier) {
  if (eventMonitor_) {
    eventMonitor_->stopMonitoring();
    eventMonitor_->releaseMonitor();
    eventMonitor_.reset();
  }
  // The trailing slash is stripped so normalizeFilePath and isBelow see one spelling: "/c/"
  // becomes "/c", while "/" stays as it is.
  path_ = path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
  persistenceIdentifier_ = persistenceIdentifier;
  auto monitor = std::make_unique<DirectoryEventMonitor>();
  // The new monitor is installed only after both it and the list load succeed; on failure none is
  // installed, so startMonitoring returns false.
  bool ok = monitor->setupEventMonitorForDirectory(path_, this, persistenceIdentifier_,
                                                   DirectoryEventMonitor::kDefaultLatencySeconds, false);
  if (ok) {
    ok = collaborators_.databasePath ? database_.loadDatabaseAtPath(*collaborators_.databasePath)
                                     : database_.loadDatabseForIdentifier(persistenceIdentifier_);
  }
  if (!ok) return false;
  eventMonitor_ = std::move(monitor);
  return true;
}

bool SyncBackDirectoryMonitor::startMonitoring() {
  if (!eventMonitor_) return false;
  // The first scan picks up changes made while nothing was monitoring.
  scanInBackground(path_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cacheCleanUpTimer_.invalidate();
    // A repeating timer; guard is captured by value, so the alive check still works after this
    // object is gone.
    cacheCleanUpTimer_ = collaborators_.mainLoop->addTimer(kCleanUpInterval, true, [guard = guard_, this] {
      std::lock_guard<std::mutex> alive(guard->mutex);
      if (!guard->alive) return;
      Log::write("Periodic Sync Back + clean up for local cache triggered...");
      scanInBackground(path_);
    });
  }
  return eventMonitor_->startMonitoring();
}

bool SyncBackDirectoryMonitor::stopMonitoring() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cacheCleanUpTimer_.invalidate();
    fullScanTimer_.invalidate();
  }
  if (eventMonitor_) eventMonitor_->stopMonitoring();
  return true;
}

bool SyncBackDirectoryMonitor::releaseMonitor() {
  if (eventMonitor_) {
    eventMonitor_->releaseMonitor();
    eventMonitor_.reset();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cacheCleanUpTimer_.invalidate();
    fullScanTimer_.invalidate();
    cacheCleanUpTimer_ = TimerHandle();
    fullScanTimer_ = TimerHandle();
  }
  // Changes already queued still reach their containers before the list closes.
  scanOperations_.cancelAllOperations();
  // A scan still running may queue more write-backs, so both queues are drained before the list
  // closes.
  waitUntilIdle();
  return database_.closeDatabase();
}

std::string SyncBackDirectoryMonitor::normalizeFilePath(const std::string& path) const {
  // With path_ "/c", "/c/d/x" gives "/d/x" and "/c" itself gives ""; a path outside the folder is
  // returned unchanged.
  if (path == path_) return "";
  if (isBelow(path, path_)) return path.substr(path_.size());
  return path;
}

bool SyncBackDirectoryMonitor::addSyncBackFrom(const std::string& plainPath, const std::string& containerPath,
                                               bool ignoringCurrentVersion) {
  const std::string rel = normalizeFilePath(plainPath);
  // The target goes in last: a scan meanwhile ignores a row without one, so it never mistakes
  // the fresh copy for a changed one.
  bool ok = database_.addEntryForFile(rel);
  if (ignoringCurrentVersion) {
    // Recording the copy's present time as its last sync makes scans treat the current content as
    // already written back.
    const auto modified = fileModificationTime(plainPath);
    if (!modified) {
      Log::write("Sync back asked to ignore current version, but could not read its modification date: %s-->%s",
                 plainPath.c_str(), containerPath.c_str());
    } else if (ok) {
      ok = database_.setModificationDateOfLatestSync(*modified, rel);
    }
  }
  // The target is written even when earlier steps failed, and the result is false if any step
  // failed.
  return database_.addSyncBackTarget(containerPath, rel) && ok;
}

// Forgets the row and every row below it, then deletes the copy itself; a folder is not deleted,
// only pruned when empty.
bool SyncBackDirectoryMonitor::removeSyncBackFor(const std::string& relativePath) {
  const bool ok = database_.removeEntryForFile(relativePath);
  const auto item = Paths::joinUnder(path_, relativePath);
  // Nothing on disk is touched when the path cannot be placed under the cache folder or names the
  // folder itself.
  if (!item || *item == path_) return ok;
  // Pruning starts at the copy's parent, or at the item itself when it is a folder, and climbs
  // while each rmdir succeeds; rmdir fails on a folder that is not empty, and isBelow stops the
  // climb at path_.
  std::string folder = parentOf(*item);
  struct stat st {};
  if (::lstat(item->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      folder = *item;
    } else if (::unlink(item->c_str()) != 0) {
      Log::write("sync back: cannot delete %s: %s", item->c_str(), std::strerror(errno));
      return ok;
    }
  }
  // Only folders that are empty go, one level at a time; the cache folder itself stays.
  while (isBelow(folder, path_) && ::rmdir(folder.c_str()) == 0) folder = parentOf(folder);
  return ok;
}

bool SyncBackDirectoryMonitor::clearSyncBackCache() { return clearCache(nullptr); }

// Stops events and timers, runs one last full scan so pending changes are queued, waits until they
// are written, then clears the cache; the count returned is of files left in place.
std::size_t SyncBackDirectoryMonitor::flushAndClearSyncBackCache() {
  stopMonitoring();
  scanInBackground(path_);
  waitUntilIdle();
  std::size_t kept = 0;
  clearCache(&kept);
  return kept;
}

// Deletes only copies that have a row, whose time matches the last write-back and that are not
// open; every other file stays and is counted in kept.
bool SyncBackDirectoryMonitor::clearCache(std::size_t* kept) {
  namespace fs = std::filesystem;
  bool ok = true;
  std::vector<std::string> folders;
  std::error_code ec;
  // skip_permission_denied and the error_code overloads keep the walk from throwing; any error
  // ends the loop.
  fs::recursive_directory_iterator it(path_, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string item = it->path().string();
    struct stat st {};
    if (::lstat(item.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      folders.push_back(item);
      continue;
    }
    // Copies with unwritten changes, and files nobody registered, may hold the user's only copy.
    const std::string rel = normalizeFilePath(item);
    std::optional<SyncBackDatabse::Entry> entry;
    if (!database_.entryFor(rel, &entry) || !entry || !isSyncedCopy(item, *entry) || isCopyOpen(item)) {
      Log::write("sync back: keeping %s in the cache", item.c_str());
      if (kept != nullptr) ++*kept;
      continue;
    }
    if (::unlink(item.c_str()) != 0) ok = false;
  }
  // A cache folder that does not exist is not a failure.
  if (ec && ec != std::errc::no_such_file_or_directory) ok = false;
  // A prefix sorts first, so descending order puts "/c/a/b" before "/c/a"; rmdir removes only
  // folders left empty.
  std::sort(folders.begin(), folders.end(), std::greater<>());  // children before their parents
  for (const auto& folder : folders) ::rmdir(folder.c_str());
  ::rmdir(path_.c_str());
  // Rows whose file is certainly absent (ENOENT) are dropped; other lstat errors keep the row.
  for (const auto& rel : database_.allFileNames()) {
    const auto item = Paths::joinUnder(path_, rel);
    struct stat st {};
    if (item && ::lstat(item->c_str(), &st) != 0 && errno == ENOENT) ok = database_.removeEntryForFile(rel) && ok;
  }
  return ok;
}

// An empty identifier gives <cache folder>/sync_back_list.cache.
std::string SyncBackDirectoryMonitor::getSyncBackListCacheFileName() const {
  return Paths::applicationCacheFolder() + "/" +
         (persistenceIdentifier_.empty() ? std::string("sync_back_list") : persistenceIdentifier_) + ".cache";
}

// False when the file is gone or was never synced; otherwise its time must match the recorded last
// sync within tolerance.
bool SyncBackDirectoryMonitor::isSyncedCopy(const std::string& copyPath, const SyncBackDatabse::Entry& entry) const {
  const auto modified = fileModificationTime(copyPath);
  return modified && entry.latestSyncModificationDate && sameTime(*modified, *entry.latestSyncModificationDate);
}

// Only registered copies with a target can have changes, and a copy that is missing reports none.
bool SyncBackDirectoryMonitor::registeredCopyHasChanges(const std::string& plainPath) {
  std::optional<SyncBackDatabse::Entry> entry;
  if (!database_.entryFor(normalizeFilePath(plainPath), &entry) || !entry || !entry->target) return false;
  return fileModificationTime(plainPath) && !isSyncedCopy(plainPath, *entry);
}

// For "/c/d/a.odt" the lock file checked is "/c/d/.~lock.a.odt#"; any entry under that name counts
// as open before the collaborator is asked.
bool SyncBackDirectoryMonitor::isCopyOpen(const std::string& plainPath) const {
  const std::string lockFile = parentOf(plainPath) + "/.~lock." + lastComponent(plainPath) + "#";
  struct stat st {};
  if (::lstat(lockFile.c_str(), &st) == 0) return true;
  return collaborators_.isOpen(plainPath);
}

// Events from any monitor other than the current one, such as one just replaced, are ignored.
void SyncBackDirectoryMonitor::fileModifiedInDirectory(const std::string& directory, DirectoryEventMonitor* monitor) {
  if (monitor == eventMonitor_.get()) scanInBackground(directory);
}

void SyncBackDirectoryMonitor::fileRenamedInDirectory(const std::string& directory, DirectoryEventMonitor* monitor) {
  if (monitor == eventMonitor_.get()) scanInBackground(directory);
}

// Above kMaxWaitingScans waiting scans, each new event restarts a one-shot timer, so a single full
// scan runs only kFullScanDelay after the last event of a burst.
void SyncBackDirectoryMonitor::scanInBackground(const std::string& directory) {
  if (scanOperations_.operationCount() > kMaxWaitingScans) {
    // A burst: the scans waiting now are replaced by one of the whole folder once it settles.
    std::lock_guard<std::mutex> lock(mutex_);
    fullScanTimer_.invalidate();
    fullScanTimer_ = collaborators_.mainLoop->addTimer(kFullScanDelay, false, [guard = guard_, this] {
      std::lock_guard<std::mutex> alive(guard->mutex);
      if (guard->alive) triggerFullScan();
    });
    return;
  }
  scanOperations_.addOperation([this, directory] { scanAndSyncBack(directory); });
}

void SyncBackDirectoryMonitor::triggerFullScan() {
  // Drops the partial scans still waiting, since the full scan covers them.
  scanOperations_.cancelAllOperations();
  scanOperations_.addOperation([this] { scanAndSyncBack(path_); });
}

void SyncBackDirectoryMonitor::waitUntilIdle() {
  // A scan may queue write-backs, so look again until both are empty at once.
  do {
    scanOperations_.waitUntilAllOperationsAreFinished();
    encryptionOperations_.waitUntilAllOperationsAreFinished();
  } while (scanOperations_.operationCount() != 0 || encryptionOperations_.operationCount() != 0);
}

void SyncBackDirectoryMonitor::scanAndSyncBack(const std::string& directory) {
  namespace fs = std::filesystem;
  // Only the cache folder or something below it is scanned.
  if (directory != path_ && !isBelow(directory, path_)) return;
  Log::write("Sync back triggered...");
  const std::string scanned = normalizeFilePath(directory);

  // Only copies below the scanned folder can be missed by this scan.
  std::set<std::string> unmet;
  // unmet starts with the rows this scan's subtree could hold: with scanned "/d", "/d" and "/d/x"
  // but not "/dx". Each item the walk meets is erased, and what remains is checked for deletion.
  for (auto& name : database_.allFileNames()) {
    if (scanned.empty() || name == scanned || isBelow(name, scanned)) unmet.insert(std::move(name));
  }

  std::error_code ec;
  fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
  // A directory that does not exist counts as walked, so its rows can be forgotten at the end.
  bool walked = !ec || ec == std::errc::no_such_file_or_directory;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string item = it->path().string();
    // Hidden names are skipped and hidden folders are not entered; recursion is disabled only for
    // real folders, because symbolic links are not followed by this iterator.
    if (it->path().filename().string().starts_with(".")) {
      std::error_code typeError;
      if (it->is_directory(typeError) && !it->is_symlink(typeError)) it.disable_recursion_pending();
      continue;
    }
    const std::string rel = normalizeFilePath(item);
    unmet.erase(rel);
    // Folders carry no copy of their own.
    const auto modified = fileModificationTime(item);
    if (!modified) continue;

    std::optional<SyncBackDatabse::Entry> entry;
    // A failed look-up skips the item rather than treating it as new.
    if (!database_.entryFor(rel, &entry)) continue;
    if (!entry) {
      // UnlessListed, because a registration may have added the row since the look-up.
      database_.addEntryForFileUnlessListed(rel);  // detected now
      continue;
    }
    // A row without a target is still being registered and is left alone.
    if (!entry->target) continue;

    const auto& lastSync = entry->latestSyncModificationDate;
    // A copy is changed when it was never synced or when its time differs from the last sync by
    // more than kDateTolerance.
    const bool changed = !lastSync || !sameTime(*modified, *lastSync);
    const auto state = containerState(*entry->target);
    if (!state) continue;  // cannot tell; the next scan looks again
    const ContainerState container = *state;

    bool queued = false;
    // Container gone and copy unchanged: there is nothing to save, so the copy and its row go,
    // unless it is open.
    if (!container.exists && !changed) {
      if (!isCopyOpen(item)) removeSyncBackFor(rel);
      continue;
    }
    if (changed) {
      // Saved over a container that changed since this copy was taken would lose that change.
      const bool containerNewer =
          container.exists && (container.modified > *modified + kDateTolerance ||
                               (lastSync && container.modified > *lastSync + kDateTolerance));
      // The job is marked conflicted when the container is missing or is newer than either the
      // copy or the last sync by more than kDateTolerance. For example, last sync at t, copy
      // edited at t+300 s and container changed at t+120 s give containerNewer, so a conflicted
      // copy is saved.
      queued = queueWriteBack({item, *entry->target, container, !container.exists || containerNewer});
    }

    // Expiry applies only to unchanged copies that have a detection time, and both the time since
    // modification and the time on the list must exceed kExpiryAge.
    if (!queued && !changed && entry->timestamp) {
      const WallTime now = Clock::now();
      const Clock::Duration sinceModified = now - *modified;
      const Clock::Duration sinceDetected = now - *entry->timestamp;
      if (sinceModified > kExpiryAge && sinceDetected > kExpiryAge && !isCopyOpen(item)) {
        Log::write("%s not modified in past %f hours and detected %f hours ago. Removing from cache...", rel.c_str(),
                   hours(sinceModified), hours(sinceDetected));
        removeSyncBackFor(rel);
      }
    }
  }
  // Any error other than a missing directory makes the walk incomplete.
  if (ec && ec != std::errc::no_such_file_or_directory) walked = false;

  // Copies deleted from the cache by other means are forgotten; a failed walk proves nothing.
  if (!walked) return;
  // Only ENOENT proves a file gone; other lstat errors keep the row.
  for (const auto& rel : unmet) {
    const auto item = Paths::joinUnder(path_, rel);
    struct stat st {};
    if (item && ::lstat(item->c_str(), &st) != 0 && errno == ENOENT) database_.removeEntryForFile(rel);
  }
}

// queuedWriteBacks_ holds the copy paths that have a job pending or running; a second request for
// the same copy is dropped and still reported as queued.
bool SyncBackDirectoryMonitor::queueWriteBack(WriteBack job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queuedWriteBacks_.insert(job.copyPath).second) return true;
  }
  encryptionOperations_.addOperation([this, job = std::move(job)] {
    // The path is erased before any re-queue, so the follow-up is not rejected as a duplicate. The
    // follow-up is forced and takes the container's present state as seen, so this job's own write
    // is not taken for a conflict.
    const bool again = syncBack(job);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queuedWriteBacks_.erase(job.copyPath);
    }
    if (again) {
      WriteBack next = job;
      next.seen = containerState(job.target).value_or(ContainerState{});
      next.force = true;
      queueWriteBack(std::move(next));
    }
  });
  return true;
}

std::optional<SyncBackDirectoryMonitor::ContainerState> SyncBackDirectoryMonitor::containerState(
    const std::string& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) return ContainerState{true, wallTimeOf(st.st_mtim)};
  if (errno == ENOENT) return ContainerState{};
  return std::nullopt;  // cannot tell
}

// Returns true only to ask for one more forced pass; each failure or skip returns false and leaves
// the copy to the next scan.
bool SyncBackDirectoryMonitor::syncBack(const WriteBack& job) {
  const std::string rel = normalizeFilePath(job.copyPath);
  std::optional<SyncBackDatabse::Entry> entry;
  // Forgotten or registered for another container since the scan: the next scan decides.
  if (!database_.entryFor(rel, &entry) || !entry || entry->target != job.target) return false;
  struct stat before {};
  // The copy must still be a regular file; this stat is kept as the version being written.
  if (::lstat(job.copyPath.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return false;
  const WallTime modified = wallTimeOf(before.st_mtim);
  // A forced pass skips this check, because it exists to write content that shares the recorded
  // time.
  if (!job.force && entry->latestSyncModificationDate && sameTime(modified, *entry->latestSyncModificationDate)) {
    return false;  // written back since the scan
  }

  // The container may have changed since the scan looked at it.
  const auto now = containerState(job.target);
  if (!now) return false;
  const bool conflicted = job.conflicted || now->exists != job.seen.exists ||
                          (now->exists && !sameTime(now->modified, job.seen.modified));
  if (conflicted) {
    saveAsConflictedCopy(job, rel, before);
    return false;
  }
  if (!collaborators_.writeBack(job.copyPath, job.target)) {
    Log::write("Failed to sync (%s-->%s)", job.copyPath.c_str(), job.target.c_str());
    return false;
  }
  Log::write("sync performed (%s-->%s)", job.copyPath.c_str(), job.target.c_str());
  // The container is dated like the version it holds, which is also what is recorded, so a
  // later look at it never takes this write for someone else's change.
  QuelvixFileWriterV2::matchFileAttributesOf(job.target, job.copyPath);
  // Giving the container the copy's access and modification times makes later stats of it match
  // the recorded time, so the containerNewer test stays false.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ::utimensat(AT_FDCWD, job.target.c_str(), times, 0);
  // Records the copy's time from before the write, not from a fresh stat.
  database_.setModificationDateOfLatestSync(modified, rel);

  // A copy written to meanwhile may keep its time stamp within one clock tick, and its last
  // bytes would then never count as a change: write it once more.
  struct stat after {};
  // The same inode, size and exact nanosecond time mean nothing wrote to the copy during the
  // write-back. Otherwise one forced pass follows, and a forced pass never asks again, so there is
  // at most one extra pass.
  const bool unchanged = ::lstat(job.copyPath.c_str(), &after) == 0 && after.st_ino == before.st_ino &&
                         after.st_size == before.st_size && after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                         after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
  return !unchanged && !job.force;
}

void SyncBackDirectoryMonitor::saveAsConflictedCopy(const WriteBack& job, const std::string& rel,
                                                    const struct stat& copy) {
  // Written under a hidden name first, then moved onto a free name: nothing is ever replaced.
  const std::string temporary = FileConflictHandler::temporarySiblingOf(job.target);
  if (!collaborators_.writeBack(job.copyPath, temporary)) {
    ::unlink(temporary.c_str());
    Log::write("Failed to sync (%s-->%s)", job.copyPath.c_str(), temporary.c_str());
    return;
  }
  QuelvixFileWriterV2::matchFileAttributesOf(temporary, job.copyPath);
  const struct timespec times[2] = {copy.st_atim, copy.st_mtim};
  ::utimensat(AT_FDCWD, temporary.c_str(), times, 0);
  // The move picks a name nothing occupies; if it fails, the temporary file is removed.
  const auto saved = FileConflictHandler::moveToNonConflictingDestination(temporary, job.target);
  if (!saved) {
    Log::write("Failed to sync (%s-->%s): %s", job.copyPath.c_str(), job.target.c_str(), std::strerror(errno));
    ::unlink(temporary.c_str());
    return;
  }
  // The folder holding the saved file is synced so its new name reaches the disk.
  FileUtil::fsyncDirectoryOf(*saved);
  Log::write("sync performed (%s-->%s)", job.copyPath.c_str(), saved->c_str());
  // Later changes of the copy belong to the container that now holds its content.
  database_.addSyncBackTarget(*saved, rel);
  // The recorded last sync is the copy's time as written, which matches the times set on the saved
  // file.
  database_.setModificationDateOfLatestSync(wallTimeOf(copy.st_mtim), rel);
  if (collaborators_.notify) {
    // A saved name equal to the target means the container was gone and its own name was free; a
    // different name means the container still held that name.
    const bool stillThere = *saved != job.target;
    collaborators_.notify(
        "Your changes were saved as a copy",
        "\"" + lastComponent(job.target) + "\" was " + (stillThere ? "changed elsewhere" : "moved or deleted") +
            " while you were editing it. Your changes were saved in \"" + lastComponent(*saved) + "\".");
  }
}

}  // namespace qx
