#define FUSE_USE_VERSION 312

#include "app/fs/quelvix_fuse.h"

#include <fcntl.h>
#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <exception>
#include <new>
#include <sstream>
#include <vector>

#include "common/util/log.h"

extern char** environ;

namespace qx {
namespace {

QuelvixFuse& self() { return *static_cast<QuelvixFuse*>(fuse_get_context()->private_data); }

// fi->fh holds a QuelvixFS::FileHandle* for files, or a DirHandle* with the low bit set for
// folders (both are at least 8-byte aligned), so a folder's record is never taken for a file's.
struct DirHandle {
  std::string viewPath;
};
constexpr std::uint64_t kDirTag = 1;

QuelvixFS::FileHandle* handleOf(const struct fuse_file_info* fi) {
  if (fi == nullptr || fi->fh == 0 || (fi->fh & kDirTag) != 0) return nullptr;
  return reinterpret_cast<QuelvixFS::FileHandle*>(static_cast<std::uintptr_t>(fi->fh));
}

DirHandle* dirHandleOf(const struct fuse_file_info* fi) {
  if (fi == nullptr || (fi->fh & kDirTag) == 0) return nullptr;
  return reinterpret_cast<DirHandle*>(static_cast<std::uintptr_t>(fi->fh & ~kDirTag));
}

// Calls with an open file or folder may come without a path; its record has it.
std::string pathOf(const char* path, const struct fuse_file_info* fi) {
  if (path != nullptr) return path;
  if (auto* handle = handleOf(fi)) return handle->viewPath;
  if (auto* dir = dirHandleOf(fi)) return dir->viewPath;
  return std::string();
}

int clampResult(ssize_t n) {
  if (n > INT32_MAX) return INT32_MAX;  // never happens: a request is at most max_write bytes
  return static_cast<int>(n);
}

// An exception escaping a callback would end the whole process with files open: every
// operation answers it as a failed call instead (ENOMEM for allocation failures), logged once.
template <typename Body>
int guarded(const char* operation, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    Log::write(Log::Level::Warning, "The view's %s ran out of memory", operation);
    return -ENOMEM;
  } catch (const std::exception& e) {
    Log::write(Log::Level::Warning, "The view's %s failed: %s", operation, e.what());
  } catch (...) {
    Log::write(Log::Level::Warning, "The view's %s failed", operation);
  }
  return -EIO;
}

void* opInit(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  // The kernel's dentry and attribute caches are shared by every process, and the view answers
  // differently per process: nothing may be cached across requests.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->use_ino = 0;
  cfg->readdir_ino = 0;
  // A file unlinked while open keeps a hidden name until its release; operations keep paths.
  cfg->hard_remove = 0;
  cfg->nullpath_ok = 0;
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  cfg->direct_io = 0;

  auto want = [conn](unsigned cap) {
    if ((conn->capable & cap) != 0) conn->want |= cap;
  };
  want(FUSE_CAP_ATOMIC_O_TRUNC);
  want(FUSE_CAP_AUTO_INVAL_DATA);
  // Attributes arriving with a listing would be cached for whoever lists; the write-back cache
  // would let the kernel answer reads from pages another process's view filled.
  conn->want &= ~(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_WRITEBACK_CACHE);
  // Splice saves a copy only when data moves between descriptors; content here goes through
  // pread/pwrite of working copies, so plain buffers stay (splice is off unless shown faster).
  conn->want &= ~(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
  // libfuse 3.14 asks the kernel for max_pages from max_write and caps it at its buffer size.
  conn->max_write = self().options().maxWrite;
  return fuse_get_context()->private_data;
}

int opGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  return guarded("getattr", [&]() -> int {
    auto* handle = handleOf(fi);
    auto& s = self();
    s.afterInit();
    return s.fs().getattr(s.currentAccessor(), pathOf(path, fi), st, handle);
  });
}

int opReadlink(const char* path, char* buffer, size_t size) {
  return guarded("readlink", [&]() -> int {
    auto& s = self();
    return s.fs().readlink(s.currentAccessor(), path, buffer, size);
  });
}

int opMknod(const char* path, mode_t mode, dev_t device) {
  return guarded("mknod", [&]() -> int {
    auto& s = self();
    return s.fs().mknod(s.currentAccessor(), path, mode, device);
  });
}

int opMkdir(const char* path, mode_t mode) {
  return guarded("mkdir", [&]() -> int {
    auto& s = self();
    return s.fs().mkdir(s.currentAccessor(), path, mode);
  });
}

int opUnlink(const char* path) {
  return guarded("unlink", [&]() -> int {
    auto& s = self();
    return s.fs().unlink(s.currentAccessor(), path);
  });
}

int opRmdir(const char* path) {
  return guarded("rmdir", [&]() -> int {
    auto& s = self();
    return s.fs().rmdir(s.currentAccessor(), path);
  });
}

int opSymlink(const char* target, const char* path) {
  return guarded("symlink", [&]() -> int {
    auto& s = self();
    return s.fs().symlink(s.currentAccessor(), target, path);
  });
}

int opRename(const char* from, const char* to, unsigned int flags) {
  return guarded("rename", [&]() -> int {
    auto& s = self();
    return s.fs().rename(s.currentAccessor(), from, to, flags);
  });
}

int opLink(const char* from, const char* to) {
  return guarded("link", [&]() -> int {
    auto& s = self();
    return s.fs().link(s.currentAccessor(), from, to);
  });
}

int opChmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  return guarded("chmod", [&]() -> int {
    auto* handle = handleOf(fi);
    auto& s = self();
    return s.fs().chmod(s.currentAccessor(), pathOf(path, fi), mode, handle);
  });
}

