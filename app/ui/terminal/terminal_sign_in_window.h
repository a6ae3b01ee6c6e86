#pragma once

#include <ostream>
#include <string>

#include "common/server/sign_in_window_controller.h"

namespace qx {

// The sign-in window as lines on a terminal: alerts go to the error stream, the finish view to
// the output stream.
class TerminalSignInWindow : public SignInWindowController::Delegate {
 public:
  TerminalSignInWindow(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

  void signInWindowShowError(const Error& error, std::function<void()> dismissed) override;
  void signInWindowDidFinish(const std::string& title, const std::string& text) override;
  void signInWindowDidFail(const std::optional<Error>& error) override;

  bool done() const { return done_; }
  bool succeeded() const { return succeeded_; }

  // What a person should read for an error: the server's message, the reason the server could
  // not be reached, or the error's own text. Never more than a few hundred characters.
  static std::string describeError(const Error& error);

 private:
  std::ostream& out_;
  std::ostream& err_;
  bool done_ = false;
  bool succeeded_ = false;
};

}  // namespace qx
