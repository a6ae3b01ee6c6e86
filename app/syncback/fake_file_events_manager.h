#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/fs/quelvix_fs.h"
#include "common/runtime/clock.h"
#include "common/runtime/operation_queue.h"
#include "common/runtime/timer_handle.h"
#include "common/util/expiring_set.h"
#include "common/util/thread_safe_mutable_set.h"

namespace qx {

class Thread;

// Makes file-event watchers hear about changes under the other name. The sync client sees only
// container names, so a change made under a plain name is replayed through the mount under the
// container's name; the file manager sees only plain names, so a change the sync client made to a
// container is replayed under the plain name. A replay never changes stored content: it is an
// mtime-only touch (answered by the view without applying it), an open for writing that the view
// serves read-only, or a rename or unlink that the view answers without touching storage.
//
// Replays run one at a time on a queue of their own, outside the request that reported the
// change: a replay re-enters the view as a new request. The view knows the replay thread
// (isReplayThread) and, while a move or removal is replayed, lets that thread find the earlier
// container name present (replayStandInForPath), so the kernel passes the call on and reports it
// as a move from the old name to the new one, or a deletion.
//
// Paths: reports carry view paths; the operations below take mount paths (the mount point
// joined with a view path). Storage is case-sensitive, so paths are kept as given.
class FakeFileEventsManager : public QuelvixFS::EventSink {
 public:
  // The calls a replay makes; tests replace them. Results are not examined: a failed replay
  // leaves no trace beyond the missing event.
  struct Actions {
    std::function<int(const std::string& from, const std::string& to)> rename;
    std::function<int(const std::string& path)> unlink;
    // Sets the modification time to now, leaving the access time.
    std::function<int(const std::string& path)> touchModificationTime;
    // Opens for writing (never truncating or appending) and closes at once.
    std::function<int(const std::string& path)> openForWritingAndClose;
    std::function<int(const std::string& path, const std::string& name, const std::string& value)>
        setExtendedAttribute;
    // st_dev of `path`, nullopt when it cannot be read.
    std::function<std::optional<dev_t>(const std::string& path)> deviceOf;
    // The device of the view mounted at a mount point, read without touching the mount (a view
    // whose daemon died would hang the caller); nullopt when nothing is mounted there.
    std::function<std::optional<dev_t>(const std::string& mountPoint)> mountedDeviceOf;
    // Names the sync client never syncs (its own files): no refresh for them.
    std::function<bool(const std::string& viewPath)> isIgnoredFile;
  };

  static constexpr double kRemoveSyncTimeoutSeconds = 5.0;
  static constexpr Clock::Duration kHeartBeatInterval = std::chrono::seconds(60);
  static constexpr Clock::Duration kQuietPeriod = std::chrono::seconds(10);

  // The process's manager; created on first use, lives until the process ends.
  static FakeFileEventsManager& defaultManager();

  // Actions left empty use the system calls.
  explicit FakeFileEventsManager(Actions actions = {});
  // stopHeartBeat(), stop().
  ~FakeFileEventsManager() override;
  FakeFileEventsManager(const FakeFileEventsManager&) = delete;
  FakeFileEventsManager& operator=(const FakeFileEventsManager&) = delete;

  // Replays go to the view mounted on `mountPath` whose st_dev is `device`; before each one the
  // mount point is checked to still carry that device. `containerPathOf` maps a view path to its
  // container's view path (the view's quelvixifyPath); empty: ".quelvix" appended to names that
  // are not secure files.
  void start(const std::string& mountPath, dev_t device,
             std::function<std::string(const std::string& viewPath)> containerPathOf = {});
  // Before the view goes away: waiting replays and pending directory marks are dropped, a
  // running replay is waited for, and nothing is queued until the next start(). Never from the
  // replay queue itself or from a request thread of the view.
  void stop();
  bool isStarted() const;

  // Reports from the view (request threads).
  void createFileAtPath(const std::string& viewPath, int route) override;
  void writeFileAtPath(const std::string& viewPath, int route) override;
  void releaseFileAtPath(const std::string& viewPath, int route) override;
  void setAttributesOfItemAtPath(const std::string& viewPath, int route) override;
  void moveItemAtPath(const std::string& from, const std::string& to, int route) override;
  void removeItemAtPath(const std::string& viewPath, int route) override;
  void removeDirectoryAtPath(const std::string& viewPath, int route) override;
  void createDirectoryAtPath(const std::string& viewPath, int route) override;
  void setExtendedAttributeOfItemAtPath(const std::string& viewPath, int route) override;
  void removeExtendedAttributeOfItemAtPath(const std::string& viewPath, int route) override;
  void createBackupForExistingSecureFile(const std::string& viewPath, const std::string& backup) override;
  void containerAppearedAtPath(const std::string& containerPath) override;
  bool isReplayThread(pid_t tid) override;
  std::optional<std::string> replayStandInForPath(const std::string& viewPath) override;

  // The mount path of a view path's container.
  std::string fakePath(const std::string& viewPath) const;

  // Replays (mount paths); each is queued and runs on the replay queue.
  void generateMoveFileOperationFromPath(const std::string& from, const std::string& to);
  void generateRemoveFileOperationAtPath(const std::string& path);
  void generateLocalRemoveFileOperationFromPath(const std::string& from, const std::string& toTrash);
  void generateModifyFileOperationAtPath(const std::string& path);
  // A touch of the plain name (or, when that is gone, of its folder) for the file manager, when
  // the sync client made the current request. Takes a view path.
  void generateFinderRefreshOperation(const std::string& viewPath);

  void finishRemoveFileOperationAtPath(const std::string& path);
  void startModifyFileOperationAtPath(const std::string& path);
  void finishModifyFileOperationAtPath(const std::string& path);
  // Whether the removal of `mountPath` is being replayed (for at most 5 seconds).
  bool shouldFlipAttributesAtPath(const std::string& mountPath);

  // Directory marks: collected, then set by the heartbeat once activity has been quiet for more
  // than 10 seconds.
  void addModifyDirectoryOperation(const std::string& dir);
  void fireModifyDirectoryEvents();
  void startHeartBeat();
  void stopHeartBeat();

  // Blocks until the replays queued so far have run (tests, and callers about to unmount).
  void waitUntilIdle();

 private:
  using Replay = std::function<void(const std::string& mountPath)>;
  // Queues `replay` for the mount that is current now; dropped when stopped meanwhile.
  void enqueue(const std::string& what, Replay replay);
  std::optional<std::string> viewPathOf(const std::string& mountPath) const;
  // While alive, the replay thread finds `viewPath` present, answered by `standIn`.
  class StandIn;

  const Actions actions_;
  mutable std::mutex stateMutex_;
  bool started_ = false;
  std::uint64_t generation_ = 0;
  std::string mountPath_;
  dev_t device_ = 0;
  std::function<std::string(const std::string&)> containerPathOf_;

  std::atomic<pid_t> replayThread_{0};
  std::mutex standInMutex_;
  std::map<std::string, std::string> standIns_;

  ExpiringSet<std::string> dropboxRemoveSyncs_;
  ThreadSafeMutableSet<std::string> dropboxModifySyncs_;
  ThreadSafeMutableSet<std::string> pendingDirectoryEvents_;
  std::mutex directoryMutex_;
  std::optional<Clock::MonotonicTime> mostRecentDirectoryEvent_;

  std::mutex heartBeatMutex_;
  std::unique_ptr<Thread> heartBeatThread_;
  TimerHandle heartBeatTimer_;

  // Last: destroyed first, so no replay outlives the members it uses.
  OperationQueue eventQueue_;
};

}  // namespace qx
