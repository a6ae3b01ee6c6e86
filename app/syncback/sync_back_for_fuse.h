#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/syncback/fuse_sync_back_database.h"
#include "app/syncback/secured_file_decrypting.h"
#include "app/syncback/sync_back_corruption_delegate.h"
#include "app/syncback/sync_back_for_fuse_delegate.h"
#include "common/format/file_key_store.h"
#include "common/format/user_key_material.h"
#include "common/runtime/clock.h"
#include "common/runtime/operation_queue.h"
#include "common/runtime/thread.h"
#include "common/runtime/timer_handle.h"

namespace qx {

// Working copies of containers for the decrypted view. A container opened by a program that
// sees plain content is decrypted, on first read or write, into a private copy; reads and
// writes go to the copy; a changed copy is encrypted back into its container when a handle is
// released. A heartbeat deletes idle clean copies and retries failed write-backs.
//
// Results are errno values (0 = success) unless said otherwise. A copy holding changes that are
// not in a container is never deleted: it is written back, or to a free name beside its
// container, or as a last resort moved into the recovery folder.
class SyncBackForFuse : public SyncBackCorruptionDelegate {
 public:
  using EntryPtr = FuseSyncBackDatabase::EntryPtr;

  struct Collaborators {
    SecuredFileDecrypting* decrypter = nullptr;  // fills copies (type DecryptToPath)
    const UserKeyMaterial* material = nullptr;   // writes containers
    FileKeyStore* keyStore = nullptr;            // learns the keys of written containers
    // Plain copies that could not be secured anywhere else end up here (created 0700).
    std::string recoveryPath;
    bool startHeartBeat = true;
  };

  // An open working copy: the descriptor and the pair it belongs to.
  struct Handle {
    int fd = -1;
    EntryPtr pair;
    bool forWriting = false;
  };
  struct OpenResult {
    Handle handle;
    int error = 0;
  };

  static constexpr auto kIdleLifetime = std::chrono::seconds(60);
  static constexpr auto kHeartBeatInterval = std::chrono::seconds(30);
  static constexpr auto kDirectoryScanInterval = std::chrono::seconds(3600);
  static constexpr std::size_t kSizeCacheLimit = 1000000;

  // `cachePath` is the sync-back folder. Copies a crash left there are recovered, not deleted.
  SyncBackForFuse(std::string cachePath, Collaborators collaborators);
  ~SyncBackForFuse() override;
  SyncBackForFuse(const SyncBackForFuse&) = delete;
  SyncBackForFuse& operator=(const SyncBackForFuse&) = delete;

  // False when the sync-back folder could not be made safely (for example it is a symlink).
  bool usable() const { return usable_; }
  const std::string& cachePath() const { return cachePath_; }
  void setSyncBackForFuseDelegate(SyncBackForFuseDelegate* delegate) { delegate_ = delegate; }

  // A new, empty container and its copy. EEXIST when the container or a pair exists.
  OpenResult createSyncBackForTarget(const std::string& target, mode_t mode, int flags);
  // The copy of an existing container, opened with the caller's access flags. O_TRUNC empties
  // the copy without decrypting.
  OpenResult openSyncBackForTarget(const std::string& target, int flags);

  // Fills the copy from its container when it has no content yet. 0 or EIO.
  int willReadFromTarget(const EntryPtr& pair);
  int willWriteToTarget(const EntryPtr& pair) { return willReadFromTarget(pair); }
  // pread/pwrite on the copy with the content ensured and the write recorded; -errno on error.
  ssize_t readFromTarget(const Handle& handle, void* buffer, std::size_t size, off_t offset);
  ssize_t writeToTarget(const Handle& handle, const void* buffer, std::size_t size, off_t offset);
  // Records a write that landed in the copy.
  bool syncBackSourceWrittenForTarget(const EntryPtr& pair);
  // Writes a changed copy back now; the answer of fsync.
  int syncBackTarget(const EntryPtr& pair);
  // Closes the descriptor and writes a changed copy back. The write-back's error, if any.
  int syncBackTargetReleased(Handle& handle);

