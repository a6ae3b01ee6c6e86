/*
 * Reads a single line either from the controlling terminal or from a stream. The terminal path
 * opens /dev/tty itself, so it still works when standard input or output is redirected. With echo
 * off, the terminal settings are saved and echo is cleared while the newline still echoes. The
 * saved settings are restored once the line has been read.
 */
#include "app/ui/terminal/password_reader.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace qx {
namespace {

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // Interrupted writes are retried. A zero-byte write counts as a failure, so the loop cannot
    // spin without progress.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> readLine(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // End of input with nothing read gives nullopt; a last line without a newline is still
    // returned.
    if (n == 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    line.push_back(c);
  }
}

std::optional<std::string> ask(const std::string& prompt, bool echo) {
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  termios saved{};
  const bool isTty = tcgetattr(fd, &saved) == 0;
  if (!isTty) {
    ::close(fd);
    return std::nullopt;
  }
  if (!echo) {
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  writeAll(fd, prompt);
  auto line = readLine(fd);
  if (!echo) tcsetattr(fd, TCSAFLUSH, &saved);
  ::close(fd);
  // A trailing carriage return is dropped, so "secret\r" becomes "secret".
  if (line && !line->empty() && line->back() == '\r') line->pop_back();
  return line;
}

}  // namespace

std::optional<std::string> PasswordReader::fromTerminal(const std::string& prompt) { return ask(prompt, false); }

std::optional<std::string> PasswordReader::askTerminal(const std::string& prompt) { return ask(prompt, true); }

std::optional<std::string> PasswordReader::fromStream(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace qx
