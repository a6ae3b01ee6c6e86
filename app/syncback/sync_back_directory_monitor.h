#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/platform/directory_event_monitor.h"
#include "app/syncback/sync_back_databse.h"
#include "common/runtime/clock.h"
#include "common/runtime/operation_queue.h"
#include "common/runtime/run_loop.h"
#include "common/runtime/timer_handle.h"

namespace qx {

// Watches the local file cache, where containers opened "in cache" get their plain copies, and
// writes changed copies back into their containers. Copies nobody changed are dropped when their
// container goes, or two hours after they were last touched; a copy holding changes is never
// dropped and never written over a container that changed meanwhile (it becomes a conflicted
// copy beside it instead).
//
// Scans run one at a time on a queue of their own, write-backs one at a time on another; the
// timers live on the main loop. Public members are safe from any thread, except that the
// monitor must not be set up, released or destroyed from its own queues or delegate calls.
class SyncBackDirectoryMonitor : public DirectoryEventMonitor::Delegate {
 public:
  // Writes the plain file into a complete container at the path (created or replaced by a
  // rename of a finished temporary file). True only when the container is complete.
  using WriteBackFunction = std::function<bool(const std::string& plainPath, const std::string& containerPath)>;
  using NotifyFunction = std::function<void(const std::string& title, const std::string& text)>;
  using IsOpenFunction = std::function<bool(const std::string& path)>;

  struct Collaborators {
    // Default: the signed-in user's key material and key cache.
    WriteBackFunction writeBack;
    // Tells the user about a copy saved under another name; absent = logged only.
    NotifyFunction notify;
    // Whether a program holds the file; default: the process table, file managers not counted.
    IsOpenFunction isOpen;
    // Loop of the timers; default RunLoop::main().
    std::optional<RunLoop> mainLoop;
    // List file; default SyncBackDatabse::dbLocationForIdentifier(persistence identifier).
    std::optional<std::string> databasePath;
  };

  static constexpr const char* kPersistenceIdentifier = "sync_back_folder_monitor";
  static constexpr Clock::Duration kCleanUpInterval = std::chrono::seconds(1200);
  static constexpr Clock::Duration kFullScanDelay = std::chrono::seconds(2);
  static constexpr std::size_t kMaxWaitingScans = 10;
  static constexpr Clock::Duration kExpiryAge = std::chrono::seconds(7200);
  // Dates come back from the list with about 15 significant digits.
  static constexpr Clock::Duration kDateTolerance = std::chrono::milliseconds(1);

  SyncBackDirectoryMonitor();
  explicit SyncBackDirectoryMonitor(Collaborators collaborators);
  // Stops watching and waits for the running scan and write-back; waiting ones are dropped
  // (later runs find their copies again).
  ~SyncBackDirectoryMonitor() override;
  SyncBackDirectoryMonitor(const SyncBackDirectoryMonitor&) = delete;
  SyncBackDirectoryMonitor& operator=(const SyncBackDirectoryMonitor&) = delete;

  bool setupSyncBackForDirectory(const std::string& path, const std::string& persistenceIdentifier);
  // Queues a scan of the whole folder (it covers the time the application was not running),
  // starts the clean-up timer and the event monitor.
  bool startMonitoring();
  bool stopMonitoring();
  // Waits for queued work, then forgets the event monitor and closes the list.
  bool releaseMonitor();

  // Registers a cached copy and its container; with `ignoringCurrentVersion` the copy as it is
  // counts as written back already.
  bool addSyncBackFrom(const std::string& plainPath, const std::string& containerPath, bool ignoringCurrentVersion);
  // Forgets a copy, deletes it and removes the folders it leaves empty. The list's result.
  bool removeSyncBackFor(const std::string& relativePath);
  // Deletes every copy that holds nothing unwritten, and the folder when it ends up empty. True
  // when nothing failed.
  bool clearSyncBackCache();
  // Account clean-up: stops watching, writes back every changed copy, then deletes the copies
  // that are synced and not open. Returns how many files had to stay.
  std::size_t flushAndClearSyncBackCache();
  std::string getSyncBackListCacheFileName() const;

  // Whether the copy changed since it was registered or last written back.
  bool registeredCopyHasChanges(const std::string& plainPath);
  // A program holds the copy, or an office suite's lock file lies beside it.
  bool isCopyOpen(const std::string& plainPath) const;

  // Queues a scan of `directory` (the monitored folder or a folder in it).
  void scanInBackground(const std::string& directory);
  // Blocks until no scan or write-back waits or runs.
  void waitUntilIdle();

  const std::string& path() const { return path_; }
  SyncBackDatabse& syncBackDatabase() { return database_; }
  // The path relative to the monitored folder ("" for the folder itself); unchanged outside it.
  std::string normalizeFilePath(const std::string& path) const;

  void fileModifiedInDirectory(const std::string& directory, DirectoryEventMonitor* monitor) override;
  void fileRenamedInDirectory(const std::string& directory, DirectoryEventMonitor* monitor) override;

 private:
  // What the scan saw of a container, checked again right before it is replaced.
  struct ContainerState {
    bool exists = false;
    Clock::WallTime modified{};
  };
  struct WriteBack {
    std::string copyPath;
    std::string target;
    ContainerState seen;
    bool conflicted = false;
    // Written even when the copy's time stamp says it is synced.
    bool force = false;
  };

  void scanAndSyncBack(const std::string& directory);
  bool clearCache(std::size_t* kept);
  void triggerFullScan();
  // True when the copy was queued (or already waits).
  bool queueWriteBack(WriteBack job);
  // True when the copy changed while it was written back.
  bool syncBack(const WriteBack& job);
  static std::optional<ContainerState> containerState(const std::string& target);
  void saveAsConflictedCopy(const WriteBack& job, const std::string& rel, const struct stat& copy);
  bool isSyncedCopy(const std::string& copyPath, const SyncBackDatabse::Entry& entry) const;

  Collaborators collaborators_;
  std::string path_;
  std::string persistenceIdentifier_;
  SyncBackDatabse database_;
  std::unique_ptr<DirectoryEventMonitor> eventMonitor_;

  // Timer callbacks run only while this is alive; the destructor clears it under the lock.
  struct Guard {
    std::mutex mutex;
    bool alive = true;
  };
  std::shared_ptr<Guard> guard_ = std::make_shared<Guard>();

  mutable std::mutex mutex_;
  TimerHandle cacheCleanUpTimer_;
  TimerHandle fullScanTimer_;
  std::set<std::string> queuedWriteBacks_;

  // Last, so they are gone before the state their operations use.
  OperationQueue encryptionOperations_{"SyncBackEncryption", 1};
  OperationQueue scanOperations_{"SyncBackScan", 1};
};

}  // namespace qx
