/*
 * Runs account setup and teardown as operations on queue_, while window and alert work is posted
 * to the main run loop. Every action comes from the steps_ and owner_ function sets, and several
 * are tested for emptiness before being called. setBusy posts kBusyStatusDidChange when an
 * operation is queued and again when it finishes. The destructor and waitUntilIdle both block
 * until the queue drains, so no queued lambda that captured this runs after destruction.
 */
#include "app/shell/account_manager.h"

#include "common/runtime/notification_center.h"
#include "common/runtime/run_loop.h"
#include "common/util/log.h"

namespace qx {
namespace {

const char* kRestartText = "Quelvix could not mount the encrypted folder. Please restart Quelvix and try again.";

}  // namespace

AccountManager::AccountManager(Steps steps, Owner owner, ShellUi& ui)
    : steps_(std::move(steps)), owner_(std::move(owner)), ui_(ui) {}

// Queued lambdas capture this, so they must finish before members go away.
AccountManager::~AccountManager() { queue_.waitUntilAllOperationsAreFinished(); }

void AccountManager::setBusy(bool busy) {
  busy_ = busy;
  // Posted on whichever thread calls, which includes the queue's thread at the end of each
  // operation.
  NotificationCenter::defaultCenter().postNotification(kBusyStatusDidChange, this);
}

void AccountManager::setupAccountAndUpdateUser(const std::string& email, bool update, bool waitForUserCall) {
  setBusy(true);
  queue_.addOperation([this, email, update, waitForUserCall] {
    // A failed key cache is only logged; setup goes on.
    if (steps_.loadKeyCache && !steps_.loadKeyCache(email)) {
      Log::write(Log::Level::Error, "The key cache could not be opened");
    }
    const bool connected = steps_.isDropboxConnected && steps_.isDropboxConnected();
    // Folders are watched at once when the sync folder is already connected or no wait was
    // requested. Otherwise the owner is told to wait for the user-settings reply, and watchFolders
    // is not reached here.
    if (connected || !waitForUserCall) {
      watchFolders();
    } else {
      // The mount waits for the first user-settings reply (it may change the Dropbox account).
      call(owner_.setWaitForUserCall);
    }
    call(steps_.startUserSettingsUpdates, update);
  });
}

void AccountManager::watchFolders() {
  if (steps_.createLocalFileCache && !steps_.createLocalFileCache()) {
    Log::write(Log::Level::Error, "The local file cache could not be created");
  }
  // A missing setUpMonitor counts as success, and startMonitor then runs on the main loop rather
  // than on the queue.
  if (!steps_.setUpMonitor || steps_.setUpMonitor()) {
    if (steps_.startMonitor) RunLoop::main().post(steps_.startMonitor);
  } else {
    Log::write(Log::Level::Error, "The local file cache is not monitored: changes to opened files stay local");
  }
  call(steps_.startAuditReporting);

  // With no dropboxState step the state is treated as Ready.
  const DropboxState dropbox = steps_.dropboxState ? steps_.dropboxState() : DropboxState::Ready;
  if (dropbox == DropboxState::NotInstalled) {
    showAlertOnMain({"Please Download Dropbox",
                     "Please download and install Dropbox on this computer. Once Dropbox is installed, please "
                     "restart Quelvix to continue.",
                     {"Download Dropbox", "Dismiss"}},
                    [this](int button) {
                      // Only button 1 opens the download page and quits with code 0; any other
                      // button just closes the alert.
                      if (button != 1) return;
                      call(steps_.openDropboxDownloadPage);
                      call(owner_.quit, 0);
                    });
  } else if (dropbox == DropboxState::NoFolder) {
    showAlertOnMain({"Please Setup Dropbox",
                     "Please open and sign into Dropbox from this computer at least once. Once Dropbox is setup, "
                     "please restart Quelvix to continue.",
                     {"Open Dropbox", "Dismiss"}},
                    [this](int button) {
                      if (button != 1) return;
                      call(steps_.startDropbox);
                      call(owner_.quit, 0);
                    });
  } else {
    call(steps_.startHeartbeat);
    if (steps_.startMount && !steps_.startMount()) {
      // A failed mount leaves the quit button as the only choice, and it exits with code 1.
      showAlertOnMain({"Please Restart Quelvix", kRestartText, {"Quit"}}, [this](int) { call(owner_.quit, 1); });
    }
  }
  // Cleared right after any alert is posted, without waiting for the user to answer it.
  setBusy(false);
}

void AccountManager::cleanupAccount(bool clearUser, std::function<void(std::size_t)> done) {
  setBusy(true);
  queue_.addOperation([this, clearUser, done = std::move(done)] {
    // Posted, not awaited: the main loop may itself be waiting for this queue.
    RunLoop::main().post([this] { ui_.closeAllWindows(); });
    call(steps_.cancelAllDecrypts);
    call(steps_.forgetDropboxPath);
    call(steps_.stopAlertPolling);
    call(steps_.stopHeartbeat);
    std::size_t kept = 0;
    // The count returned by the monitor flush is handed to done; it stays 0 when there is no such
    // step.
    if (steps_.flushAndReleaseMonitor) kept = steps_.flushAndReleaseMonitor();
    call(steps_.stopAuditReporting);
    call(steps_.stopUserSettingsUpdates);
    // Clearing the user deletes credentials and the key cache; otherwise the key cache is only
    // closed.
    if (clearUser) {
      call(steps_.clearAccessCredentials);
      call(steps_.deleteKeyCache);
    } else {
      call(steps_.closeKeyCache);
    }
    RunLoop::main().post([this] { ui_.refreshStatus(); });
    // Busy is cleared before done runs, so done already sees an idle manager.
    setBusy(false);
    if (done) done(kept);
  });
}

void AccountManager::showAlertOnMain(ShellUi::Alert alert, ShellUi::AlertDone done) {
  // The lambda is mutable so that done can be moved out of its capture into showAlert.
  RunLoop::main().post([this, alert = std::move(alert), done = std::move(done)]() mutable {
    ui_.showAlert(alert, std::move(done));
  });
}

void AccountManager::waitUntilIdle() { queue_.waitUntilAllOperationsAreFinished(); }

}  // namespace qx
