/*
 * Holds the application's controller logic: it turns server notifications into reactions, opens
 * files handed to the application, rate-limits alerts, and routes every way out through leave().
 * leave() claims the single way out, runs the unmount port, and from its completion asks the
 * AccountManager to clean up on its queue; the clean-up result is then posted back to the main run
 * loop. The flags leaving_, signingOut_ and waitForUserCall_ and the alert times are shared across
 * threads under stateMutex_, and the queue of files to open under filesMutex_. leaving_ goes back
 * to None only after a sign-out or a restart; a quit keeps it set until termination.
 */
#include "app/shell/app_delegate.h"

#include <chrono>

#include "app/shell/environment_helper.h"
#include "app/shell/notification_center_manager.h"
#include "common/runtime/notification_center.h"
#include "common/runtime/run_loop.h"
#include "common/server/qx_device_blocking.h"
#include "common/server/quelvix_user_data_request.h"
#include "common/util/log.h"
#include "common/util/preferences.h"

namespace qx {
namespace {

// Type passed to the decrypt port for every file handed in through openFile; queued entries store
// it and openQueuedFiles passes the stored value on, so the test sees it as "decrypt1".
constexpr std::uint32_t kOpenInCache = 1;

// Measured on the monotonic clock so a change of the wall clock cannot shorten or stretch the rate
// limits; the result is a double so it compares directly with the double interval constants.
double secondsSince(Clock::MonotonicTime then) {
  return std::chrono::duration<double>(Clock::monotonicNow() - then).count();
}

}  // namespace

// The Owner callbacks are called by the AccountManager, possibly from its queue: waitForUserCall_
// is therefore set under the lock, and quit is posted to the main loop. A non-zero status
// terminates at once without clean-up; zero goes through quit(), which unmounts and cleans up
// first.
AppDelegate::AppDelegate(ShellUi& ui, Ports ports, AccountManager::Steps steps, Preferences& preferences)
    : ui_(ui), ports_(std::move(ports)), preferences_(preferences) {
  AccountManager::Owner owner;
  owner.setWaitForUserCall = [this] {
    std::lock_guard<std::mutex> lock(stateMutex_);
    waitForUserCall_ = true;
  };
  owner.quit = [this](int status) {
    RunLoop::main().post([this, status] {
      if (status != 0) {
        terminate(status);
      } else {
        quit();
      }
    });
  };
  account_ = std::make_unique<AccountManager>(std::move(steps), std::move(owner), ui_);
}

// Observers go first so no late notification posts work that uses this object, then the
// cloud-change timer, then the queue is drained so no queued step still runs when members are
// destroyed.
AppDelegate::~AppDelegate() {
  observers_.clear();
  cloudChangeTimer_.invalidate();
  account_->waitUntilIdle();
}

// Runs the one-time actions only while FirstRun is missing or false; the three migration flags are
// set whenever they are not already true, and flush writes everything out at once.
void AppDelegate::performFirstRun(Preferences& preferences, const std::function<bool()>& clearAllCredentials,
                                  const std::function<void()>& registerLoginItem) {
  if (!preferences.getBool("FirstRun").value_or(false)) {
    if (clearAllCredentials) clearAllCredentials();
    if (registerLoginItem) registerLoginItem();
    preferences.setBool("FirstRun", true);
    preferences.setBool("use_black_and_white_menu_bar_icons", true);
  }
  // No earlier key-cache or copy-list format ever existed on this platform: nothing to convert.
  for (const char* flag : {"UpgradedFileKeyCacheV2", "UpgradedFileKeyCacheV3", "UpgradedSyncBackListToSql"}) {
    if (!preferences.getBool(flag).value_or(false)) preferences.setBool(flag, true);
  }
  preferences.flush();
}

void AppDelegate::applicationDidFinishLaunching() {
  performFirstRun(preferences_, ports_.clearAllCredentials, ports_.registerLoginItem);

  NotificationCenter& center = NotificationCenter::defaultCenter();
  // The notification may arrive on any thread and its userInfo may be missing or not an object, in
  // which case the change flag counts as false; the handling itself is posted to the main loop.
  observers_.push_back(center.addObserver(QuelvixUserDataRequest::kUserCallEvent, [this](const Notification& n) {
    const bool changed = n.userInfo.is_object() && n.userInfo.value("didCloudAccountChange", false);
    RunLoop::main().post([this, changed] { onUserCall(changed); });
  }));
  observers_.push_back(center.addObserver(QXDeviceBlocking::kDeviceBlockedEvent, [this](const Notification&) {
    onSignedOutByServer("Device Blocked",
                        "This device has been blocked from further access to Quelvix files. Please sign in to "
                        "regain access.");
  }));
  observers_.push_back(center.addObserver(QuelvixUserDataRequest::kPwdChangeEvent, [this](const Notification&) {
    onSignedOutByServer("Password Changed",
                        "Quelvix detected that you have changed your Quelvix password. Please save all your work "
                        "and sign in again with your new password.");
  }));
  observers_.push_back(center.addObserver(AccountManager::kBusyStatusDidChange, [this](const Notification&) {
    RunLoop::main().post([this] { ui_.refreshStatus(); });
  }));

  // call() returns false for an empty port, so without an isLoggedIn port the sign-in window
  // opens.
  if (call(ports_.isLoggedIn)) {
    // Start-up both refreshes the user and may defer the mount until the first user-settings reply
    // (the last argument).
    account_->setupAccountAndUpdateUser(emailText(), true, true);
  } else {
    ui_.openSignInWindow();
  }
}

std::string AppDelegate::emailText() const {
  // An empty port and an empty optional both give an empty string.
  if (!ports_.email) return {};
  return ports_.email().value_or("");
}

bool AppDelegate::isSigningOut() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return signingOut_;
}

