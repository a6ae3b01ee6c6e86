#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

#include "app/fs/accessor_resolver.h"
#include "app/fs/quelvix_fs.h"

struct fuse;

namespace qx {

// The libfuse 3 glue of the decrypted view: translates kernel requests into QuelvixFS calls with
// the caller's identity, and runs the multithreaded request loop on a thread of its own. Every
// open file carries its QuelvixFS::FileHandle in the FUSE file handle, so read, write, flush,
// fsync, release and the fd-based attribute calls never route again.
//
// mount() and unmount() belong to one controlling thread, which must not be a request thread.
class QuelvixFuse {
 public:
  struct Options {
    int maxThreads = 64;
    // Largest write request; the kernel caps it at its page limit (256 pages = 1 MiB).
    unsigned maxWrite = 1024 * 1024;
    // libfuse's own request trace on stderr.
    bool fuseDebug = false;
    // How long a caller's process and name are remembered; zero looks each request up in /proc.
    std::chrono::milliseconds accessorCacheLifetime = AccessorResolver::kDefaultLifetime;
  };

  explicit QuelvixFuse(QuelvixFS& fs);
  QuelvixFuse(QuelvixFS& fs, Options options);
  // Unmounts if still mounted.
  ~QuelvixFuse();
  QuelvixFuse(const QuelvixFuse&) = delete;
  QuelvixFuse& operator=(const QuelvixFuse&) = delete;

  // 0 once the view is mounted and served, else an errno (EBUSY when already mounted).
  int mount(const std::string& mountPoint);
  // Ends the loop and removes the mount: politely, else lazily with the connection aborted, so
  // the loop returns even while files are open. 0, or the errno of a failed polite unmount
  // after the forced one (the mount is gone either way).
  int unmount();
  // Mounted by this object and its loop still serving (an unmount from outside ends it).
  bool isMounted() const;

  // The steps of a patient unmount, for a controller that decides when to force. None of them
  // waits for open files; unmount() afterwards joins the loop and releases everything.
  // 0 when the kernel let the view go, EBUSY while files are open, else an errno.
  int unmountPolitely();
  // Detaches the mount point now; files open in the view keep being served until closed (then
  // the loop ends), unless `abortConnection`, which ends the loop and fails their requests.
  void unmountLazily(bool abortConnection);
  // True once the request loop has returned (or at once when never mounted).
  bool waitUntilLoopEnded(std::chrono::steady_clock::duration deadline);
  // Open files handed to the kernel; those never released when the loop ends are released by
  // unmount().
  void trackHandle(QuelvixFS::FileHandle* handle);
  void untrackHandle(QuelvixFS::FileHandle* handle);
  // Called on the loop's thread when the loop returns, whoever unmounted the view. Set it before
  // mount(); it must not call back into this object.
  void setLoopEndedHandler(std::function<void()> handler) { loopEndedHandler_ = std::move(handler); }
  const std::string& mountPoint() const { return mountPoint_; }
  // The st_dev of the mounted view (read from mountinfo, without touching the mount); 0 when not
  // mounted. For the controlling thread.
  dev_t mountDevice() const;

  QuelvixFS& fs() { return fs_; }
  const Options& options() const { return options_; }
  AccessorResolver& accessorResolver() { return resolver_; }
  // The caller of the request served on this thread.
  Accessor currentAccessor();
  // Once per mount, on the first request after the kernel took the INIT reply (which resets
  // the read-ahead): raises the read-ahead to the write size where permitted.
  void afterInit();

  // The device of the FUSE mount at `mountPoint` from mountinfo, never touching the mount
  // (a dead one would hang the caller); nullopt when none is mounted there.
  static std::optional<dev_t> fuseDeviceAt(const std::string& mountPoint);
  // Cuts off the connection of the FUSE mount at `mountPoint` through fusectl, so requests that
  // a dead daemon will never answer fail at once. True when the abort was written.
  static bool abortConnectionAt(const std::string& mountPoint);

  // True when /etc/fuse.conf (or `path`) holds "user_allow_other" on a line of its own.
  static bool fuseConfAllowsOther(const std::string& path = "/etc/fuse.conf");
  // The mount options given to the kernel ("-o" text).
  static std::string mountOptions(bool allowRoot);

 private:
  void loop();
  int detach();
  int detachPolitely();
  void detachLazily(bool abortConnection);
  // Interrupts the loop thread until its loop has returned (or `deadline` passed).
  bool wakeLoopUntilDone(std::chrono::steady_clock::duration deadline);

  QuelvixFS& fs_;
  Options options_;
  AccessorResolver resolver_;
  std::mutex stateMutex_;  // mount/unmount against each other
  struct fuse* fuse_ = nullptr;
  std::string mountPoint_;
  std::string connection_;  // fusectl connection name, for the forced path
  std::string device_;      // "0:NN"
  std::atomic<bool> readAheadPending_{false};
  std::thread thread_;
  std::atomic<bool> serving_{false};
  std::mutex loopMutex_;
  std::condition_variable loopEnded_;
  bool loopDone_ = true;  // no loop running
  std::function<void()> loopEndedHandler_;
  std::mutex handlesMutex_;
  std::unordered_set<QuelvixFS::FileHandle*> handles_;
};

}  // namespace qx
