/*
 * Builds a throwaway machine in a scratch folder: home, storage, mount point, cache, a
 * QuelvixServer with one user, and a signed-in account. It then starts the view host and waits
 * until it reports MOUNTED and the mount shows in mountinfo. run and dropbox spawn programs with
 * the machine's environment and collect stdout and stderr under a deadline. stop ends the host and
 * lazily unmounts anything left. The destructor stops, drops the server, and deletes the folder
 * only when nothing is mounted there.
 */
#include "tests/view/view_mount.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef TMPFS_MAGIC
#define TMPFS_MAGIC 0x01021994
#endif

namespace qx::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kMountDeadline = std::chrono::seconds(60);
constexpr auto kStopDeadline = std::chrono::seconds(60);

// Storage must behave like a user's disk: TMPDIR (or /tmp) unless it is tmpfs, else the build tree.
std::string scratchBase() {
  // Example: with TMPDIR unset and /tmp on tmpfs, the scratch folder goes under
  // QX_VIEW_SCRATCH_DIR. A failing statfs also falls through to it.
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  struct statfs fs {};
  if (::statfs(base.c_str(), &fs) == 0 && static_cast<unsigned long>(fs.f_type) != TMPFS_MAGIC) return base;
  return QX_VIEW_SCRATCH_DIR;
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input (write end), or -1
  int out = -1;  // its standard output (read end), or -1
  int err = -1;  // its standard error (read end), or -1
};

// Resets to -1, so calling it again on the same descriptor does nothing.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// argv with the given environment; stderr to `errFile` when set, else a pipe. `deathSignal`
// reaches the child when this test process ends, even by a crash.
std::optional<Child> spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           const std::string& errFile, int deathSignal, std::string* error) {
  // All start at -1, so cleanup closes exactly what was opened, on any path.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  int errFd = -1;
  auto cleanup = [&] {
    for (int* p : {in, out, err}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
    closeFd(errFd);
  };
  // With errFile set, no stderr pipe is made and err stays at -1, so child.err is -1.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
      (errFile.empty() ? pipe2(err, O_CLOEXEC) != 0
                       : (errFd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) < 0)) {
    if (error) *error = std::string("pipes: ") + std::strerror(errno);
    cleanup();
    return std::nullopt;
  }
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int childErr = errFile.empty() ? err[1] : errFd;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec. A session of its own: no terminal to
    // prompt on, and a signal to the test's process group does not reach it.
    if (::prctl(PR_SET_PDEATHSIG, deathSignal) != 0 || getppid() != parent) _exit(127);
    ::setsid();
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(childErr, 2) < 0) _exit(127);
    // execvpe searches PATH for names without a slash, such as fusermount3.
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) {
    if (error) *error = std::string("fork: ") + std::strerror(errno);
    cleanup();
    return std::nullopt;
  }
  Child child;
  child.pid = pid;
  child.in = in[1];
  child.out = out[0];
  child.err = err[0];
  // Marks the parent's ends as handed to `child`, so cleanup closes only the child's ends and
  // errFd; the child holds its own copies.
  in[1] = out[0] = err[0] = -1;
  cleanup();
  return child;
}

// Waits for `pid` to end until `deadline`; its wait status, or nullopt (still running).
std::optional<int> waitUntil(pid_t pid, Clock::time_point deadline) {
  // Returns the wait status when the child ended, -1 when waitpid fails for a reason other than
  // EINTR, and nullopt at the deadline.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (pidfd >= 0) ::close(pidfd);
      return status;
    }
    if (r < 0 && errno != EINTR) {
      if (pidfd >= 0) ::close(pidfd);
      return -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      if (pidfd >= 0) ::close(pidfd);
      return std::nullopt;
    }
    // The pidfd turns readable when the child ends; without one, look again shortly.
    struct pollfd p = {pidfd, POLLIN, 0};
    ::poll(pidfd >= 0 ? &p : nullptr, pidfd >= 0 ? 1 : 0, static_cast<int>(std::min<long long>(left, pidfd >= 0 ? left : 20)));
  }
}

