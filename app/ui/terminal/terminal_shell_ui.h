#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/platform/desktop_notifications.h"
#include "app/shell/shell_ui.h"
#include "common/runtime/thread.h"

namespace qx {

// The terminal front end: alerts and notifications are log lines answered with their safe
// button, files are opened with xdg-open, and there is no sign-in window, so a sign-out ends the
// run. Started from the desktop (`desktop`), notifications also go to the desktop and files are
// revealed in its file manager.
class TerminalShellUi : public ShellUi {
 public:
  TerminalShellUi(std::function<void(int status)> terminate, bool desktop);

  // Desktop runs: sends notifications to the desktop from now on; `onActivated` runs on a thread
  // of the notifications' own. False when headless or without a session bus.
  bool startDesktopNotifications(DesktopNotifications::Activated onActivated);
  // No more activations once this returns.
  void stopDesktopNotifications();

  // xdg-open with its exit status; false when it is missing or no application took the file.
  static bool openWithDefaultApplication(const std::string& path);
  // "Dismiss" or "Cancel" when offered (nobody is there to choose), else the first button.
  static int safeButton(const Alert& alert);

  void showAlert(const Alert& alert, AlertDone done) override;
  void notify(const std::string& title, const std::string& text, const nlohmann::json& userInfo) override;
  bool openFile(const std::string& path) override;
  void revealFile(const std::string& path) override;
  void openSignInWindow() override;
  void closeAllWindows() override {}
  void refreshStatus() override {}
  void terminate(int status) override;

 private:
  std::function<void(int)> terminate_;
  const bool desktop_;
  DesktopNotifications notifications_;
  // Bus calls may take their whole deadline: never on the main loop. Declared last, so it ends
  // (and drops what is still queued) before the notifications go.
  std::unique_ptr<Thread> desktopCalls_;
};

}  // namespace qx