int opChown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  return guarded("chown", [&]() -> int {
    auto* handle = handleOf(fi);
    auto& s = self();
    return s.fs().chown(s.currentAccessor(), pathOf(path, fi), uid, gid, handle);
  });
}

int opTruncate(const char* path, off_t length, struct fuse_file_info* fi) {
  return guarded("truncate", [&]() -> int {
    auto* handle = handleOf(fi);
    auto& s = self();
    return s.fs().truncate(s.currentAccessor(), pathOf(path, fi), length, handle);
  });
}

int opUtimens(const char* path, const struct timespec times[2], struct fuse_file_info* fi) {
  return guarded("utimens", [&]() -> int {
    auto* handle = handleOf(fi);
    auto& s = self();
    return s.fs().utimens(s.currentAccessor(), pathOf(path, fi), times, handle);
  });
}

// Hands a new handle record to the kernel; data caching is decided per open by the kernel's
// attribute checks (auto_inval_data), never kept across opens.
int giveHandle(int rc, std::unique_ptr<QuelvixFS::FileHandle>& handle, struct fuse_file_info* fi) {
  if (rc != 0) return rc;
  if (!handle) return -EIO;
  fi->keep_cache = 0;
  fi->direct_io = 0;
  self().trackHandle(handle.get());
  fi->fh = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle.release()));
  return 0;
}

int opCreate(const char* path, mode_t mode, struct fuse_file_info* fi) {
  return guarded("create", [&]() -> int {
    auto& s = self();
    std::unique_ptr<QuelvixFS::FileHandle> handle;
    const int rc = s.fs().create(s.currentAccessor(), path, mode, fi->flags, &handle);
    return giveHandle(rc, handle, fi);
  });
}

int opOpen(const char* path, struct fuse_file_info* fi) {
  return guarded("open", [&]() -> int {
    auto& s = self();
    std::unique_ptr<QuelvixFS::FileHandle> handle;
    const int rc = s.fs().open(s.currentAccessor(), path, fi->flags, &handle);
    return giveHandle(rc, handle, fi);
  });
}

int opRead(const char*, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
  return guarded("read", [&]() -> int {
    auto* handle = handleOf(fi);
    if (handle == nullptr) return -EBADF;
    return clampResult(self().fs().read(*handle, buffer, size, offset));
  });
}

int opWrite(const char*, const char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
  return guarded("write", [&]() -> int {
    auto* handle = handleOf(fi);
    if (handle == nullptr) return -EBADF;
    return clampResult(self().fs().write(*handle, buffer, size, offset));
  });
}

