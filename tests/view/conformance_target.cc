/*
 * Performs file-system operations against one of two back ends chosen by the constructor. One is a
 * real directory tree under root_, reached through system calls; the other is a QuelvixFS called
 * directly with an Accessor. Both report success as 0 or a byte count and failure as a negative
 * errno, so a test can run one sequence on both and compare. For QuelvixFS, path walking and the
 * kernel-style error checks (ENOTDIR, EEXIST, EISDIR, EINVAL and so on) are done here before
 * delegating. Handles are integers from next_, mapped to fds_ or to handles_ plus accessModes_,
 * and the destructor closes any left open.
 */
#include "tests/view/conformance_target.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qx::test {
namespace {

// This turns the 0/-1 system-call convention into 0/-errno, so it must run before anything else
// can change errno.
int result(int rc) { return rc == 0 ? 0 : -errno; }

// For example, "/a/b" gives "/a"; "/a" and a path without a slash both give "/".
std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// This is true only for a strict descendant: "/a/b" is within "/a", but "/ab" is not, and neither
// is "/a" itself.
bool isWithin(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

ConformanceTarget::ConformanceTarget(std::string root) : root_(std::move(root)) {}

ConformanceTarget::ConformanceTarget(QuelvixFS& fs, Accessor accessor) : fs_(&fs), accessor_(std::move(accessor)) {}

// fs_ is dereferenced only when handles_ has entries, and that happens only in QuelvixFS mode.
ConformanceTarget::~ConformanceTarget() {
  for (auto& [id, fd] : fds_) ::close(fd);
  for (auto& [id, handle] : handles_) fs_->release(std::move(handle));
}

// Resolves the path one prefix at a time, the way the kernel walks it. For "/a/b", getattr runs on
// "/", "/a" and "/a/b", and a non-directory before the last component yields -ENOTDIR. The last
// component's stat is left in `st` when one is given. A failure on the root maps to -EIO.
int ConformanceTarget::lookup(const std::string& path, struct stat* st) {
  struct stat local {};
  struct stat* out = st != nullptr ? st : &local;
  if (fs_->getattr(accessor_, "/", out, nullptr) != 0) return -EIO;
  std::size_t at = 1;
  while (at <= path.size()) {
    if (!S_ISDIR(out->st_mode)) return -ENOTDIR;
    const auto slash = path.find('/', at);
    const std::string prefix = path.substr(0, slash);
    if (const int rc = fs_->getattr(accessor_, prefix, out, nullptr); rc != 0) return rc;
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return 0;
}

// Fails when any part of the parent is missing, or when the parent is not a directory.
int ConformanceTarget::lookupParent(const std::string& path) {
  struct stat st {};
  if (const int rc = lookup(parentOf(path), &st); rc != 0) return rc;
  return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

int ConformanceTarget::open(const std::string& path, int flags, mode_t mode) {
  // An id is used up even when the open fails, so ids are never reused.
  const int id = next_++;
  if (fs_ == nullptr) {
    const int fd = ::open((root_ + path).c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    fds_[id] = fd;
    return id;
  }
  if (const int rc = lookupParent(path); rc != 0) return rc;
  struct stat st {};
  const int found = lookup(path, &st);
  std::unique_ptr<QuelvixFS::FileHandle> handle;
  if (found == 0) {
    // For an existing file, O_CREAT|O_EXCL gives -EEXIST, and that check comes before the
    // directory check.
    if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) return -EEXIST;
    if (S_ISDIR(st.st_mode)) return -EISDIR;  // no folder is opened as a file here
    // The creation flags are stripped because the file already exists.
    if (const int rc = fs_->open(accessor_, path, flags & ~(O_CREAT | O_EXCL | O_NOCTTY), &handle); rc != 0) {
      return rc;
    }
  } else {
    // A lookup error other than ENOENT is passed through, and so is ENOENT when O_CREAT is absent.
    if (found != -ENOENT || (flags & O_CREAT) == 0) return found;
    // umask can only be read by setting it, so it is set and then restored. The result is applied
    // to `mode`; for example, 0666 with umask 022 gives 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (const int rc = fs_->create(accessor_, path, mode & ~mask, flags, &handle); rc != 0) return rc;
  }
  handles_[id] = std::move(handle);
  // The access mode is kept because pread, pwrite and ftruncate check it here for QuelvixFS
  // handles.
  accessModes_[id] = flags & O_ACCMODE;
  return id;
}

int ConformanceTarget::close(int handle) {
  if (fs_ == nullptr) {
    auto it = fds_.find(handle);
    if (it == fds_.end()) return -EBADF;
    const int rc = ::close(it->second);
    fds_.erase(it);
    return result(rc);
  }
  auto it = handles_.find(handle);
  if (it == handles_.end()) return -EBADF;
  auto owned = std::move(it->second);
  handles_.erase(it);
  accessModes_.erase(handle);
  // The handle is removed from the maps before release, so its id is invalid whatever release
  // returns.
  return fs_->release(std::move(owned));
}

ssize_t ConformanceTarget::pread(int handle, std::string* out, std::size_t size, off_t offset) {
  // The buffer is sized to the request, then shrunk to the bytes read; on an error it is left
  // empty.
  out->assign(size, '\0');
  ssize_t n;
  if (fs_ == nullptr) {
    auto it = fds_.find(handle);
    if (it == fds_.end()) return -EBADF;
    n = ::pread(it->second, out->data(), size, offset);
    if (n < 0) n = -errno;
  } else {
    auto it = handles_.find(handle);
    // Reading from a write-only handle gives -EBADF, as the kernel does.
    if (it == handles_.end() || accessModes_[handle] == O_WRONLY) return -EBADF;
    n = fs_->read(*it->second, out->data(), size, offset);
  }
  out->resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return n;
}

ssize_t ConformanceTarget::pwrite(int handle, const std::string& data, off_t offset) {
  if (fs_ == nullptr) {
    auto it = fds_.find(handle);
    if (it == fds_.end()) return -EBADF;
    const ssize_t n = ::pwrite(it->second, data.data(), data.size(), offset);
    return n < 0 ? -errno : n;
  }
  auto it = handles_.find(handle);
  // Writing to a read-only handle gives -EBADF.
  if (it == handles_.end() || accessModes_[handle] == O_RDONLY) return -EBADF;
  return fs_->write(*it->second, data.data(), data.size(), offset);
}

int ConformanceTarget::fstat(int handle, struct stat* st) {
  if (fs_ == nullptr) {
    auto it = fds_.find(handle);
    if (it == fds_.end()) return -EBADF;
    return result(::fstat(it->second, st));
  }
  auto it = handles_.find(handle);
  if (it == handles_.end()) return -EBADF;
  // The handle's own viewPath and handle are passed to getattr.
  return fs_->getattr(accessor_, it->second->viewPath, st, it->second.get());
}

int ConformanceTarget::ftruncate(int handle, off_t length) {
  if (fs_ == nullptr) {
    auto it = fds_.find(handle);
    if (it == fds_.end()) return -EBADF;
    return result(::ftruncate(it->second, length));
  }
  auto it = handles_.find(handle);
  if (it == handles_.end()) return -EBADF;
  if (accessModes_[handle] == O_RDONLY) return -EINVAL;  // the kernel's answer for a read-only descriptor
  return fs_->truncate(accessor_, it->second->viewPath, length, it->second.get());
}

int ConformanceTarget::stat(const std::string& path, struct stat* st) {
  // lstat reports a symbolic link itself rather than what it points to.
  if (fs_ == nullptr) return result(::lstat((root_ + path).c_str(), st));
  return lookup(path, st);
}

int ConformanceTarget::truncate(const std::string& path, off_t length) {
  if (fs_ == nullptr) return result(::truncate((root_ + path).c_str(), length));
  struct stat st {};
  if (const int rc = lookup(path, &st); rc != 0) return rc;
  // Truncating a directory gives -EISDIR before QuelvixFS is called.
  if (S_ISDIR(st.st_mode)) return -EISDIR;
  return fs_->truncate(accessor_, path, length, nullptr);
}

int ConformanceTarget::unlink(const std::string& path) {
  if (fs_ == nullptr) return result(::unlink((root_ + path).c_str()));
  struct stat st {};
  if (const int rc = lookup(path, &st); rc != 0) return rc;
  // Unlinking a directory gives -EISDIR here instead of reaching QuelvixFS.
  if (S_ISDIR(st.st_mode)) return -EISDIR;
  return fs_->unlink(accessor_, path);
}

int ConformanceTarget::mkdir(const std::string& path, mode_t mode) {
  if (fs_ == nullptr) return result(::mkdir((root_ + path).c_str(), mode));
  if (const int rc = lookupParent(path); rc != 0) return rc;
  // Existence is checked only after the parent is known to be a directory.
  if (lookup(path, nullptr) == 0) return -EEXIST;
  return fs_->mkdir(accessor_, path, mode);
}

int ConformanceTarget::rmdir(const std::string& path) {
  if (fs_ == nullptr) return result(::rmdir((root_ + path).c_str()));
  struct stat st {};
  if (const int rc = lookup(path, &st); rc != 0) return rc;
  if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
  return fs_->rmdir(accessor_, path);
}

int ConformanceTarget::rename(const std::string& from, const std::string& to, unsigned int flags) {
  if (fs_ == nullptr) {
    return result(::renameat2(AT_FDCWD, (root_ + from).c_str(), AT_FDCWD, (root_ + to).c_str(), flags));
  }
  // The checks run in a fixed order. First the source must exist and the destination's parent must
  // be a directory. Then moving a path into its own subtree, such as "/a" to "/a/b", gives
  // -EINVAL.
  struct stat source {}, destination {};
  if (const int rc = lookup(from, &source); rc != 0) return rc;
  if (const int rc = lookupParent(to); rc != 0) return rc;
  if (isWithin(to, from)) return -EINVAL;
  const int found = lookup(to, &destination);
  if (found != 0 && found != -ENOENT) return found;
  // An exchange needs an existing destination.
  if (found == -ENOENT && (flags & RENAME_EXCHANGE) != 0) return -ENOENT;
  // When a destination is replaced: RENAME_NOREPLACE gives -EEXIST and the same path succeeds
  // without a call. A folder over a file gives -ENOTDIR, and a file over a folder gives -EISDIR.
  // Replacing an ancestor of the source, such as "/a/b" to "/a", gives -ENOTEMPTY.
  if (found == 0 && (flags & RENAME_EXCHANGE) == 0) {
    if ((flags & RENAME_NOREPLACE) != 0) return -EEXIST;
    if (from == to) return 0;
    if (S_ISDIR(source.st_mode) && !S_ISDIR(destination.st_mode)) return -ENOTDIR;
    if (!S_ISDIR(source.st_mode) && S_ISDIR(destination.st_mode)) return -EISDIR;
    if (isWithin(from, to)) return -ENOTEMPTY;
  }
  return fs_->rename(accessor_, from, to, flags);
}

int ConformanceTarget::link(const std::string& from, const std::string& to) {
  if (fs_ == nullptr) return result(::link((root_ + from).c_str(), (root_ + to).c_str()));
  struct stat st {};
  if (const int rc = lookup(from, &st); rc != 0) return rc;
  // A hard link to a directory gives -EPERM.
  if (S_ISDIR(st.st_mode)) return -EPERM;
  if (const int rc = lookupParent(to); rc != 0) return rc;
  if (lookup(to, nullptr) == 0) return -EEXIST;
  return fs_->link(accessor_, from, to);
}

int ConformanceTarget::symlink(const std::string& target, const std::string& path) {
  if (fs_ == nullptr) return result(::symlink(target.c_str(), (root_ + path).c_str()));
  if (const int rc = lookupParent(path); rc != 0) return rc;
  if (lookup(path, nullptr) == 0) return -EEXIST;
  return fs_->symlink(accessor_, target, path);
}

int ConformanceTarget::readlink(const std::string& path, std::string* out) {
  // The system call does not add a terminating NUL, so its length n is used. The QuelvixFS path
  // instead reads the buffer up to its first NUL.
  char buffer[4096];
  if (fs_ == nullptr) {
    const ssize_t n = ::readlink((root_ + path).c_str(), buffer, sizeof buffer);
    if (n < 0) return -errno;
    out->assign(buffer, static_cast<std::size_t>(n));
    return 0;
  }
  struct stat st {};
  if (const int rc = lookup(path, &st); rc != 0) return rc;
  // Reading a non-symlink gives -EINVAL.
  if (!S_ISLNK(st.st_mode)) return -EINVAL;
  if (const int rc = fs_->readlink(accessor_, path, buffer, sizeof buffer); rc != 0) return rc;
  out->assign(buffer);
  return 0;
}

int ConformanceTarget::chmod(const std::string& path, mode_t mode) {
  if (fs_ == nullptr) return result(::chmod((root_ + path).c_str(), mode));
  if (const int rc = lookup(path, nullptr); rc != 0) return rc;
  return fs_->chmod(accessor_, path, mode, nullptr);
}

int ConformanceTarget::utimens(const std::string& path, const struct timespec times[2]) {
  // AT_SYMLINK_NOFOLLOW sets the times on a link itself, matching what lstat reports.
  if (fs_ == nullptr) return result(::utimensat(AT_FDCWD, (root_ + path).c_str(), times, AT_SYMLINK_NOFOLLOW));
  if (const int rc = lookup(path, nullptr); rc != 0) return rc;
  return fs_->utimens(accessor_, path, times, nullptr);
}

int ConformanceTarget::list(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  if (fs_ == nullptr) {
    DIR* d = ::opendir((root_ + path).c_str());
    if (d == nullptr) return -errno;
    // errno is reset before each readdir so that the end of the listing can be told apart from a
    // failure.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names->push_back(name);
      errno = 0;
    }
    const int error = errno;
    ::closedir(d);
    if (error != 0) return -error;
  } else {
    struct stat st {};
    if (const int rc = lookup(path, &st); rc != 0) return rc;
    if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
    std::vector<std::pair<std::string, mode_t>> entries;
    if (const int rc = fs_->readdir(accessor_, path, &entries); rc != 0) return rc;
    for (auto& e : entries) names->push_back(e.first);
  }
  // Sorting makes the listings independent of the order each back end returns. "." and ".." are
  // dropped from the real directory.
  std::sort(names->begin(), names->end());
  return 0;
}

}  // namespace qx::test
