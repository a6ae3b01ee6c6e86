/*
 * Implements the shell UI for a terminal run. Alerts and notifications become log lines. Each
 * alert is answered with its safe button through the main run loop, and a sign-out ends the run
 * through the terminate callback. A desktop run owns a worker thread for notification and
 * file-manager calls, and notifications reach the desktop only after startDesktopNotifications
 * succeeds.
 */
#include "app/ui/terminal/terminal_shell_ui.h"

#include "app/platform/command_runner.h"
#include "app/platform/file_manager_reveal.h"
#include "common/runtime/run_loop.h"
#include "common/util/log.h"

namespace qx {

// The returned button number is 1-based. For {"Open", "Cancel"} it is 2. With no buttons, or none
// matching, it is 1.
int TerminalShellUi::safeButton(const Alert& alert) {
  for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
    if (alert.buttons[i] == "Dismiss" || alert.buttons[i] == "Cancel") return static_cast<int>(i) + 1;
  }
  return 1;
}

void TerminalShellUi::showAlert(const Alert& alert, AlertDone done) {
  Log::write(Log::Level::Warning, "%s: %s", alert.title.c_str(), alert.text.c_str());
  // With no callback, nobody waits for an answer, so the alert is only logged.
  if (!done) return;
  const int button = safeButton(alert);
  // Posting instead of calling means done runs later on the main loop, after showAlert has
  // returned.
  RunLoop::main().post([done = std::move(done), button] { done(button); });
}

TerminalShellUi::TerminalShellUi(std::function<void(int status)> terminate, bool desktop)
    : terminate_(std::move(terminate)), desktop_(desktop) {
  // Only desktop runs get the thread. notify and revealFile test for it to choose between the
  // desktop and the log.
  if (desktop_) desktopCalls_ = std::make_unique<Thread>("qx-desktop");
}

void TerminalShellUi::stopDesktopNotifications() {
  // The desktop thread is joined before the notifications are stopped.
  if (desktopCalls_) desktopCalls_->join();
  notifications_.stop();
}

bool TerminalShellUi::startDesktopNotifications(DesktopNotifications::Activated onActivated) {
  // A headless run returns false without calling start.
  return desktop_ && notifications_.start(std::move(onActivated));
}

void TerminalShellUi::notify(const std::string& title, const std::string& text, const nlohmann::json& userInfo) {
  Log::write(Log::Level::Info, "%s: %s", title.c_str(), text.c_str());
  // Desktop delivery needs both the thread and running notifications. The strings and userInfo are
  // captured by value for the posted task.
  if (desktopCalls_ && notifications_.running()) {
    desktopCalls_->loop().post([this, title, text, userInfo] { notifications_.notify(title, text, userInfo); });
  }
}

bool TerminalShellUi::openWithDefaultApplication(const std::string& path) {
  // Checking the PATH first gives false for a missing xdg-open without trying to run it.
  if (!CommandRunner::findOnPath("xdg-open")) return false;
  return CommandRunner::run({"xdg-open", path}).ok();
}

bool TerminalShellUi::openFile(const std::string& path) { return openWithDefaultApplication(path); }

void TerminalShellUi::revealFile(const std::string& path) {
  // In a headless run the path is only logged.
  if (!desktopCalls_) {
    Log::write(Log::Level::Info, "see %s", path.c_str());
    return;
  }
  desktopCalls_->loop().post([path] {
    if (!FileManagerReveal::showItems(path)) Log::write(Log::Level::Info, "no file manager could show %s", path.c_str());
  });
}

void TerminalShellUi::openSignInWindow() {
  Log::write(Log::Level::Warning, "Signed out. Run `quelvix signin` to sign in again.");
  // There is no window for signing in again, so the run ends with status 0.
  terminate(0);
}

void TerminalShellUi::terminate(int status) {
  if (terminate_) terminate_(status);
}

}  // namespace qx