int opStatfs(const char* path, struct statvfs* st) {
  return guarded("statfs", [&]() -> int {
    auto& s = self();
    return s.fs().statfs(s.currentAccessor(), path, st);
  });
}

int opFlush(const char*, struct fuse_file_info* fi) {
  return guarded("flush", [&]() -> int {
    auto* handle = handleOf(fi);
    if (handle == nullptr) return -EBADF;
    return self().fs().flush(*handle);
  });
}

int opRelease(const char*, struct fuse_file_info* fi) {
  return guarded("release", [&]() -> int {
    // RELEASE has no caller (pid 0): everything comes from the record taken at open.
    std::unique_ptr<QuelvixFS::FileHandle> handle(handleOf(fi));
    fi->fh = 0;
    if (!handle) return 0;
    self().untrackHandle(handle.get());
    return self().fs().release(std::move(handle));
  });
}

int opFsync(const char*, int dataOnly, struct fuse_file_info* fi) {
  return guarded("fsync", [&]() -> int {
    auto* handle = handleOf(fi);
    if (handle == nullptr) return -EBADF;
    return self().fs().fsync(*handle, dataOnly != 0);
  });
}

int opSetxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  return guarded("setxattr", [&]() -> int {
    auto& s = self();
    return s.fs().setxattr(s.currentAccessor(), path, name, value, size, flags);
  });
}

int opGetxattr(const char* path, const char* name, char* value, size_t size) {
  return guarded("getxattr", [&]() -> int {
    auto& s = self();
    return s.fs().getxattr(s.currentAccessor(), path, name, value, size);
  });
}

int opListxattr(const char* path, char* list, size_t size) {
  return guarded("listxattr", [&]() -> int {
    auto& s = self();
    return s.fs().listxattr(s.currentAccessor(), path, list, size);
  });
}

int opRemovexattr(const char* path, const char* name) {
  return guarded("removexattr", [&]() -> int {
    auto& s = self();
    return s.fs().removexattr(s.currentAccessor(), path, name);
  });
}

int opOpendir(const char* path, struct fuse_file_info* fi) {
  return guarded("opendir", [&]() -> int {
    // glibc takes ENOENT from getdents for the end of a listing, so readdir's refusal of the
    // volume's hidden folders to the sync client would read as an empty folder: refuse it here.
    if (QuelvixFS::isHiddenFolderFor(self().currentAccessor(), path)) return -ENOENT;
    auto* dir = new (std::nothrow) DirHandle{path};
    if (dir == nullptr) return -ENOMEM;
    fi->fh = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(dir)) | kDirTag;
    return 0;
  });
}

int opReleasedir(const char*, struct fuse_file_info* fi) {
  return guarded("releasedir", [&]() -> int {
    delete dirHandleOf(fi);
    fi->fh = 0;
    return 0;
  });
}

