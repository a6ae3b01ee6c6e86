#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qx {

// Watches a folder and everything below it through inotify and tells a delegate, per folder,
// that something in it was written or renamed. Events are coalesced: the first one of a burst
// starts the latency, and each folder is reported once when it ends. New folders are watched as
// they appear and reported themselves, since files may land in them before their watch exists.
// A kernel queue overflow reports the watched folder as a whole.
//
// The delegate is called on the monitor's own thread. The event ids that other platforms keep
// across runs have no inotify counterpart, so nothing is persisted: a user starts with a scan.
class DirectoryEventMonitor {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void fileModifiedInDirectory(const std::string& directory, DirectoryEventMonitor* monitor) = 0;
    virtual void fileRenamedInDirectory(const std::string& directory, DirectoryEventMonitor* monitor) = 0;
  };

  // One kernel record: the watch it came from, its mask and the entry name.
  struct RawEvent {
    int watch = -1;
    std::uint32_t mask = 0;
    std::string name;
  };

  static constexpr double kDefaultLatencySeconds = 0.1;

  DirectoryEventMonitor() = default;
  // releaseMonitor().
  ~DirectoryEventMonitor();
  DirectoryEventMonitor(const DirectoryEventMonitor&) = delete;
  DirectoryEventMonitor& operator=(const DirectoryEventMonitor&) = delete;

  // Latency 0.1 s; events of this process are not ignored.
  bool setupEventMonitorForDirectory(const std::string& path, Delegate* delegate,
                                     const std::optional<std::string>& persistenceIdentifier);
  // False when `path` is not a folder or inotify is unavailable. `ignoreSelf` cannot be honoured
  // (inotify does not say who made a change) and must be false.
  bool setupEventMonitorForDirectory(const std::string& path, Delegate* delegate,
                                     const std::optional<std::string>& persistenceIdentifier,
                                     double latencySeconds, bool ignoreSelf);
  // Watches the tree and starts the thread. False without a set-up.
  bool startMonitoring();
  // Stops and joins the thread (from the delegate itself it only asks it to end) and drops the
  // watches and undelivered events. True.
  bool stopMonitoring();
  // stopMonitoring() and closes the inotify handle. True.
  bool releaseMonitor();

  const std::string& path() const { return path_; }

  // Folds kernel records into the pending reports. The monitor's thread feeds it what it reads;
  // public so that records the kernel gives only under load (a queue overflow) can be fed in.
  void handleEvents(const std::vector<RawEvent>& events);

 private:
  struct Pending {
    bool modified = false;
    bool renamed = false;
  };

  void run();
  void readEvents();
  void deliverDue();
  void wake();
  // Watches `directory` and every folder below it. Needs mutex_.
  void watchTreeLocked(const std::string& directory);
  void noteLocked(const std::string& directory, bool modified, bool renamed);

  std::string path_;
  Delegate* delegate_ = nullptr;
  std::optional<std::string> persistenceIdentifier_;
  std::chrono::steady_clock::duration latency_{};
  int inotifyFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;

  std::mutex mutex_;
  bool stopping_ = false;
  std::map<int, std::string> watches_;
  std::vector<std::pair<std::string, Pending>> pending_;
  std::chrono::steady_clock::time_point deadline_{};
};

}  // namespace qx
