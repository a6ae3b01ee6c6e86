#pragma once

#include <istream>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "common/server/qx_access_manager_delegate.h"

namespace qx {

// The access manager's front end for one-shot commands: the password comes from the terminal
// (no echo) or, with --password-stdin, once from the first line of standard input; notices go
// to standard error. Without either source a prompt fails at once instead of waiting.
class TerminalAccessPrompt : public QXAccessManagerDelegate {
 public:
  TerminalAccessPrompt(std::istream& in, std::ostream& err, bool passwordFromStdin);

  // Whether a prompt can get an answer (a terminal, or standard input was offered).
  bool canPrompt() const;
  std::optional<std::string> readPassword(const std::string& prompt);

  std::optional<std::string> requestUserPasswordWithText(const std::string& text, int timeoutSeconds) override;
  void notifyErrorWithText(const std::string& text, const std::string& title) override;
  void updateStatus(bool locked, bool changed, int mode) override;

 private:
  std::mutex mutex_;
  std::istream& in_;
  std::ostream& err_;
  const bool fromStdin_;
  bool stdinUsed_ = false;
};

}  // namespace qx