int opReaddir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t, struct fuse_file_info* fi,
              enum fuse_readdir_flags) {
  return guarded("readdir", [&]() -> int {
    auto& s = self();
    const std::string viewPath = pathOf(path, fi);
    if (viewPath.empty()) return -EBADF;
    std::vector<std::pair<std::string, mode_t>> entries;
    const int rc = s.fs().readdir(s.currentAccessor(), viewPath, &entries);
    if (rc != 0) return rc;
    // Offset 0 throughout: the whole listing in one call, which libfuse pages out to the kernel.
    // The listing carries no inode numbers, and glibc drops entries whose d_ino is 0: use the
    // number libfuse itself gives unknown inodes (stat answers the real one).
    constexpr ino_t kUnknownIno = 0xffffffff;
    struct stat st {};
    st.st_ino = kUnknownIno;
    st.st_mode = S_IFDIR;
    if (filler(buffer, ".", &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) return -ENOMEM;
    if (filler(buffer, "..", &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) return -ENOMEM;
    for (const auto& [name, mode] : entries) {
      st = {};
      st.st_ino = kUnknownIno;
      st.st_mode = mode & S_IFMT;
      if (filler(buffer, name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) return -ENOMEM;
    }
    return 0;
  });
}

const struct fuse_operations kOperations = [] {
  struct fuse_operations ops {};
  ops.init = opInit;
  ops.getattr = opGetattr;
  ops.readlink = opReadlink;
  ops.mknod = opMknod;
  ops.mkdir = opMkdir;
  ops.unlink = opUnlink;
  ops.rmdir = opRmdir;
  ops.symlink = opSymlink;
  ops.rename = opRename;
  ops.link = opLink;
  ops.chmod = opChmod;
  ops.chown = opChown;
  ops.truncate = opTruncate;
  ops.utimens = opUtimens;
  ops.create = opCreate;
  ops.open = opOpen;
  ops.read = opRead;
  ops.write = opWrite;
  ops.statfs = opStatfs;
  ops.flush = opFlush;
  ops.release = opRelease;
  ops.fsync = opFsync;
  ops.setxattr = opSetxattr;
  ops.getxattr = opGetxattr;
  ops.listxattr = opListxattr;
  ops.removexattr = opRemovexattr;
  ops.opendir = opOpendir;
  ops.readdir = opReaddir;
  ops.releasedir = opReleasedir;
  return ops;
}();

// Runs argv without a shell; the exit status, or -1 when it could not run.
int runProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// mountinfo writes space, tab, newline and backslash in paths as a backslash and three octal digits.
std::string unescapeMountField(const std::string& field) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

// The device ("0:NN") of the FUSE mount at `mountPoint`, read from mountinfo so that nothing
// touches the mount itself.
std::string deviceOf(const std::string& mountPoint) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line, found;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    if (unescapeMountField(point) != mountPoint) continue;
    const auto dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 4, "fuse") != 0) continue;
    found = device;  // the last one is on top
  }
  return found;
}

// Buffered reads reach the view in read-ahead units (128 KiB by default, and the INIT reply may
// only lower it); a read-ahead as large as a write request makes them 1 MiB. Writable by root
// only; elsewhere the default stays.
void raiseReadAhead(const std::string& device, unsigned bytes) {
  if (device.empty() || ::geteuid() != 0) return;
  std::ofstream out("/sys/class/bdi/" + device + "/read_ahead_kb");
  if (out) out << (bytes / 1024) << std::flush;
}

// Sent to the loop thread on the way out: libfuse's loop waits on a semaphore that only a
// signal interrupts, and then cancels the workers still blocked reading the device.
int wakeSignal() { return SIGRTMIN + 4; }

void onWakeSignal(int) {}

void installWakeHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = onWakeSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the wait must return
    sigaction(wakeSignal(), &action, nullptr);
  });
}

}  // namespace

QuelvixFuse::QuelvixFuse(QuelvixFS& fs) : QuelvixFuse(fs, Options{}) {}

QuelvixFuse::QuelvixFuse(QuelvixFS& fs, Options options)
    : fs_(fs), options_(options), resolver_(options.accessorCacheLifetime) {}

QuelvixFuse::~QuelvixFuse() { unmount(); }

void QuelvixFuse::afterInit() {
  if (readAheadPending_.load(std::memory_order_relaxed) && readAheadPending_.exchange(false)) {
    raiseReadAhead(device_, options_.maxWrite);
  }
}

Accessor QuelvixFuse::currentAccessor() { return resolver_.resolve(fuse_get_context()->pid); }

bool QuelvixFuse::fuseConfAllowsOther(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string word;
    if (words >> word && word == "user_allow_other") return true;
  }
  return false;
}

std::string QuelvixFuse::mountOptions(bool allowRoot) {
  // Never allow_other: the view shows plain content to this user's programs only.
  std::string options = "fsname=quelvix,subtype=quelvix,default_permissions";
  if (allowRoot) options += ",allow_root";
  return options;
}

