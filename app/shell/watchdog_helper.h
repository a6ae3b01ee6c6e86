#pragma once

#include <mutex>
#include <string>

namespace qx {

// The watchdog (the systemd user unit "com.quelvix.agent.service" running QuelvixWatchdog) and
// the recovery and clean-up scripts. The mount manager decides when each runs and tells this
// object the secure folder path and the storage root. Where no user service manager runs
// (containers, CI), the systemctl calls fail, are logged, and the caller goes on.
class WatchdogHelper {
 public:
  static constexpr const char* kUnitName = "com.quelvix.agent.service";

  static WatchdogHelper& defaultHelper();
  WatchdogHelper();

  void setSecurePath(const std::string& path);
  void setStoragePath(const std::string& path);
  void setAutoStart(bool autoStart);

  bool checkDependencies();
  bool startWatchdog();
  bool stopWatchdog();
  bool restartWatchdog();
  bool startRecovery();
  bool enforceRecovery();
  // In the background; true when the clean-up was started.
  bool startCleanup();

  // The unit file the watchdog is started from, with the program path filled in.
  static std::string unitText(const std::string& templateText, const std::string& watchdogPath);
  // $XDG_CONFIG_HOME/systemd/user/com.quelvix.agent.service
  static std::string installedUnitPath();
  // $XDG_CONFIG_HOME/quelvix/watchdog.conf: the two paths the watchdog recovers.
  static std::string configurationPath();

 private:
  bool runRecovery(bool enforce);
  bool writeConfiguration(const std::string& securePath, const std::string& storagePath);

  std::mutex mutex_;
  std::string securePath_;
  std::string storagePath_;
  bool autoStart_ = true;
};

}  // namespace qx
