#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/account_manager.h"
#include "app/shell/mount_manager.h"
#include "app/shell/shell_ui.h"
#include "common/runtime/clock.h"
#include "common/runtime/observer_token.h"
#include "common/runtime/timer_handle.h"

namespace qx {

class Preferences;

// The application's spine without any widget: start-up, the account's set-up and clean-up, and
// every way out (quit, system quit, sign-out, restart and retry of the mount, reactions to the
// server), each of which runs the unmount sequence first. Everything outside is a port, so a
// test drives it with recording fakes; ApplicationComponents wires the real objects. Runs on
// the main run loop unless a member says otherwise.
class AppDelegate : public MountManager::Delegate {
 public:
  struct Ports {
    std::function<bool()> isLoggedIn;
    std::function<std::optional<std::string>()> email;
    std::function<bool()> clearAllCredentials;
    std::function<void()> registerLoginItem;
    // The mount; the completion may run on any thread.
    std::function<bool()> isMounted;
    std::function<std::optional<std::string>()> mountedPath;
    // Called on the mount manager's thread after a mount and after the view is gone.
    std::function<void()> mounted;
    std::function<void()> unmounted;
    std::function<void(std::function<void()> completion)> startUnmount;
    // The shutdown's quick unmount (MountManager::startShutdownUnmount); the completion may be empty.
    std::function<void(std::function<void()> completion)> startShutdownUnmount;
    // Containers and services.
    std::function<bool(const std::string& path)> isContainerInSecureFolder;
    std::function<std::string(const std::string& containerPath)> viewPathOfContainer;
    std::function<void(const std::vector<std::string>& paths, std::uint32_t type)> decrypt;
    std::function<void(const nlohmann::json& data)> showLinkShareResult;
    // Lock state: kind 0 asks without prompting, 2 prompts for the password when locked.
    std::function<bool(int kind)> isLocked;
    std::function<void()> cleanUpWorkingCopies;
    // Server.
    std::function<void()> refreshUpdateFeed;
    std::function<std::vector<std::string>()> serverOrigins;  // web host first, then API host
    std::function<void(const std::string& path)> openWithDesktopLogin;
    std::function<void(const std::string& uri)> postDeviceRequest;
    std::function<std::optional<std::string>()> takeChosenDropboxPath;
    std::function<void(const std::string& path)> setDropboxPath;
    std::function<void()> revealLocalFileCache;
  };

  static constexpr double kCloudAccountChangeDelaySeconds = 10.0;
  static constexpr double kErrorAlertInterval = 3.0;
  static constexpr double kLockNotificationInterval = 60.0;

  AppDelegate(ShellUi& ui, Ports ports, AccountManager::Steps steps, Preferences& preferences);
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Start-up: the one-time actions of a first run, the server events, then the account's set-up
  // when someone is signed in (the sign-in window otherwise).
  void applicationDidFinishLaunching();
  // First-run actions and format migrations, also run by the sign-in command before it stores
  // credentials (else the first start of the application would sign the user out again).
  static void performFirstRun(Preferences& preferences, const std::function<bool()>& clearAllCredentials,
                              const std::function<void()>& registerLoginItem);

  // The ways out. Each runs at most once at a time; later requests while leaving are ignored.
  void quit();
  void systemQuit();
  // The system is about to shut down and waits only seconds: the quick unmount, then quit. Also
  // hurries a way out already under way.
  void systemShutdown();
  void signOut();
  void restartMount();
  void retryMount();

  // A file handed to the application (double-click, a second launch); any thread.
  bool openFile(const std::string& path);
  // Server alerts (the alert poller) and activation of delivered notifications.
  void showNotification(const nlohmann::json& alert);
  void activateNotification(const nlohmann::json& userInfo);
  // Access manager: error alerts at most every 3 s, the lock notification at most every 60 s.
  void notifyErrorWithText(const std::string& text, const std::string& title);
  void updateStatus(bool locked, bool changed, int flag);
  // Set by the sign-in window so that the user-settings reply it causes is not taken as a change.
  void setSignInUserCall() { signInUserCall_ = true; }

  AccountManager& accountManager() { return *account_; }
  bool isSigningOut() const;

  // MountManager::Delegate.
  void didMountCallback() override;
  void mountFailedCallback(const std::string& message) override;
  void finalizeUnmountCallback() override;
  void forceUnmount() override;
  bool showOpenFiles(const std::string& message) override;
  void unmountMonitorExpired(const std::string& alertText) override;
  std::function<void()> quitOperation() override;

 private:
  enum class Leaving { None, Quit, SignOut, Restart };
  bool beginLeaving(Leaving how);
  void leave(Leaving how, std::function<void(std::size_t kept)> afterCleanup, bool clearUser,
             bool shutdown = false);
  void beginSignOut();
  void finishSignOut(std::size_t keptCopies);
  void restart(bool waitForUserCall, std::optional<std::string> dropboxPath);
  void onUserCall(bool didCloudAccountChange);
  void onSignedOutByServer(const char* title, const char* text);
  void openQueuedFiles();
  void terminate(int status);
  std::string emailText() const;
  template <typename F, typename... A>
  static auto call(const std::function<F>& f, A&&... args) {
    using R = typename std::function<F>::result_type;
    if constexpr (std::is_void_v<R>) {
      if (f) f(std::forward<A>(args)...);
    } else {
      return f ? f(std::forward<A>(args)...) : R{};
    }
  }

  ShellUi& ui_;
  Ports ports_;
  Preferences& preferences_;
  std::unique_ptr<AccountManager> account_;
  std::vector<ObserverToken> observers_;

  mutable std::mutex stateMutex_;  // the flags and dates below
  Leaving leaving_ = Leaving::None;
  bool signingOut_ = false;
  bool waitForUserCall_ = false;
  std::atomic<bool> signInUserCall_{false};
  std::optional<Clock::MonotonicTime> lastErrorAlert_;
  std::optional<Clock::MonotonicTime> lastLockNotification_;
  TimerHandle cloudChangeTimer_;

  std::mutex filesMutex_;
  std::vector<std::pair<std::string, std::uint32_t>> filesToOpen_;
  std::mutex messageMutex_;
  std::string lastOpenFilesMessage_;
};

}  // namespace qx