// Claims the single way out under the lock; a second request, of any kind, is refused and logged.
bool AppDelegate::beginLeaving(Leaving how) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (leaving_ != Leaving::None) {
    Log::write(Log::Level::Info, "already leaving; request ignored");
    return false;
  }
  leaving_ = how;
  return true;
}

// A refused request only hurries the unmount under way when it is a shutdown, by calling the quick
// unmount with an empty completion; otherwise it is dropped.
void AppDelegate::leave(Leaving how, std::function<void(std::size_t)> afterCleanup, bool clearUser, bool shutdown) {
  if (!beginLeaving(how)) {
    // The way out under way finishes with its own callbacks, only sooner.
    if (shutdown) call(ports_.startShutdownUnmount, std::function<void()>());
    return;
  }
  // Cancels a pending cloud-change alert so it cannot start a restart in the middle of this way
  // out.
  cloudChangeTimer_.invalidate();
  // Runs from the unmount's completion, which may be on any thread; the sign-out flag is read then
  // rather than at request time, so a sign-out that arrived during the unmount still clears the
  // credentials.
  auto cleanup = [this, clearUser, afterCleanup = std::move(afterCleanup)] {
    // A sign-out asked for while another way out was under way takes the credentials with it.
    const bool clear = clearUser || isSigningOut();
    // The done callback comes from the account's queue; afterCleanup is reposted to the main loop
    // because it touches the UI and the state flags.
    account_->cleanupAccount(clear, [afterCleanup](std::size_t kept) {
      RunLoop::main().post([afterCleanup, kept] { afterCleanup(kept); });
    });
  };
  // A shutdown prefers the quick unmount and falls back to the regular one when that port is
  // empty; with no unmount port at all the clean-up runs at once.
  const auto& unmount = shutdown && ports_.startShutdownUnmount ? ports_.startShutdownUnmount : ports_.startUnmount;
  if (unmount) {
    unmount(cleanup);
  } else {
    cleanup();
  }
}

void AppDelegate::quit() {
  // leaving_ is never reset here, so every later way out is refused until the process ends.
  leave(Leaving::Quit, [this](std::size_t) { terminate(0); }, false);
}

void AppDelegate::systemQuit() {
  Log::write(Log::Level::Info, "applicationShouldTerminate");
  quit();
}

void AppDelegate::systemShutdown() {
  Log::write(Log::Level::Info, "the system is shutting down");
  leave(Leaving::Quit, [this](std::size_t) { terminate(0); }, false, true);
}

// The signingOut_ flag is set even when leave() refuses because a restart is under way; that
// restart's callback then sees it and finishes as a sign-out.
void AppDelegate::signOut() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (signingOut_) return;
    signingOut_ = true;
  }
  beginSignOut();
}

void AppDelegate::beginSignOut() {
  leave(Leaving::SignOut, [this](std::size_t kept) { finishSignOut(kept); }, true);
}

