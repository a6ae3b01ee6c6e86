#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/fs/accessor.h"
#include "app/fs/file_descriptor_manager.h"
#include "app/fs/lock_gate.h"
#include "app/syncback/sync_back_for_fuse.h"
#include "app/syncback/sync_back_for_fuse_delegate.h"
#include "common/util/thread_safe_mutable_dictionary.h"
#include "common/util/thread_safe_mutable_set.h"

namespace qx {

// The decrypted view: one storage root shown differently per caller. The sync client sees the
// containers as stored; every other program sees plain names and plain content, served from
// working copies. Handlers take the caller and view paths ("/" + path below the mount point)
// and answer 0 or a negative errno, like the FUSE operations they back; they never touch the
// mount itself, so they can also be driven in-process.
class QuelvixFS : public SyncBackForFuseDelegate {
 public:
  enum Route { RouteDirect = 0, RouteSecure = 1, RouteOwnContainer = 2 };

  struct Redirect {
    std::string p;  // storage path to act on
    Route route = RouteDirect;
    std::string appName;
    // lstat of `p` when routing already took it (a plain storage path); spares getattr a second.
    std::optional<struct stat> st;
  };

  // Synthetic events for the sync client and the file manager; the default does nothing.
  class EventSink {
   public:
    virtual ~EventSink() = default;
    virtual void createFileAtPath(const std::string& /*viewPath*/, int /*route*/) {}
    virtual void writeFileAtPath(const std::string& /*viewPath*/, int /*route*/) {}
    virtual void releaseFileAtPath(const std::string& /*viewPath*/, int /*route*/) {}
    virtual void setAttributesOfItemAtPath(const std::string& /*viewPath*/, int /*route*/) {}
    virtual void moveItemAtPath(const std::string& /*from*/, const std::string& /*to*/, int /*route*/) {}
    virtual void removeItemAtPath(const std::string& /*viewPath*/, int /*route*/) {}
    virtual void removeDirectoryAtPath(const std::string& /*viewPath*/, int /*route*/) {}
    virtual void createDirectoryAtPath(const std::string& /*viewPath*/, int /*route*/) {}
    virtual void setExtendedAttributeOfItemAtPath(const std::string& /*viewPath*/, int /*route*/) {}
    virtual void removeExtendedAttributeOfItemAtPath(const std::string& /*viewPath*/, int /*route*/) {}
    virtual void createBackupForExistingSecureFile(const std::string& /*viewPath*/, const std::string& /*backup*/) {}
    // A container appeared in storage without a request through the view (`containerPath`, a
    // view path of the stored name).
    virtual void containerAppearedAtPath(const std::string& /*containerPath*/) {}

    // Replays come back through the mount from one thread of this process; its requests change
    // nothing in storage. True when `tid` is that thread.
    virtual bool isReplayThread(pid_t /*tid*/) { return false; }
    // While a move or a removal is replayed, the replay thread must find the container's earlier
    // name present (storage no longer holds it), or the kernel refuses the call before the view
    // sees it: the view path whose stored item answers for `viewPath`, "" for an item that is
    // gone (an empty file answers), nullopt when no replay concerns `viewPath`.
    virtual std::optional<std::string> replayStandInForPath(const std::string& /*viewPath*/) {
      return std::nullopt;
    }
  };

  // What the view asks of the rest of the application. Every member may be empty.
  struct Ports {
    // Access gate: true when access of `kind` (0 ghost, 1 file manager, 2 other) is locked. Must
    // return within a deadline and never wait for the main thread.
    std::function<bool(int kind)> isLocked;
    // Lock-free note that plain content was accessed.
    std::function<void()> registerAccess;
    // Mounting or unmounting: no new descriptors.
    std::function<bool()> isBusy;
    // A container written directly by the sync client was released.
    std::function<void(const std::string& viewPath)> conflictedCopyReleased;
    std::function<void(const std::string& viewPath)> plainFileFromSyncClient;
    EventSink* events = nullptr;
  };

  // One open file: everything read, write and release need, taken at create/open.
  struct FileHandle {
    std::uint64_t id = 0;
    Route route = RouteDirect;
    std::string viewPath;
    std::string storagePath;
    std::string accessorName;
    pid_t accessorPid = 0;
    bool encryptedAccessor = false;
    int fd = -1;                       // storage descriptor (RouteDirect, RouteOwnContainer)
    SyncBackForFuse::Handle secure;    // working copy (RouteSecure)
    std::atomic<bool> written{false};  // RouteDirect: written since open
  };

  QuelvixFS(std::string rootPath, std::string securePath, SyncBackForFuse& syncBackForFuse, Ports ports,
            int debugLevel = 0);
  ~QuelvixFS() override;
  QuelvixFS(const QuelvixFS&) = delete;
  QuelvixFS& operator=(const QuelvixFS&) = delete;

  const std::string& rootPath() const { return rootPath_; }
  const std::string& securePath() const { return securePath_; }
  FileDescriptorManager& fileDescriptorManager() { return descriptors_; }
  SyncBackForFuse& syncBackForFuse() { return syncBack_; }

