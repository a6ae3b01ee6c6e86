#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qx {

// What the application's spine needs from a front end. Called on the main run loop unless a
// member says otherwise; nothing here may wait for a worker thread.
class ShellUi {
 public:
  struct Alert {
    std::string title;
    std::string text;
    std::vector<std::string> buttons;  // first is the default; empty means one "OK"
  };
  // Receives the 1-based button pressed, on the main run loop.
  using AlertDone = std::function<void(int button)>;

  virtual ~ShellUi() = default;

  // Shows the alert and returns at once; `done` runs later (a front end without a user answers
  // with the first button).
  virtual void showAlert(const Alert& alert, AlertDone done) = 0;
  // A desktop notification; activating it comes back through AppDelegate::activateNotification.
  virtual void notify(const std::string& title, const std::string& text, const nlohmann::json& userInfo) = 0;
  // Opens a file in its default application; false when no application takes it.
  virtual bool openFile(const std::string& path) = 0;
  virtual void revealFile(const std::string& path) = 0;
  virtual void openSignInWindow() = 0;
  virtual void closeAllWindows() = 0;
  virtual void refreshStatus() = 0;
  // Ends the application with `status` once the main run loop returns.
  virtual void terminate(int status) = 0;
};

}  // namespace qx