// Resets all three flags so the next sign-in starts fresh; buttons are numbered from 1 in listed
// order, so 1 is "Recover".
void AppDelegate::finishSignOut(std::size_t kept) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    leaving_ = Leaving::None;
    signingOut_ = false;
    waitForUserCall_ = false;
  }
  if (kept > 0) {
    // Copies opened outside the view that were changed, are open or lost a conflict stay.
    ui_.showAlert({"Please Backup Any Unsaved Work",
                   "Some files you opened from Quelvix still have changes that could not be saved back to Dropbox, "
                   "or are still open. They were kept in the local cache.\n\nTo backup, click 'Recover' and copy "
                   "your files to a safe location.",
                   {"Recover", "Dismiss"}},
                  [this](int button) {
                    if (button == 1) call(ports_.revealLocalFileCache);
                  });
  }
  ui_.refreshStatus();
  ui_.openSignInWindow();
}

// If a sign-out arrived during the restart's unmount, the restart ends as that sign-out instead of
// setting up again; otherwise a chosen path is stored before the new set-up, and missing
// credentials lead to the sign-in window.
void AppDelegate::restart(bool waitForUserCall, std::optional<std::string> dropboxPath) {
  leave(
      Leaving::Restart,
      [this, waitForUserCall, dropboxPath](std::size_t kept) {
        if (isSigningOut()) {
          finishSignOut(kept);
          return;
        }
        {
          std::lock_guard<std::mutex> lock(stateMutex_);
          leaving_ = Leaving::None;
        }
        if (dropboxPath) call(ports_.setDropboxPath, *dropboxPath);
        if (!call(ports_.isLoggedIn)) {
          ui_.openSignInWindow();
          return;
        }
        account_->setupAccountAndUpdateUser(emailText(), true, waitForUserCall);
      },
      false);
}

void AppDelegate::restartMount() {
  // restartMount sets up without waiting for a user-settings reply and takes a newly chosen path
  // if there is one; retryMount waits for the reply and keeps the stored path.
  std::optional<std::string> chosen = ports_.takeChosenDropboxPath ? ports_.takeChosenDropboxPath() : std::nullopt;
  restart(false, std::move(chosen));
}

void AppDelegate::retryMount() { restart(true, std::nullopt); }

// Order matters: a mount deferred until this reply wins first, then a reply caused by the sign-in
// window is swallowed, and only then does a cloud-account change count.
void AppDelegate::onUserCall(bool didCloudAccountChange) {
  call(ports_.refreshUpdateFeed);
  bool deferredMount = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (waitForUserCall_) {
      waitForUserCall_ = false;
      deferredMount = true;
    }
  }
  if (deferredMount) {
    restartMount();
    return;
  }
  if (signInUserCall_.exchange(false)) return;
  if (!didCloudAccountChange) return;
  // Each new change restarts the ten-second timer, so a burst gives one alert: changes at 0 s and
  // 4 s alert at 14 s.
  cloudChangeTimer_.invalidate();
  cloudChangeTimer_ = RunLoop::main().addTimer(
      std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(kCloudAccountChangeDelaySeconds)),
      false, [this] {
        ui_.showAlert({"Dropbox Account Changed",
                       "Quelvix needs to restart. Please save and close any files that were opened from your Quelvix "
                       "folder and then click Restart when you're ready.",
                       {"Restart"}},
                      [this](int) { restartMount(); });
      });
}

void AppDelegate::onSignedOutByServer(const char* title, const char* text) {
  // Any thread. The flag is taken here, under the lock, so that however many events arrive
  // while a slow unmount runs there is one sign-out and one alert.
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (signingOut_ || !call(ports_.isLoggedIn)) return;
    signingOut_ = true;
  }
  std::string alertTitle = title;
  std::string alertText = text;
  // beginSignOut is called directly because the flag is already taken; signOut() would return
  // early.
  RunLoop::main().post([this, alertTitle, alertText] {
    beginSignOut();
    ui_.refreshStatus();
    ui_.showAlert({alertTitle, alertText, {"Dismiss", "Sign In"}}, [this](int button) {
      if (button == 2) ui_.openSignInWindow();
    });
  });
}

