#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qx {

// Holds a logind "delay" inhibitor while the secure folder is mounted, so that a shutdown waits
// (up to logind's InhibitDelayMaxSec) while changed files are written back and the folder is
// closed; PrepareForShutdown starts that. Suspends are not delayed: the mount survives them. Without a system bus nothing is delayed, and
// that is logged once.
class ShutdownInhibitor {
 public:
  ShutdownInhibitor() = default;
  // release().
  ~ShutdownInhibitor();
  ShutdownInhibitor(const ShutdownInhibitor&) = delete;
  ShutdownInhibitor& operator=(const ShutdownInhibitor&) = delete;

  // Takes the inhibitor and watches for the shutdown; `onShutdown` runs on the watcher's thread
  // and must not wait for it. False (logged) when there is no system bus or logind refuses.
  bool hold(std::function<void()> onShutdown);
  // Lets the shutdown go on; stops the watcher. Any thread except the watcher's.
  void release();
  bool holding() const { return inhibitFd_.load() >= 0; }

 private:
  void watch(void* bus);

  std::atomic<int> inhibitFd_{-1};
  int wakeFd_ = -1;
  std::mutex mutex_;
  std::thread watcher_;
  std::function<void()> onShutdown_;
};

}  // namespace qx
