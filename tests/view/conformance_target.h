#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/fs/accessor.h"
#include "app/fs/quelvix_fs.h"

namespace qx::test {

// Where the conformance table runs: real system calls under a folder (a plain folder or the
// mounted view), or the view's in-process operations for one caller. In-process, the checks the
// kernel makes before a FUSE request reaches the view (lookups, types of the names involved,
// O_EXCL, renames into oneself) are made here, thinly, so all three answer the same questions.
// Every call answers 0 (or a count) or a negative errno; paths begin with "/".
class ConformanceTarget {
 public:
  // System calls on `root` + path.
  explicit ConformanceTarget(std::string root);
  // The view's operations as `accessor` calls them.
  ConformanceTarget(QuelvixFS& fs, Accessor accessor);
  ~ConformanceTarget();
  ConformanceTarget(const ConformanceTarget&) = delete;
  ConformanceTarget& operator=(const ConformanceTarget&) = delete;

  // A handle number (> 0) or -errno.
  int open(const std::string& path, int flags, mode_t mode = 0644);
  int close(int handle);
  ssize_t pread(int handle, std::string* out, std::size_t size, off_t offset);
  ssize_t pwrite(int handle, const std::string& data, off_t offset);
  int fstat(int handle, struct stat* st);
  int ftruncate(int handle, off_t length);

  int stat(const std::string& path, struct stat* st);  // lstat
  int truncate(const std::string& path, off_t length);
  int unlink(const std::string& path);
  int mkdir(const std::string& path, mode_t mode);
  int rmdir(const std::string& path);
  int rename(const std::string& from, const std::string& to, unsigned int flags = 0);
  int link(const std::string& from, const std::string& to);
  int symlink(const std::string& target, const std::string& path);
  int readlink(const std::string& path, std::string* out);
  int chmod(const std::string& path, mode_t mode);
  int utimens(const std::string& path, const struct timespec times[2]);
  // Names without "." and "..", sorted.
  int list(const std::string& path, std::vector<std::string>* names);

 private:
  // The kernel's lookup: 0 with the attributes, -ENOENT, or -ENOTDIR for a file on the way.
  int lookup(const std::string& path, struct stat* st);
  int lookupParent(const std::string& path);

  std::string root_;
  QuelvixFS* fs_ = nullptr;
  Accessor accessor_;
  int next_ = 1;
  std::map<int, int> fds_;
  std::map<int, std::unique_ptr<QuelvixFS::FileHandle>> handles_;
  std::map<int, int> accessModes_;
};

}  // namespace qx::test
