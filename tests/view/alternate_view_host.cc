/*
 * Runs a view host binary as a child process on a ViewMount's storage and mount point, then stops
 * it and makes sure nothing stays mounted. start builds the argument list and a fresh environment,
 * opens a per-host log, and creates stdin and stdout pipes before forking. The child arranges a
 * SIGTERM for when the test dies, redirects its descriptors, optionally switches to another user,
 * and execs the host. The parent then waits for a "MOUNTED" line and checks the mount. stop sends
 * SIGTERM, escalates to SIGKILL plus a FUSE connection abort if the host hangs, and finally
 * unmounts anything left; the destructor calls it.
 */
#include "tests/view/alternate_view_host.h"

#include "app/fs/quelvix_fuse.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace qx::test {
namespace {

using Clock = std::chrono::steady_clock;

// This is how long start waits for the MOUNTED line.
constexpr auto kMountDeadline = std::chrono::seconds(60);
// This deadline applies to each of stop's two waits, so stop can take up to two minutes.
constexpr auto kStopDeadline = std::chrono::seconds(60);

// Resetting fd to -1 makes a second call a no-op.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The wait status of `pid` once it ended before `deadline`, else nullopt.
std::optional<int> waitUntil(pid_t pid, Clock::time_point deadline) {
  // When pidfd_open fails it returns -1, and the loop below falls back to sleeping poll calls.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::optional<int> result;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      result = status;
      break;
    }
    // Any wait error other than EINTR yields -1, which stop does not count as a clean exit.
    if (r < 0 && errno != EINTR) {
      result = -1;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    // The pidfd turns readable when the child ends; without one, look again shortly.
    struct pollfd p = {pidfd, POLLIN, 0};
    ::poll(pidfd >= 0 ? &p : nullptr, pidfd >= 0 ? 1 : 0, static_cast<int>(std::min<long long>(left, pidfd >= 0 ? left : 20)));
  }
  if (pidfd >= 0) ::close(pidfd);
  return result;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// The environment is built from scratch rather than inherited, apart from PATH, ASAN_OPTIONS,
// TMPDIR and UBSAN_OPTIONS. When unset, PATH defaults to "/usr/bin:/bin" and ASAN_OPTIONS to
// "detect_leaks=0".
std::vector<std::string> AlternateViewHost::environmentOf(const ViewMount& machine) {
  std::vector<std::string> env = {
      "HOME=" + machine.home(),
      "QUELVIX_DEPLOYMENT=" + machine.folder() + "/deployment.json",
      "QUELVIX_SECRET_STORE=file",
      "QX_LOG_STDERR=1",
  };
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"));
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "detect_leaks=0"));
  for (const char* name : {"TMPDIR", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

std::unique_ptr<AlternateViewHost> AlternateViewHost::start(const ViewMount& machine, const Options& options,
                                                            std::string* error) {
  std::unique_ptr<AlternateViewHost> h(new AlternateViewHost(machine));
  // The counter lasts for the whole process, so the second host started writes
  // alternate-host-2.log.
  static int counter = 0;
  h->logPath_ = machine.folder() + "/alternate-host-" + std::to_string(++counter) + ".log";

  std::vector<std::string> args = {QX_VIEW_HOST_BIN, "--storage", machine.storage(), "--mount",
                                   machine.mountPoint(), "--cache", options.cache};
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  const std::vector<std::string> env = environmentOf(machine);
  std::vector<char*> argv, envp;
  // argv and envp point into args and env, which stay alive past fork and execve.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // Starting from -1 lets the error path close only the descriptors that were opened.
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  const int logFd = ::open(h->logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // O_CLOEXEC keeps these out of the exec'd host except through the dup2 copies, because dup2 does
  // not carry the flag over.
  if (logFd < 0 || ::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("log or pipes: ") + std::strerror(errno);
    for (int fd : {logFd, in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return nullptr;
  }
  // The parent pid is captured before fork so the child can tell whether its parent died before
  // the death signal was armed.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Async-signal-safe calls only. SIGTERM when the test dies, so the host still unmounts.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) _exit(127);
    ::setsid();
    // The host's stdin and stdout are pipes, and its stderr goes to the log.
    if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(logFd, 2) < 0) _exit(127);
    if (options.otherUser) {
      // Groups and gid are changed before uid, because after setresuid the process may no longer
      // change them. Exit code 126 marks a credential failure, and 127 any other child-side
      // failure.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(options.gid, options.gid, options.gid) != 0 ||
          ::setresuid(options.uid, options.uid, options.uid) != 0) {
        _exit(126);
      }
      // The death signal is cleared by a change of credentials.
      if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) _exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    // This line is reached only when execve fails.
    _exit(127);
  }
  ::close(logFd);
  ::close(in[0]);
  ::close(out[1]);
  // The parent's copies of the child's ends are closed before the fork result is checked. That way
  // the read below sees end-of-file once the child exits.
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    ::close(in[1]);
    ::close(out[0]);
    return nullptr;
  }
  // These are recorded before the mount wait so that stop can clean up a host that never mounted.
  h->pid_ = pid;
  h->stdin_ = in[1];

  std::string line;
  const auto end = Clock::now() + kMountDeadline;
  bool mounted = false;
  // Output accumulates across reads because "MOUNTED\n" may arrive split between them.
  while (!mounted) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    struct pollfd p = {out[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    // EINTR retries the poll; a timeout or a poll error ends the wait.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buffer[256];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;  // ended before mounting
    line.append(buffer, static_cast<std::size_t>(n));
    mounted = line.find("MOUNTED\n") != std::string::npos;
  }
  ::close(out[0]);
  // Both the MOUNTED line and a real mount at the mount point are required.
  if (!mounted || !ViewMount::isMountPoint(machine.mountPoint())) {
    *error = "the host did not mount the view (stdout: '" + line + "'); its log:\n" + h->log();
    // stop terminates the child and unmounts anything it left.
    h->stop();
    return nullptr;
  }
  return h;
}

std::string AlternateViewHost::log() const { return readText(logPath_); }

bool AlternateViewHost::stop() {
  const std::string mountPoint = machine_.mountPoint();
  // A repeated stop only reports whether the mount point is now clear.
  if (stopped_) return !ViewMount::isMountPoint(mountPoint);
  stopped_ = true;
  bool clean = true;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto status = waitUntil(pid_, Clock::now() + kStopDeadline);
    if (!status) {
      ::kill(pid_, SIGKILL);
      // After SIGKILL, the FUSE connection at the mount point is aborted before the second wait.
      QuelvixFuse::abortConnectionAt(mountPoint);
      status = waitUntil(pid_, Clock::now() + kStopDeadline);
      clean = false;
    }
    // The stop counts as clean only when the host exited on its own with status 0.
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) clean = false;
    pid_ = -1;
  }
  closeFd(stdin_);
  // Anything still mounted here makes the result false, even if the unmount then succeeds.
  if (ViewMount::isMountPoint(mountPoint)) {
    clean = false;
    const ViewMount::Run r = machine_.run({"fusermount3", "-u", "-z", mountPoint}, {}, std::chrono::seconds(30));
    // A lazy detach is tried only as root, and only after fusermount3 failed.
    if (r.status != 0 && ::geteuid() == 0) ::umount2(mountPoint.c_str(), MNT_DETACH);
  }
  return clean && !ViewMount::isMountPoint(mountPoint);
}

AlternateViewHost::~AlternateViewHost() { stop(); }

}  // namespace qx::test
