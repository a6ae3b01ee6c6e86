#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/unmount_selector.h"
#include "app/shell/view_session.h"
#include "common/runtime/thread.h"
#include "common/runtime/timer_handle.h"

namespace qx {

// Owns the life of the decrypted view: prepares the storage root and the mount point, secures
// plain files left in storage, mounts, and later unmounts: politely, then repeatedly while
// telling the user which programs hold files, and at the watchdog's expiry by force after every
// changed copy was written back. Only then are working copies cleaned up and the storage moved
// back. Mounting and unmounting run on a thread of the manager's own, never on the main thread
// (which must never touch the view) and never on a request thread of the view.
class MountManager {
 public:
  struct Paths {
    std::string rootPath;   // storage root
    std::string mountPath;  // secure folder
  };

  // Told about the outcome; called on the manager's thread. Must not wait for the main thread
  // while the view is mounted.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void didMountCallback() {}
    virtual void mountFailedCallback(const std::string& /*message*/) {}
    virtual void willUnmountCallback() {}
    virtual void forceUnmount() {}
    virtual void didUnmountCallback() {}
    virtual void finalizeUnmountCallback() {}
    // The unmount window: its text for this pass; true when the user pressed Cancel.
    virtual bool showOpenFiles(const std::string& /*message*/) { return false; }
    virtual void closeOpenFilesWindow() {}
    // The unmount could not finish in time; the view is about to be taken away by force and
    // the application should leave afterwards.
    virtual void unmountMonitorExpired(const std::string& /*alertText*/) {}
    // What to run when the view goes away without being asked (ejected, unmounted from outside).
    virtual std::function<void()> quitOperation() { return {}; }
  };

  // Everything around a mount; any member may be empty. Called on the manager's thread.
  struct Services {
    // Where the view goes; nullopt with a message when it cannot be placed.
    std::function<std::optional<Paths>(std::string* message)> paths;
    std::function<bool()> stopDropbox;
    std::function<bool()> startDropbox;
    std::function<bool()> isDropboxRunning;
    std::function<void()> restartFinder;
    std::function<void()> closeFinderWindows;
    std::function<void()> restartWatchdog;
    std::function<void()> stopWatchdog;
    std::function<void()> startRecovery;
    std::function<void()> enforceRecovery;
    std::function<void()> startCleanup;
    // Turns plain files in the storage root into containers; returns when done.
    std::function<void(const std::string& rootPath)> secureStorage;
    // {"securePath": ...} while mounted, {} otherwise (also exports or removes the preferences).
    std::function<void(const nlohmann::json& record)> publishConfiguration;
    // Synthetic events through the view: started after a mount, stopped (queued ones dropped,
    // the running one waited for) before any unmount step.
    std::function<void(ViewSession& view)> startReplays;
    std::function<void()> stopReplays;
    // The engine, filesystem and loop of one mount.
    std::function<std::unique_ptr<ViewSession>(const Paths& paths)> makeView;
  };

  struct Options {
    std::chrono::milliseconds passInterval{1000};  // open-files monitor
    int forcedAttemptEvery = 10;                   // passes
    std::chrono::milliseconds watchdog{30000};     // from the first forced attempt
    std::chrono::milliseconds loopWait{10000};     // bound on waiting for a forced loop end
  };

  MountManager(Services services, Delegate* delegate);
  MountManager(Services services, Delegate* delegate, Options options);
  // Unmounts by force if still mounted.
  ~MountManager();
  MountManager(const MountManager&) = delete;
  MountManager& operator=(const MountManager&) = delete;

  // Starts mounting on the manager's thread; false when a mount or unmount is in progress.
  bool startMount();
  // Queues `selector` and starts the unmount sequence unless one runs. Always true.
  bool startUnmount(UnmountSelector selector);
  bool startUnmount(std::function<void()> method);
  // The system is shutting down and waits only seconds: stop the sync client and the replays,
  // write back every changed file, detach the view at once (open files or not), move the
  // storage back when the mount point allows it, and start nothing again. Also cuts a running
  // unmount sequence short; `method` joins its callbacks.
  void startShutdownUnmount(std::function<void()> method);
  // Abandons a running unmount: the view stays, the configuration is published again.
  void cancelUnmount();

  bool isMounted() const { return mounted_.load(); }
  bool isBusy() const { return busy_.load(); }
  bool isMount() const { return isMount_.load(); }
  // Open handles of the current view (0 when none).
  std::size_t openDescriptorCount();
  std::optional<Paths> currentPaths();

  // Decides whether the view may be mounted, moving the real folder into the storage root when
  // needed; false with a message when it must not. Exposed for tests.
  bool shouldMountAtPath(const Paths& paths, std::string* message);
  // Moves the storage root back to the mount point after an unmount.
  void postUnmountAtPath(const Paths& paths);

  static const char* const kStatusNotification;  // "BusyStatusDidChange"

 private:
  void mountOnThread();
  bool beginMount(std::string* message);
  void notifyStateChange(bool isMount, bool busy, bool status);
  void startUnmountSequence();
  void shutdownOnThread();
  void monitorPass();
  bool forcedAttempt();
  void unmountMonitorExpired();
  void viewLoopEnded(const ViewSession* view);
  void didUnmount();
  void finishUnmountSequence();
  void cancelOnThread();
  void stopTimers();
  template <typename F>
  void call(const std::function<F>& f) {
    if (f) f();
  }

  Services services_;
  Delegate* delegate_;
  Options options_;
  Thread thread_;
  std::unique_ptr<ViewSession> view_;  // the manager's thread only
  std::optional<Paths> paths_;
  std::mutex pathsMutex_;
  std::atomic<bool> mounted_{false};
  std::atomic<bool> busy_{false};
  std::atomic<bool> isMount_{false};
  int mountFailures_ = 0;
  bool unmountArmed_ = false;
  bool shuttingDown_ = false;  // manager's thread: nothing is started again
  bool unmountHandled_ = false;  // did-unmount ran for the current view
  int pass_ = 0;
  std::size_t lastCount_ = static_cast<std::size_t>(-1);
  TimerHandle monitorTimer_;
  TimerHandle unmountMonitorTimer_;
  std::mutex selectorsMutex_;
  std::vector<UnmountSelector> unmountSelectors_;
  static std::atomic<int> attempts_;
};

}  // namespace qx
