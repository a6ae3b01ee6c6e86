#include "app/ui/terminal/terminal_shell_ui.h"

#include "app/platform/command_runner.h"
#include "common/runtime/run_loop.h"
#include "common/util/log.h"

namespace qx {

int TerminalShellUi::safeButton(const Alert& alert) {
  for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
    if (alert.buttons[i] == "Dismiss" || alert.buttons[i] == "Cancel") return static_cast<int>(i) + 1;
  }
  return 1;
}

void TerminalShellUi::showAlert(const Alert& alert, AlertDone done) {
  Log::write(Log::Level::Warning, "%s: %s", alert.title.c_str(), alert.text.c_str());
  if (!done) return;
  const int button = safeButton(alert);
  RunLoop::main().post([done = std::move(done), button] { done(button); });
}

void TerminalShellUi::notify(const std::string& title, const std::string& text, const nlohmann::json&) {
  Log::write(Log::Level::Info, "%s: %s", title.c_str(), text.c_str());
}

bool TerminalShellUi::openWithDefaultApplication(const std::string& path) {
  if (!CommandRunner::findOnPath("xdg-open")) return false;
  return CommandRunner::run({"xdg-open", path}).ok();
}

bool TerminalShellUi::openFile(const std::string& path) { return openWithDefaultApplication(path); }

void TerminalShellUi::revealFile(const std::string& path) { Log::write(Log::Level::Info, "see %s", path.c_str()); }

void TerminalShellUi::openSignInWindow() {
  Log::write(Log::Level::Warning, "Signed out. Run `quelvix signin` to sign in again.");
  terminate(0);
}

void TerminalShellUi::terminate(int status) {
  if (terminate_) terminate_(status);
}

}  // namespace qx