int QuelvixFuse::mount(const std::string& mountPoint) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (fuse_ != nullptr) return EBUSY;
  if (mountPoint.empty() || mountPoint[0] != '/') return EINVAL;
  struct stat st {};
  if (::stat(mountPoint.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;

  // A reader that went away must not kill the process through a reply on a pipe or socket.
  ::signal(SIGPIPE, SIG_IGN);

  // allow_root matters only for a mount made by another user than root, and fusermount3
  // refuses it unless the administrator allowed it.
  const bool allowRoot = ::geteuid() != 0 && fuseConfAllowsOther();
  std::vector<std::string> args = {"quelvix", "-o", mountOptions(allowRoot)};
  if (options_.fuseDebug) args.push_back("-d");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  struct fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  struct fuse* f = fuse_new(&fargs, &kOperations, sizeof kOperations, this);
  fuse_opt_free_args(&fargs);
  if (f == nullptr) return EINVAL;
  if (fuse_mount(f, mountPoint.c_str()) != 0) {
    fuse_destroy(f);
    return EIO;
  }
  fuse_ = f;
  mountPoint_ = mountPoint;
  device_ = deviceOf(mountPoint);
  const auto colon = device_.find(':');
  connection_ = colon == std::string::npos ? std::string() : device_.substr(colon + 1);  // fusectl's name
  readAheadPending_ = true;
  serving_ = true;
  {
    std::lock_guard<std::mutex> loopLock(loopMutex_);
    loopDone_ = false;
  }
  installWakeHandler();
  // Signals are the host's business; the loop thread and its workers take none.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    serving_ = false;
    {
      std::lock_guard<std::mutex> loopLock(loopMutex_);
      loopDone_ = true;
    }
    fuse_unmount(f);
    fuse_destroy(f);
    fuse_ = nullptr;
    return EAGAIN;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  Log::write(Log::Level::Info, "The decrypted view is mounted on %s", mountPoint.c_str());
  return 0;
}

void QuelvixFuse::loop() {
  pthread_setname_np(pthread_self(), "qx-fuse");
  // Only the wake-up reaches this thread; workers that libfuse starts block every signal.
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, wakeSignal());
  pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
  struct fuse_loop_config* config = fuse_loop_cfg_create();
  if (config != nullptr) {
    fuse_loop_cfg_set_max_threads(config, static_cast<unsigned>(options_.maxThreads));
    fuse_loop_cfg_set_clone_fd(config, 0);
  }
  const int rc = fuse_loop_mt(fuse_, config);
  if (config != nullptr) fuse_loop_cfg_destroy(config);
  if (rc != 0) Log::write(Log::Level::Warning, "The view's request loop ended with %d", rc);
  serving_ = false;
  {
    std::lock_guard<std::mutex> lock(loopMutex_);
    loopDone_ = true;
    loopEnded_.notify_all();
  }
  if (loopEndedHandler_) loopEndedHandler_();
}

bool QuelvixFuse::wakeLoopUntilDone(std::chrono::steady_clock::duration deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::unique_lock<std::mutex> lock(loopMutex_);
  while (!loopDone_) {
    // A signal sent before the loop reached its wait is lost: repeat until it returns.
    pthread_kill(thread_.native_handle(), wakeSignal());
    if (std::chrono::steady_clock::now() >= end) return false;
    loopEnded_.wait_for(lock, std::chrono::milliseconds(50), [this] { return loopDone_; });
  }
  return true;
}

bool QuelvixFuse::isMounted() const { return serving_.load(); }

int QuelvixFuse::detachPolitely() {
  if (::geteuid() == 0) return ::umount2(mountPoint_.c_str(), UMOUNT_NOFOLLOW) == 0 ? 0 : errno;
  return runProgram({"fusermount3", "-u", "-q", "--", mountPoint_}) == 0 ? 0 : EBUSY;
}

void QuelvixFuse::detachLazily(bool abortConnection) {
  if (::geteuid() == 0) {
    (void)::umount2(mountPoint_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
  } else {
    (void)runProgram({"fusermount3", "-u", "-z", "-q", "--", mountPoint_});
  }
  // A lazy unmount leaves the connection up while files are open; aborting it (where fusectl
  // is mounted) fails their requests at once instead of when the device closes after the loop.
  if (abortConnection && !connection_.empty()) {
    std::ofstream abort("/sys/fs/fuse/connections/" + connection_ + "/abort");
    if (abort) abort << "1" << std::flush;
  }
}

int QuelvixFuse::detach() {
  const int rc = detachPolitely();
  if (rc == 0 || rc == EINVAL || rc == ENOENT) return 0;  // EINVAL: unmounted from outside meanwhile
  Log::write(Log::Level::Warning, "The view is busy; unmounting it lazily (%s)", std::strerror(rc));
  detachLazily(true);
  return rc;
}

int QuelvixFuse::unmountPolitely() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (fuse_ == nullptr || !serving_) return 0;
  const int rc = detachPolitely();
  return rc == EINVAL || rc == ENOENT ? 0 : rc;
}

