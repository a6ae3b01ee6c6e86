/*
 * Implements the one-shot file commands with plain POSIX calls. Copies go through pump, which
 * reads 1 MiB at a time and hands each piece to writeAll, so short and interrupted writes are
 * resumed. Every command saves errno around its close calls, so fail reports the reason from the
 * call that failed first, not from a later cleanup step.
 */
#include "tools/dropbox_standin/file_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qx {

namespace {

// Prints the text of the current errno, so callers must restore errno before calling it; it always
// returns 1 so it can serve as the exit status.
int fail(const std::string& what) {
  std::fprintf(stderr, "dropbox-standin: %s: %s\n", what.c_str(), std::strerror(errno));
  return 1;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as an error, so the loop cannot spin without progress.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies everything from `in` to `out`; false on the first error.
bool pump(int in, int out) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!writeAll(out, buffer.data(), static_cast<std::size_t>(n))) return false;
  }
}

}  // namespace

int FileCommands::cat(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(path);
  const bool ok = pump(fd, 1);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok ? 0 : fail(path);
}

int FileCommands::ls(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(dir);
  std::vector<std::string> names;
  // errno is cleared before each readdir: a null return with errno still zero is the end of the
  // folder, and anything else is a read error.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int saved = errno;
  ::closedir(d);
  if (saved != 0) {
    errno = saved;
    return fail(dir);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) std::printf("%s\n", name.c_str());
  // An output error that shows up only at the flush still turns into status 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int FileCommands::cp(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(from);
  // New files get mode 0644 before the umask; an existing target is truncated before the copy
  // begins.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    const int rc = fail(to);
    ::close(in);
    return rc;
  }
  bool ok = pump(in, out);
  int saved = errno;
  ::close(in);
  // A failing close of the target counts only when the copy itself succeeded, so the first error
  // is the one reported.
  if (::close(out) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  errno = saved;
  return ok ? 0 : fail(from + " -> " + to);
}

int FileCommands::replace(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(from);
  std::string bytes;
  // The whole source is held in memory before the target is touched.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int rc = fail(from);
      ::close(in);
      return rc;
    }
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(in);
  // Read first: the name is replaced in one open-write-close, never left half-written for long.
  const int out = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out < 0) return fail(to);
  bool ok = writeAll(out, bytes.data(), bytes.size());
  int saved = errno;
  if (::close(out) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  errno = saved;
  return ok ? 0 : fail(from + " -> " + to);
}

}  // namespace qx