// Three cases: signed in with a file outside the secure folder is decrypted at once; signed in,
// mounted and unlocked with a secure-folder container opens its plain file in the view; everything
// else is queued for the next mount.
bool AppDelegate::openFile(const std::string& path) {
  const bool signedIn = call(ports_.isLoggedIn);
  // Both must hold: the file is an encrypted container and it lies inside the secure folder.
  const bool inSecureFolder = EnvironmentHelper::isFileEncrypted(path) && call(ports_.isContainerInSecureFolder, path);
  if (signedIn && !inSecureFolder) {
    call(ports_.decrypt, std::vector<std::string>{path}, kOpenInCache);
    return true;
  }
  // Kind 0 asks about the lock without prompting, so a locked client queues the file instead of
  // showing a password prompt here.
  if (signedIn && call(ports_.isMounted) && !call(ports_.isLocked, 0)) {
    // Already in the view: open the plain file there instead of waiting for another mount.
    std::string plain = call(ports_.viewPathOfContainer, path);
    RunLoop::main().post([this, plain] {
      if (!ui_.openFile(plain)) ui_.revealFile(plain);
    });
    return true;
  }
  // The count is taken under the same lock as the insert, so only the first file of a batch
  // prompts for sign-in; signed in but unmounted or locked queues silently. "Dismiss" empties the
  // queue.
  std::size_t queued = 0;
  {
    std::lock_guard<std::mutex> lock(filesMutex_);
    filesToOpen_.emplace_back(path, kOpenInCache);
    queued = filesToOpen_.size();
  }
  if (!signedIn && queued == 1) {
    RunLoop::main().post([this] {
      ui_.showAlert({"Sign In Required", "Please sign into Quelvix in order to open the requested file(s).",
                     {"Sign In Now", "Dismiss"}},
                    [this](int button) {
                      if (button == 1) {
                        ui_.openSignInWindow();
                      } else {
                        std::lock_guard<std::mutex> lock(filesMutex_);
                        filesToOpen_.clear();
                      }
                    });
    });
  }
  return true;
}

// Swapping under the lock empties the queue at once, so files arriving meanwhile wait for the next
// batch. If the password prompt (kind 2) leaves the client locked, the whole batch is dropped, not
// restored.
void AppDelegate::openQueuedFiles() {
  std::vector<std::pair<std::string, std::uint32_t>> files;
  {
    std::lock_guard<std::mutex> lock(filesMutex_);
    files.swap(filesToOpen_);
  }
  if (files.empty()) return;
  if (call(ports_.isLocked, 2)) return;
  for (const auto& [path, type] : files) {
    if (EnvironmentHelper::isFileEncrypted(path) && call(ports_.isContainerInSecureFolder, path)) {
      std::string plain = call(ports_.viewPathOfContainer, path);
      RunLoop::main().post([this, plain] {
        if (!ui_.openFile(plain)) ui_.revealFile(plain);
      });
    } else {
      call(ports_.decrypt, std::vector<std::string>{path}, type);
    }
  }
}

// Only the first action is carried into the notification's info, its type and uri copied as they
// are; a missing or non-string title or description becomes empty.
void AppDelegate::showNotification(const nlohmann::json& alert) {
  if (!alert.is_object()) return;
  nlohmann::json info = {{"user_email", emailText()}};
  auto text = [&alert](const char* key) {
    auto it = alert.find(key);
    return it != alert.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto actions = alert.find("actions");
  if (actions != alert.end() && actions->is_array() && !actions->empty() && (*actions)[0].is_object()) {
    const auto& first = (*actions)[0];
    info["action"] = "triggerNotificationAction";
    if (first.contains("type")) info["type"] = first["type"];
    if (first.contains("uri")) info["uri"] = first["uri"];
  }
  ui_.notify(text("title"), text("description"), info);
}

// Ignored when signed out or when the notification was delivered for another email, so one user's
// notification cannot act for the next.
void AppDelegate::activateNotification(const nlohmann::json& userInfo) {
  if (!userInfo.is_object() || !call(ports_.isLoggedIn)) return;
  auto field = [&userInfo](const char* key) {
    auto it = userInfo.find(key);
    return it != userInfo.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (field("user_email") != emailText()) return;
  const std::string action = field("action");
  if (action == "showSuccessfulLinkShareAlert") {
    call(ports_.showLinkShareResult, userInfo.contains("data") ? userInfo["data"] : nlohmann::json::object());
  } else if (action == "showPasswordPromptToUnlock") {
    // Called for its prompt; the result is not needed.
    call(ports_.isLocked, 2);
  } else if (action == "triggerNotificationAction") {
    if (call(ports_.isLocked, 2)) return;
    const std::string type = field("type");
    const std::string uri = field("uri");
    std::vector<std::string> origins = call(ports_.serverOrigins);
    if (type == "browser") {
      // Only the web host: the browser is signed in there.
      std::vector<std::string> web(origins.begin(), origins.begin() + std::min<std::size_t>(1, origins.size()));
      if (auto path = NotificationCenterManager::actionPath(uri, web)) {
        call(ports_.openWithDesktopLogin, *path);
        return;
      }
    } else if (type == "request") {
      // A request link is checked against every origin but the full uri is posted, not the
      // extracted path.
      if (NotificationCenterManager::actionPath(uri, origins)) {
        call(ports_.postDeviceRequest, uri);
        return;
      }
    }
    Log::write(Log::Level::Warning, "a notification's action was ignored (type \"%s\"): its link is not one of ours",
               type.c_str());
  }
}

// The first error always shows; later ones within three seconds of the last shown one are dropped,
// not queued. Example: shown at 0 s, dropped at 1 s, shown at 4 s.
void AppDelegate::notifyErrorWithText(const std::string& text, const std::string& title) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (lastErrorAlert_ && secondsSince(*lastErrorAlert_) < kErrorAlertInterval) return;
    lastErrorAlert_ = Clock::monotonicNow();
  }
  RunLoop::main().post([this, text, title] { ui_.showAlert({title, text, {"Dismiss"}}, nullptr); });
}