  // Classification and routing.
  Redirect redirectPath(const std::string& viewPath, const Accessor& accessor);
  std::string quelvixifyPath(const std::string& path) const;
  static std::string fixFileNamesForDropbox(const std::string& path);
  static bool isSecureFile(const std::string& path);
  static bool isDropboxConfigFile(const std::string& path);
  static bool isNonEncryptedSystemFile(const std::string& path);
  static bool isIgnoredVolumeFile(const std::string& viewPath);
  static bool isVirtualFile(const std::string& path);
  static std::string getLeadingDirectory(const std::string& viewPath);
  static std::string getFakePathComponent();
  // The name to list for one stored entry, or nullopt to hide it.
  std::optional<std::string> directPathForContentsOfDir(const std::string& entryViewPath, const Accessor& accessor);
  // 0 when the caller may touch plain content, else the errno to answer.
  int isLockedByFS(const Accessor& accessor);
  // The same for requests that change a folder: the kernel holds the folder's lock while they
  // run, so they never wait for a prompt that is up or was refused (see LockGate).
  int isLockedForFolderChange(const Accessor& accessor);
  bool shouldAllocFileDescriptor(const std::string& viewPath, const Accessor& accessor);
  bool shouldShowUiAlerts() override;
  void containerSetAside(const std::string& storagePath) override;

  // Content (RouteSecure through the working copies).
  int getattr(const Accessor& accessor, const std::string& path, struct stat* st, FileHandle* handle);
  int create(const Accessor& accessor, const std::string& path, mode_t mode, int flags,
             std::unique_ptr<FileHandle>* out);
  int open(const Accessor& accessor, const std::string& path, int flags, std::unique_ptr<FileHandle>* out);
  ssize_t read(FileHandle& handle, char* buffer, std::size_t size, off_t offset);
  ssize_t write(FileHandle& handle, const char* buffer, std::size_t size, off_t offset);
  int flush(FileHandle& handle);
  int fsync(FileHandle& handle, bool dataOnly);
  // Always closes and unregisters; the write-back's error is logged and the copy kept.
  int release(std::unique_ptr<FileHandle> handle);
  int truncate(const Accessor& accessor, const std::string& path, off_t length, FileHandle* handle);
  int chmod(const Accessor& accessor, const std::string& path, mode_t mode, FileHandle* handle);
  int chown(const Accessor& accessor, const std::string& path, uid_t uid, gid_t gid, FileHandle* handle);
  int utimens(const Accessor& accessor, const std::string& path, const struct timespec times[2], FileHandle* handle);

  // Namespace.
  int rename(const Accessor& accessor, const std::string& from, const std::string& to, unsigned int flags);
  int unlink(const Accessor& accessor, const std::string& path);
  int rmdir(const Accessor& accessor, const std::string& path);
  int mkdir(const Accessor& accessor, const std::string& path, mode_t mode);
  int link(const Accessor& accessor, const std::string& from, const std::string& to);
  int symlink(const Accessor& accessor, const std::string& target, const std::string& path);
  int readlink(const Accessor& accessor, const std::string& path, char* buffer, std::size_t size);
  int mknod(const Accessor& accessor, const std::string& path, mode_t mode, dev_t device);
  // A volume folder kept out of the sync client's sight (its listing answers ENOENT).
  static bool isHiddenFolderFor(const Accessor& accessor, const std::string& viewPath);
  // Names to show, without "." and "..", each with its type bits.
  int readdir(const Accessor& accessor, const std::string& path,
              std::vector<std::pair<std::string, mode_t>>* entries);
  int statfs(const Accessor& accessor, const std::string& path, struct statvfs* st);

  // Extended attributes: the caller's buffer rules (size 0 asks for the length).
  int listxattr(const Accessor& accessor, const std::string& path, char* list, std::size_t size);
  int getxattr(const Accessor& accessor, const std::string& path, const std::string& name, char* value,
               std::size_t size);
  int setxattr(const Accessor& accessor, const std::string& path, const std::string& name, const char* value,
               std::size_t size, int flags);
  int removexattr(const Accessor& accessor, const std::string& path, const std::string& name);

  static constexpr const char* kDirectoryModifiedAttribute = "com.quelvix.directoryModified";

  // The caller of the request this thread serves while the view reports it or runs the engine;
  // nullptr elsewhere.
  static const Accessor* requestAccessor() { return currentAccessor_; }

 private:
  // A request from the application's replay thread.
  bool fromReplay(const Accessor& accessor);
  // Reports an event with the caller known to the sink (requestAccessor()).
  void report(const Accessor& accessor, const std::function<void(EventSink&)>& event);

  // A handle record for `path` as routed for this caller, without a descriptor yet.
  std::unique_ptr<FileHandle> newHandle(const Accessor& accessor, const std::string& path, const Redirect& r);
  // The route and storage path of an open handle, or of the path for this caller.
  std::pair<Route, std::string> locate(const Accessor& accessor, const std::string& path, FileHandle* handle);

  std::string rootPath_;
  std::string securePath_;
  SyncBackForFuse& syncBack_;
  Ports ports_;
  LockGate lockGate_;
  int debugLevel_;
  FileDescriptorManager descriptors_;
  std::atomic<std::uint64_t> nextHandleId_{1};
  ThreadSafeMutableSet<std::string> dropboxSyncBacks_;
  ThreadSafeMutableDictionary<std::string, int> extensionDrops_;
  thread_local static const Accessor* currentAccessor_;
};

}  // namespace qx