// mountinfo writes characters such as a space as a backslash and three octal digits. Example:
// "a\040b" becomes "a b". A backslash not followed by three octal digits is kept as is.
std::string unescapeMountField(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// An empty result means mounts can be tried. As root, fusermount3 is not needed because umount2
// can be used.
std::string ViewMount::whyMountsAreUnavailable() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is missing or not usable here";
  if (::geteuid() != 0 && ::access("/usr/bin/fusermount3", X_OK) != 0 && ::access("/bin/fusermount3", X_OK) != 0) {
    return "fusermount3 is not installed";
  }
  return {};
}

// The fifth field of each mountinfo line is the mount point. It must equal `path` exactly, so a
// trailing slash or a relative path never matches.
bool ViewMount::isMountPoint(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point && unescapeMountField(point) == path) return true;
  }
  return false;
}

std::vector<std::string> ViewMount::environment() const {
  std::vector<std::string> env = {
      "HOME=" + home_,
      "QUELVIX_DEPLOYMENT=" + deployment_,
      "QUELVIX_SECRET_STORE=file",
      "QX_LOG_STDERR=1",
  };
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"));
  // Process-wide singletons of the programs are never destroyed on purpose.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "detect_leaks=0"));
  for (const char* name : {"TMPDIR", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// stdout and stderr are read together until both reach end-of-file or the deadline passes. status
// is set only when the child exited normally before the deadline; on timeout the child is killed
// and a note is appended to err.
ViewMount::Run ViewMount::run(const std::vector<std::string>& argv, const std::string& input,
                              std::chrono::seconds deadline) const {
  Run result;
  auto child = spawn(argv, environment(), {}, SIGKILL, &result.err);
  if (!child) return result;
  // The input is written in one call and stdin is closed at once, so the child sees end-of-file
  // after it.
  if (!input.empty()) (void)!::write(child->in, input.data(), input.size());
  closeFd(child->in);
  const auto end = Clock::now() + deadline;
  bool timedOut = false;
  while (child->out >= 0 || child->err >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    // poll ignores entries whose fd is -1, so a stream already closed simply drops out.
    struct pollfd fds[2] = {{child->out, POLLIN, 0}, {child->err, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        closeFd(i == 0 ? child->out : child->err);
      }
    }
  }
  closeFd(child->out);
  closeFd(child->err);
  if (timedOut) ::kill(child->pid, SIGKILL);
  // After a timeout, the wait gets kStopDeadline from now; otherwise it gets kStopDeadline past
  // the original deadline.
  const auto status = waitUntil(child->pid, timedOut ? Clock::now() + kStopDeadline : end + kStopDeadline);
  if (!status) {
    ::kill(child->pid, SIGKILL);
    ::waitpid(child->pid, nullptr, 0);
  } else if (!timedOut && WIFEXITED(*status)) {
    result.status = WEXITSTATUS(*status);
  }
  if (timedOut) result.err += "\n(killed after the deadline)";
  return result;
}

ViewMount::Run ViewMount::dropbox(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {QX_DROPBOX_STANDIN_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

std::unique_ptr<ViewMount> ViewMount::start(const std::string& email, const std::string& password,
                                            std::string* error, int debugLevel) {
  std::unique_ptr<ViewMount> m(new ViewMount);
  std::string pattern = scratchBase() + "/qx-view-XXXXXX";
  // mkdtemp replaces the XXXXXX in `pattern` with the name it created.
  if (::mkdtemp(pattern.data()) == nullptr) {
    *error = std::string("mkdtemp: ") + std::strerror(errno);
    return nullptr;
  }
  m->folder_ = pattern;
  m->home_ = m->folder_ + "/home";
  m->mountPoint_ = m->folder_ + "/Dropbox/Quelvix";
  m->storage_ = m->folder_ + "/storage/Quelvix";
  m->cache_ = m->folder_ + "/cache/com.quelvix.Quelvix";
  m->deployment_ = m->folder_ + "/deployment.json";
  m->hostLogPath_ = m->folder_ + "/host.log";
  std::error_code ec;
  // Only home, the mount point and storage are created here.
  for (const auto& dir : {m->home_, m->mountPoint_, m->storage_}) {
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      *error = "cannot create " + dir + ": " + ec.message();
      return nullptr;
    }
  }

  m->server_ = std::make_unique<QuelvixServer>(m->folder_ + "/server");
  if (!m->server_->start()) {
    *error = "server: " + m->server_->error();
    return nullptr;
  }
  if (!m->server_->admin({"user-add", email}, password + "\n") || !m->server_->writeDeployment(m->deployment_)) {
    *error = "could not add the user or write the deployment";
    return nullptr;
  }
  // The password goes to signin on stdin, followed by a newline.
  const Run signin = m->run({QX_QUELVIX_BIN, "signin", "--email", email, "--password-stdin"}, password + "\n");
  if (signin.status != 0) {
    *error = "quelvix signin exited with " + std::to_string(signin.status) + ": " + signin.err;
    return nullptr;
  }

  std::vector<std::string> argv = {QX_VIEW_HOST_BIN, "--storage", m->storage_, "--mount", m->mountPoint_,
                                   "--cache",        m->cache_,   "--debug",   std::to_string(debugLevel)};
  // SIGTERM when this process dies: the host still unmounts.
  auto host = spawn(argv, m->environment(), m->hostLogPath_, SIGTERM, error);
  if (!host) return nullptr;
  m->hostPid_ = host->pid;
  // The host's stdin stays open until stop closes it.
  m->hostStdin_ = host->in;

  std::string line;
  const auto end = Clock::now() + kMountDeadline;
  bool mounted = false;
  while (!mounted) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    struct pollfd p = {host->out, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buffer[256];
    const ssize_t n = ::read(host->out, buffer, sizeof buffer);
    if (n <= 0) break;  // the host ended before mounting
    line.append(buffer, static_cast<std::size_t>(n));
    mounted = line.find("MOUNTED\n") != std::string::npos;
  }
  closeFd(host->out);
  // Both the line and a real mount are required, as in ViewHost::start.
  if (!mounted || !isMountPoint(m->mountPoint_)) {
    *error = "the view host did not mount the view (stdout: '" + line + "'); its log:\n" + m->hostLog();
    // Stopping first means the destructor of `m` finds nothing mounted and can delete the folder.
    m->stop();
    return nullptr;
  }
  return m;
}

std::string ViewMount::hostLog() const { return hostLogPath_.empty() ? std::string() : readFileText(hostLogPath_); }

bool ViewMount::stop() {
  // A repeated stop only reports whether the view is gone.
  if (stopped_) return !isMountPoint(mountPoint_);
  stopped_ = true;
  bool clean = true;
  if (hostPid_ > 0) {
    ::kill(hostPid_, SIGTERM);
    auto status = waitUntil(hostPid_, Clock::now() + kStopDeadline);
    if (!status) {
      ::kill(hostPid_, SIGKILL);
      status = waitUntil(hostPid_, Clock::now() + kStopDeadline);
      clean = false;
    }
    // Only exit code 0 after SIGTERM counts as a clean stop.
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) clean = false;
    hostPid_ = -1;
  }
  closeFd(hostStdin_);
  if (!mountPoint_.empty() && isMountPoint(mountPoint_)) {
    clean = false;
    // A mount left behind makes the stop unclean. It is lazily unmounted, with umount2 as a second
    // try for root.
    Run r = run({"fusermount3", "-u", "-z", mountPoint_}, {}, std::chrono::seconds(30));
    if (r.status != 0 && ::geteuid() == 0) ::umount2(mountPoint_.c_str(), MNT_DETACH);
  }
  return clean && !isMountPoint(mountPoint_);
}

ViewMount::~ViewMount() {
  stop();
  // The server goes before the folder it keeps its data in is deleted.
  server_.reset();
  // Never delete through a mount that is still there.
  if (!folder_.empty() && !isMountPoint(mountPoint_)) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

}  // namespace qx::test
