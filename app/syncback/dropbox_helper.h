#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime/clock.h"
#include "common/runtime/timer_handle.h"

namespace qx {

class Thread;

// The one point of contact with the Dropbox client as a program: whether it is installed, whether
// the account uses Dropbox, which names it never syncs, and stopping and starting it around
// mounting and around writes of ".dropbox" files into the secure folder.
//
// Pause and resume debounce a stop: the first pause stops the client and arms a restart timer;
// every later pause or resume moves the restart. The timer lives on the helper's own thread, and
// the launcher runs there too, so callers (filesystem worker threads among them) only take a
// short lock and never wait for the main thread or for a running launcher.
class DropboxHelper {
 public:
  // How the helper reaches the outside world. An empty function falls back to the default.
  struct Ports {
    // Runs the launcher with the given argument vector; true when it exited with status 0.
    std::function<bool(const std::vector<std::string>&)> runLauncher;
    // Path of the launcher script "QuelvixAppLauncher".
    std::function<std::string()> launcherPath;
    // The secure folder path, when known.
    std::function<std::optional<std::string>()> securePath;
    // A named server setting (the credential record's "variables." entries).
    std::function<std::optional<std::string>(const std::string&)> namedSetting;
    // Whether the Dropbox client program is present on this computer.
    std::function<bool()> clientInstalled;
  };

  // The shared instance, created on first use with the ports given to setDefaultPorts (or the
  // defaults); lives until the process ends.
  static DropboxHelper& defaultHelper();
  // Ports for the shared instance. False (and ignored) once defaultHelper() has created it.
  static bool setDefaultPorts(Ports ports);

  explicit DropboxHelper(Ports ports = {});
  // Stops the helper's thread; a pending restart is dropped.
  ~DropboxHelper();

  DropboxHelper(const DropboxHelper&) = delete;
  DropboxHelper& operator=(const DropboxHelper&) = delete;

  // True when the launcher script exists.
  bool checkDependencies() const;
  // `dropbox` on PATH or "~/.dropbox-dist/dropboxd".
  bool isDropboxInstalled() const;
  // The "cloud_account" setting is a JSON object whose "type" is "dropbox".
  bool isDropboxConnected() const;
  // An item exists at the secure folder path.
  bool isQuelvixFolderExists() const;
  static bool isIgnoredFile(std::string_view path);

  // Any thread; returns at once. See the class comment.
  void pauseDropboxTask(std::int64_t seconds);
  void resumeDropboxTask(std::int64_t seconds);

  // Runs the launcher on the calling thread and returns its result. startDropbox does nothing
  // (and returns false) while autoStart is off. Launcher runs never overlap.
  bool startDropbox();
  bool stopDropbox();

  void setAutoStart(bool autoStart) { autoStart_ = autoStart; }
  bool autoStart() const { return autoStart_; }
  // Whether a stop is in force and its restart pending.
  bool isContinueDropboxTaskOnRunLoop() const;
  // When the pending restart is due (Clock::monotonicNow() terms); nullopt when none is pending.
  std::optional<Clock::MonotonicTime> restartDate() const;

  // Opens the Dropbox web site's install page in the default browser.
  void openDropboxInstallURL() const;

  const std::string& dropboxControllerPath() const { return dropboxControllerPath_; }

  // The launcher's default place: $QUELVIX_RESOURCES, else the source tree's resources folder.
  static std::string defaultLauncherPath();

 private:
  void controlDropboxTask(std::int64_t seconds, bool pause);
  // Arms a new restart timer `seconds` from now; caller holds lock_.
  void armRestartLocked(std::int64_t seconds);
  void continueDropboxCallback(std::uint64_t generation);
  bool runLauncherAction(const char* action, const char* before, const char* after);

  Ports ports_;
  std::string dropboxControllerPath_;
  std::atomic<bool> autoStart_{true};

  // Serialises launcher runs; pause and resume never take it.
  std::mutex launcherMutex_;

  mutable std::mutex lock_;
  bool isContinueDropboxTaskOnRunLoop_ = false;  // guarded by lock_
  TimerHandle continueDropboxTask_;              // guarded by lock_
  std::uint64_t timerGeneration_ = 0;            // guarded by lock_; stale fires are ignored

  std::unique_ptr<Thread> thread_;
};

}  // namespace qx
