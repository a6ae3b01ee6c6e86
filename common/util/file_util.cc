/*
 * Writes files atomically through a sibling temporary file, reads whole files under a size limit,
 * renames without replacing, and syncs a parent folder so that a finished rename is flushed to
 * disk.
 */
#include "common/util/file_util.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/util/quelvix_utils.h"

namespace qx {
namespace {

bool writeFully(int fd, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than asked, so the loop advances by n; an interruption by a
    // signal retries.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool FileUtil::writeAtomically(const std::string& path, ByteView data, unsigned mode) {
  const std::string tmp = QuelvixUtils::getTempFileForFilePath(path);
  // O_EXCL makes open fail if the temporary name already exists, so nothing already there is
  // written through.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // fchmod sets the exact mode, since the mode given to open is reduced by the umask.
  bool ok = fchmod(fd, mode) == 0 && writeFully(fd, data) && ::fsync(fd) == 0;
  // close runs even after an earlier failure, and its own failure also fails the write.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  fsyncDirectoryOf(path);
  return true;
}

std::optional<Bytes> FileUtil::readAll(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    // Checked before appending, so a file above the limit yields nullopt rather than a truncated
    // prefix.
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return std::nullopt;
    }
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

bool FileUtil::renameNoReplace(const std::string& from, const std::string& to) {
  return ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

bool FileUtil::fsyncDirectoryOf(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent, so the current folder is synced.
  const std::string dir = parent.empty() ? std::string(".") : parent;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace qx
