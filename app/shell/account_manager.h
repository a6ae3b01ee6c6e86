#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "app/shell/shell_ui.h"
#include "common/runtime/operation_queue.h"

namespace qx {

// Sets the signed-in account up (key cache, local file cache and its monitor, audit reporting,
// the Dropbox check, the event heartbeat, the mount) and tears it down again. Every step is a
// port, so the order can be checked and the application wires the real objects. Set-up and
// clean-up run on one serial queue of their own, never on the main run loop: clean-up writes
// changed copies back, which may take a while.
class AccountManager {
 public:
  enum class DropboxState { NotInstalled, NoFolder, Ready };

  struct Steps {
    std::function<bool(const std::string& email)> loadKeyCache;
    std::function<bool()> isDropboxConnected;
    std::function<void(bool fetchNow)> startUserSettingsUpdates;
    std::function<void()> stopUserSettingsUpdates;
    std::function<bool()> createLocalFileCache;
    std::function<bool()> setUpMonitor;
    std::function<void()> startMonitor;  // posted to the main run loop
    std::function<void()> startAuditReporting;
    std::function<void()> stopAuditReporting;
    std::function<DropboxState()> dropboxState;
    std::function<void()> openDropboxDownloadPage;
    std::function<void()> startDropbox;
    std::function<void()> startHeartbeat;
    std::function<void()> stopHeartbeat;
    std::function<bool()> startMount;
    std::function<void()> cancelAllDecrypts;
    std::function<void()> forgetDropboxPath;
    std::function<void()> stopAlertPolling;
    // Stops the monitor, writes back what changed, deletes the copies that are synced and not
    // open, and releases it. Returns how many copies had to be kept.
    std::function<std::size_t()> flushAndReleaseMonitor;
    std::function<void()> clearAccessCredentials;
    std::function<void()> deleteKeyCache;
    std::function<void()> closeKeyCache;
  };

  // Told when set-up needs the application: waiting for the first user-settings reply, or a
  // state from which the application quits.
  struct Owner {
    std::function<void()> setWaitForUserCall;
    std::function<void(int status)> quit;
  };

  static constexpr const char* kBusyStatusDidChange = "BusyStatusDidChange";

  AccountManager(Steps steps, Owner owner, ShellUi& ui);
  // Waits for set-up or clean-up in progress.
  ~AccountManager();
  AccountManager(const AccountManager&) = delete;
  AccountManager& operator=(const AccountManager&) = delete;

  // Main run loop. Returns at once; folder watching and the mount continue on the queue.
  void setupAccountAndUpdateUser(const std::string& email, bool update, bool waitForUserCall);
  // Any thread. Queued behind a set-up in progress; `done` receives the number of cached copies
  // kept because they were changed but not written back, or still open.
  void cleanupAccount(bool clearUser, std::function<void(std::size_t keptCopies)> done);

  // Runs `work` on the account's queue, in order with set-up and clean-up.
  void perform(std::function<void()> work) { queue_.addOperation(std::move(work)); }

  bool isBusy() const { return busy_.load(); }
  // Tests and shut-down.
  void waitUntilIdle();

 private:
  void setBusy(bool busy);
  void watchFolders();
  void showAlertOnMain(ShellUi::Alert alert, ShellUi::AlertDone done);
  template <typename F, typename... A>
  static void call(const std::function<F>& f, A&&... args) {
    if (f) f(std::forward<A>(args)...);
  }

  Steps steps_;
  Owner owner_;
  ShellUi& ui_;
  std::atomic<bool> busy_{false};
  OperationQueue queue_{"qx-account", 1};
};

}  // namespace qx
