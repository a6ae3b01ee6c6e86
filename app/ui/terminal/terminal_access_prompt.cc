/*
 * Gives the access manager passwords from one source, standard input or the terminal, chosen at
 * construction. Error notices go to the error stream. readPassword and notifyErrorWithText share
 * one mutex, so prompts and notices from different threads do not interleave.
 */
#include "app/ui/terminal/terminal_access_prompt.h"

#include <fcntl.h>
#include <unistd.h>

#include "app/ui/terminal/password_reader.h"
#include "app/ui/terminal/terminal_text.h"

namespace qx {

TerminalAccessPrompt::TerminalAccessPrompt(std::istream& in, std::ostream& err, bool passwordFromStdin)
    : in_(in), err_(err), fromStdin_(passwordFromStdin) {}

bool TerminalAccessPrompt::canPrompt() const {
  if (fromStdin_) return true;
  // Opening and closing /dev/tty tests for a controlling terminal without touching its settings.
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::optional<std::string> TerminalAccessPrompt::readPassword(const std::string& prompt) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fromStdin_) {
    // One line is offered; a second prompt must not wait for more input.
    if (stdinUsed_) return std::nullopt;
    stdinUsed_ = true;
    return PasswordReader::fromStream(in_);
  }
  return PasswordReader::fromTerminal(prompt);
}

std::optional<std::string> TerminalAccessPrompt::requestUserPasswordWithText(const std::string& text, int) {
  auto password = readPassword(TerminalText::escape(text) + "\nPassword: ");
  // An empty answer counts as no answer, so the caller sees the same nullopt as for a missing
  // terminal. The timeout argument is not used.
  if (!password || password->empty()) return std::nullopt;
  return password;
}

void TerminalAccessPrompt::notifyErrorWithText(const std::string& text, const std::string& title) {
  std::lock_guard<std::mutex> lock(mutex_);
  err_ << "quelvix: " << TerminalText::escape(title) << " " << TerminalText::escape(text) << "\n";
}

void TerminalAccessPrompt::updateStatus(bool, bool, int) {}

}  // namespace qx