  // The container's attributes with the plain size (the copy's when it holds content).
  std::optional<struct stat> attributesOfTarget(const std::string& target, int* error);
  // The same for an open handle, with the size and times of the copy it reads.
  std::optional<struct stat> attributesOfHandle(const Handle& handle, int* error);
  int truncateTarget(const std::string& target, off_t length);
  int truncateHandle(const Handle& handle, off_t length);
  // Unlinks the container. `fromElsewhere`: removed by the sync client, so a copy with handles
  // or changes is kept and written back at its last release (an edit beats a delete).
  int removeTarget(const std::string& target, bool fromElsewhere);
  // Renames a container or a folder of containers; the pairs follow. `flags` as renameat2's
  // (RENAME_NOREPLACE).
  int moveTarget(const std::string& oldTarget, const std::string& newTarget, unsigned int flags = 0);
  // Times of the container and, when it holds content, of its copy.
  int setTimesOfTarget(const std::string& target, const struct timespec times[2]);
  // Mode of the container, ordered with its write-backs (one in flight would otherwise put back
  // the mode it read before this change).
  int setModeOfTarget(const std::string& target, mode_t mode);
  // Where the pair's container is now (it follows renames).
  std::string targetOf(const EntryPtr& pair);
  // The container was replaced from elsewhere: refresh a clean copy, keep a changed one.
  bool targetModified(const std::string& target);
  void markTargetCorrupted(const std::string& target) override;

  struct PlainSize {
    bool headerReadable = false;
    std::optional<std::uint64_t> size;  // unknown for containers without metadata
  };
  std::optional<std::uint64_t> getSizeOfDecryptedFile(const std::string& target);
  PlainSize plainSizeOf(const std::string& target);
  // The same for a container whose lstat the caller has just taken (spares a second one).
  PlainSize plainSizeOf(const std::string& target, const struct stat& st);

  // Deletes idle clean copies (all copies without handles when `force`), writes changed ones
  // back; scans the folder for strays at most hourly.
  void cleanupSyncbackSources(bool force);
  void stopHeartBeat();

  // Open or holding changes: such a container must not be deleted or replaced behind the pair.
  bool isTargetInUse(const std::string& target) const;
  std::string generateSourceFilePathFor(const std::string& target) const;
  FuseSyncBackDatabase& database() { return db_; }

 private:
  EntryPtr acquirePair(const std::string& target, bool* isNew);
  void unpin(const EntryPtr& pair, bool forWriting);
  int ensureSourceFile(const EntryPtr& pair);
  int ensureContentLocked(const EntryPtr& pair);
  int truncateLocked(const EntryPtr& pair, off_t length);
  int writeBackLocked(const EntryPtr& pair);
  int encryptInto(const std::string& source, const std::string& target);
  std::optional<std::string> encryptToFreeName(const std::string& source, const std::string& desired);
  // Secures a copy that cannot go to its own container; true when it is safe somewhere.
  bool recoverCopy(const std::string& source, const std::string& target);
  void finishDetached(const EntryPtr& pair);
  void detachLocked(FuseSyncBackDatabase::Maps& maps, const EntryPtr& pair);
  void rekey(const EntryPtr& pair, const std::string& newTarget);
  void deleteSource(const EntryPtr& pair);
  std::string freeSourceLocked(const FuseSyncBackDatabase::Maps& maps, const std::string& target);
  bool refreshFromContainer(const EntryPtr& pair);
  void recoverLeftovers();
  void removeWriterTemporaries(const std::string& target);
  void scanDirectory();
  void dropSize(const std::string& target);
  bool showAlerts();

  std::string cachePath_;
  Collaborators collaborators_;
  SyncBackForFuseDelegate* delegate_ = nullptr;
  bool usable_ = false;
  FuseSyncBackDatabase db_;
  std::atomic<std::uint64_t> counter_{0};
  std::mutex scanMutex_;
  Clock::WallTime lastCacheDirectoryCleanup_;

  struct CachedSize {
    std::optional<std::uint64_t> size;
    bool headerReadable;
    dev_t device;
    ino_t inode;
    std::int64_t mtimeNanoseconds;
    std::int64_t fileSize;
  };
  std::mutex sizeMutex_;
  std::map<std::string, CachedSize> fileSizeCache_;

  OperationQueue retireQueue_{"qx-retire", 1};
  std::unique_ptr<Thread> heartBeatThread_;
  TimerHandle heartBeatTimer_;
};

}  // namespace qx
