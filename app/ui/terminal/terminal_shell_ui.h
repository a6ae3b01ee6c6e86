#pragma once

#include <functional>
#include <string>

#include "app/shell/shell_ui.h"

namespace qx {

// The headless front end: alerts and notifications are log lines answered with their safe
// button, files are opened with xdg-open, and there is no sign-in window, so a sign-out ends the
// run.
class TerminalShellUi : public ShellUi {
 public:
  explicit TerminalShellUi(std::function<void(int status)> terminate) : terminate_(std::move(terminate)) {}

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
};

}  // namespace qx