// A change refreshes the status and, when it is a change to locked, cleans up working copies. The
// lock notification needs locked and flag 1, and at most one per sixty seconds; with <= a repeat
// at exactly 60 s is still suppressed.
void AppDelegate::updateStatus(bool locked, bool changed, int flag) {
  if (changed) {
    RunLoop::main().post([this] { ui_.refreshStatus(); });
    if (locked) call(ports_.cleanUpWorkingCopies);
  }
  if (!locked || flag != 1) return;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (lastLockNotification_ && secondsSince(*lastLockNotification_) <= kLockNotificationInterval) return;
    lastLockNotification_ = Clock::monotonicNow();
  }
  nlohmann::json info = {{"action", "showPasswordPromptToUnlock"}, {"user_email", emailText()}};
  RunLoop::main().post([this, info] { ui_.notify("Quelvix is locked", "Please click here to unlock...", info); });
}

void AppDelegate::didMountCallback() {
  Log::write(Log::Level::Info, "AppDelegate::didMount");
  call(ports_.mounted);
  if (auto path = call(ports_.mountedPath)) {
    Log::write(Log::Level::Info, "The Quelvix folder is open at %s", path->c_str());
  }
  // Off this thread (the mount manager's): opening may prompt for the password.
  account_->perform([this] { openQueuedFiles(); });
}

// Terminates with status 1 straight from the alert, without unmount or clean-up.
void AppDelegate::mountFailedCallback(const std::string& message) {
  RunLoop::main().post([this, message] {
    ui_.showAlert({"Please Restart Quelvix",
                   "Quelvix could not mount the encrypted folder. Please restart Quelvix and try again.\n\nError: " +
                       message,
                   {"Quit"}},
                  [this](int) { terminate(1); });
  });
}

void AppDelegate::finalizeUnmountCallback() { call(ports_.unmounted); }

// Only informs the user; no state changes here.
void AppDelegate::forceUnmount() {
  RunLoop::main().post([this] {
    ui_.showAlert({"You Have Quit Quelvix", "Please restart Quelvix right after it quits if this was not your intention.",
                   {"Quit"}},
                  nullptr);
  });
}

// Logs a message only when it differs from the previous one, so a repeated list of open files is
// not logged again; always answers false.
bool AppDelegate::showOpenFiles(const std::string& message) {
  std::lock_guard<std::mutex> lock(messageMutex_);
  if (message != lastOpenFilesMessage_) {
    Log::line(Log::Level::Warning, message);
    lastOpenFilesMessage_ = message;
  }
  return false;
}

void AppDelegate::unmountMonitorExpired(const std::string& alertText) {
  RunLoop::main().post([this, alertText] { ui_.showAlert({"Shutting Down...", alertText, {"OK"}}, nullptr); });
}

// Returns the closure the mount manager runs to quit; it claims the way out itself, does nothing
// when another way out is under way, and calls no unmount port before the clean-up and
// terminate(0).
std::function<void()> AppDelegate::quitOperation() {
  return [this] {
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      if (leaving_ != Leaving::None) return;
      leaving_ = Leaving::Quit;
    }
    account_->cleanupAccount(false, [this](std::size_t) { RunLoop::main().post([this] { terminate(0); }); });
  };
}

void AppDelegate::terminate(int status) { ui_.terminate(status); }

}  // namespace qx
