/*
 * Implements the single-instance lock. acquire opens the lock file in a private folder, creating
 * it if needed, and takes a non-blocking exclusive flock on it. The object keeps that descriptor
 * until it is destroyed, and closing it releases the lock.
 */
#include "app/platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/util/paths.h"

namespace qx {

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string InstanceLock::standardPath() {
  const auto runtime = Paths::runtimeDir();
  const std::string folder = (runtime ? *runtime : Paths::applicationCacheFolder()) + "/quelvix";
  return folder + "/instance.lock";
}

InstanceLock::Result InstanceLock::acquire(const std::string& path) {
  // A repeated acquire by the holder succeeds without opening the file again.
  if (fd_ >= 0) return Result::Acquired;
  const std::string file = path.empty() ? standardPath() : path;
  const auto slash = file.find_last_of('/');
  // slash > 0 skips a file directly under "/", whose folder needs no creating.
  if (slash != std::string::npos && slash > 0 && !Paths::ensurePrivateDirectory(file.substr(0, slash))) {
    return Result::Failed;
  }
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Result::Failed;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    // EWOULDBLOCK means another open description holds the lock; any other error counts as a
    // failure.
    return error == EWOULDBLOCK ? Result::HeldByAnother : Result::Failed;
  }
  fd_ = fd;
  return Result::Acquired;
}

}  // namespace qx
