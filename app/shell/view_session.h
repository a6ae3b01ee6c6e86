#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/fs/quelvix_fs.h"
#include "app/fs/quelvix_fuse.h"
#include "app/syncback/sync_back_for_fuse.h"

namespace qx {

// One mount of the decrypted view: the working-copy engine, the filesystem object and its
// libfuse loop, made together and torn down together. The mount manager decides when each step
// of an unmount runs; this class only performs them.
class ViewSession {
 public:
  struct Settings {
    std::string rootPath;        // storage root
    std::string mountPath;       // secure folder (mount point)
    std::string syncBackFolder;  // working copies
    SyncBackForFuse::Collaborators collaborators;
    QuelvixFS::Ports ports;
    QuelvixFuse::Options fuseOptions;
    int debugLevel = 0;
  };

  explicit ViewSession(Settings settings);
  // Unmounts by force if still mounted, then releases everything.
  ~ViewSession();
  ViewSession(const ViewSession&) = delete;
  ViewSession& operator=(const ViewSession&) = delete;

  // False when the engine could not make its folder safely; mount() then refuses.
  bool usable() const { return engine_.usable(); }
  // 0 once mounted and serving, else an errno.
  int mount();
  bool isMounted() const { return fuse_.isMounted(); }
  // The mount's device, read without touching the mount.
  dev_t mountDevice() const { return fuse_.mountDevice(); }
  // Called on the loop's thread when the view stops serving, for whatever reason.
  void setLoopEndedHandler(std::function<void()> handler) { fuse_.setLoopEndedHandler(std::move(handler)); }

  // 0, or EBUSY while files are open.
  int unmountPolitely() { return fuse_.unmountPolitely(); }
  void unmountLazily(bool abortConnection) { fuse_.unmountLazily(abortConnection); }
  bool waitUntilLoopEnded(std::chrono::steady_clock::duration deadline) {
    return fuse_.waitUntilLoopEnded(deadline);
  }
  // Writes every changed working copy back now, open ones included; copies stay.
  void writeBackChanged();
  // After the loop ended: joins it, writes back what is left and deletes the copies that hold
  // nothing unsaved (a copy that cannot be written back is kept for recovery).
  void finish();

  std::size_t openDescriptorCount() { return fs_.fileDescriptorManager().count(); }
  QuelvixFS& fs() { return fs_; }
  SyncBackForFuse& engine() { return engine_; }
  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
  SyncBackForFuse engine_;
  QuelvixFS fs_;
  QuelvixFuse fuse_;
  bool finished_ = false;
};

}  // namespace qx