void QuelvixFuse::unmountLazily(bool abortConnection) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (fuse_ == nullptr) return;
  if (!abortConnection) {
    // Files still open keep being served until they are closed; then the loop ends by itself.
    detachLazily(false);
    return;
  }
  fuse_session_exit(fuse_get_session(fuse_));
  detachLazily(true);
  // Without fusectl there is no abort file: ending the loop lets unmount() close the device,
  // which fails the remaining requests.
  if (thread_.joinable()) (void)wakeLoopUntilDone(std::chrono::seconds(5));
}

void QuelvixFuse::trackHandle(QuelvixFS::FileHandle* handle) {
  std::lock_guard<std::mutex> lock(handlesMutex_);
  handles_.insert(handle);
}

void QuelvixFuse::untrackHandle(QuelvixFS::FileHandle* handle) {
  std::lock_guard<std::mutex> lock(handlesMutex_);
  handles_.erase(handle);
}

bool QuelvixFuse::waitUntilLoopEnded(std::chrono::steady_clock::duration deadline) {
  std::unique_lock<std::mutex> lock(loopMutex_);
  return loopEnded_.wait_for(lock, deadline, [this] { return loopDone_; });
}

int QuelvixFuse::unmount() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (fuse_ == nullptr) return 0;
  fuse_session_exit(fuse_get_session(fuse_));
  int rc = 0;
  if (serving_) rc = detach();
  if (thread_.joinable()) {
    if (!wakeLoopUntilDone(std::chrono::seconds(30))) {
      Log::write(Log::Level::Warning, "The view's request loop is still busy; waiting for it");
    }
    thread_.join();
  }
  // A connection cut off while files were open never sends their releases: release them here,
  // so their descriptors close and their copies are written back like any other.
  std::vector<QuelvixFS::FileHandle*> orphans;
  {
    std::lock_guard<std::mutex> handlesLock(handlesMutex_);
    orphans.assign(handles_.begin(), handles_.end());
    handles_.clear();
  }
  for (auto* orphan : orphans) (void)fs_.release(std::unique_ptr<QuelvixFS::FileHandle>(orphan));
  // Closes the device; unmounts only what is still mounted.
  fuse_unmount(fuse_);
  fuse_destroy(fuse_);
  fuse_ = nullptr;
  connection_.clear();
  Log::write(Log::Level::Info, "The decrypted view on %s is unmounted", mountPoint_.c_str());
  return rc;
}

std::optional<dev_t> QuelvixFuse::fuseDeviceAt(const std::string& mountPoint) {
  unsigned major = 0, minor = 0;
  const std::string device = deviceOf(mountPoint);
  if (device.empty() || std::sscanf(device.c_str(), "%u:%u", &major, &minor) != 2) return std::nullopt;
  return makedev(major, minor);
}

bool QuelvixFuse::abortConnectionAt(const std::string& mountPoint) {
  const auto device = fuseDeviceAt(mountPoint);
  if (!device) return false;
  const std::string abortFile = "/sys/fs/fuse/connections/" + std::to_string(minor(*device)) + "/abort";
  if (::access(abortFile.c_str(), F_OK) != 0 && ::geteuid() == 0) {
    (void)::mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr);
  }
  std::ofstream abort(abortFile);
  if (!abort) return false;
  abort << "1" << std::flush;
  return static_cast<bool>(abort);
}

dev_t QuelvixFuse::mountDevice() const {
  unsigned major = 0, minor = 0;
  if (fuse_ == nullptr || std::sscanf(device_.c_str(), "%u:%u", &major, &minor) != 2) return 0;
  return makedev(major, minor);
}

}  // namespace qx
