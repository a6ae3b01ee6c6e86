/*
 * Runs another view host on an existing ViewMount's storage and mount point, with a cache folder
 * chosen by the caller. start refuses while the mount point is still mounted. It spawns the host
 * with the machine's environment and stderr appended to a log file of its own. It waits for a
 * MOUNTED line and for the mount point to appear in mountinfo. end sends SIGTERM or SIGKILL, waits
 * with a deadline, escalates to SIGKILL and aborts the FUSE connection if needed, then lazily
 * detaches whatever stays mounted. The second and later calls to end do nothing.
 */
#include "tests/view/view_host.h"

#include "app/fs/quelvix_fuse.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace qx::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kMountDeadline = std::chrono::seconds(60);
constexpr auto kStopDeadline = std::chrono::seconds(60);

// The environment ViewMount gives its programs: the machine's HOME, deployment and file store.
std::vector<std::string> environmentOf(const ViewMount& machine) {
  // The same variables ViewMount::environment builds; the deployment path matches the one
  // ViewMount::start writes.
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

// The exit status of `pid` once it ended before `deadline`, else nullopt.
std::optional<int> waitUntil(pid_t pid, Clock::time_point deadline) {
  // A pidfd turns readable when the child ends. If the syscall fails it is -1, and the loop then
  // sleeps up to 20 ms between checks.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::optional<int> result;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      result = status;
      break;
    }
    if (r < 0 && errno != EINTR) {
      // A failing waitpid other than EINTR, such as on a child already reaped, is reported as
      // status -1.
      result = -1;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    struct pollfd p = {pidfd, POLLIN, 0};
    ::poll(pidfd >= 0 ? &p : nullptr, pidfd >= 0 ? 1 : 0,
           static_cast<int>(std::min<long long>(left, pidfd >= 0 ? left : 20)));
  }
  if (pidfd >= 0) ::close(pidfd);
  return result;
}

// Each start takes the next number, so successive hosts log to host-1.log, host-2.log and so on.
std::atomic<int> hostCounter{0};

}  // namespace

std::unique_ptr<ViewHost> ViewHost::start(const ViewMount& machine, const std::string& cache, std::string* error) {
  std::unique_ptr<ViewHost> host(new ViewHost(machine));
  host->cache_ = cache;
  host->logPath_ = machine.folder() + "/host-" + std::to_string(++hostCounter) + ".log";
  if (ViewMount::isMountPoint(machine.mountPoint())) {
    *error = "the mount point is still mounted: stop the machine's own host first";
    return nullptr;
  }
  const std::vector<std::string> args = {QX_VIEW_HOST_BIN, "--storage", machine.storage(), "--mount",
                                         machine.mountPoint(), "--cache", cache};
  const std::vector<std::string> env = environmentOf(machine);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1};
  const int logFd = ::open(host->logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (logFd < 0 || ::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("pipes: ") + std::strerror(errno);
    // The fds start at -1, so only those that were opened get closed.
    for (int fd : {logFd, in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return nullptr;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // SIGTERM when the test dies: the host still unmounts.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) _exit(127);
    ::setsid();
    if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(logFd, 2) < 0) _exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(logFd);
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    ::close(in[1]);
    ::close(out[0]);
    return nullptr;
  }
  host->pid_ = pid;
  host->stdin_ = in[1];

  // Output can arrive in pieces, so it is collected until "MOUNTED\n" shows up. The loop ends on
  // timeout, on a poll error, or at end-of-file.
  std::string said;
  const auto end = Clock::now() + kMountDeadline;
  bool mounted = false;
  while (!mounted) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    struct pollfd p = {out[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buffer[256];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
    mounted = said.find("MOUNTED\n") != std::string::npos;
  }
  ::close(out[0]);
  // Both the line and a real mount are required; the line alone could come from a host whose mount
  // failed.
  if (!mounted || !ViewMount::isMountPoint(machine.mountPoint())) {
    *error = "the view host did not mount the view (stdout: '" + said + "'); its log:\n" + host->log();
    // stop marks the host ended, so the destructor's own stop does nothing more.
    host->stop();
    return nullptr;
  }
  return host;
}

ViewHost::~ViewHost() { stop(); }

std::string ViewHost::log() const {
  std::ifstream in(logPath_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lazy unmount: as root through umount2 with MNT_DETACH, otherwise through `fusermount3 -u -z` run
// with the machine's environment and a 30 s limit.
void ViewHost::detachLeftover() {
  if (!ViewMount::isMountPoint(machine_.mountPoint())) return;
  if (::geteuid() == 0) {
    ::umount2(machine_.mountPoint().c_str(), MNT_DETACH);
  } else {
    machine_.run({"fusermount3", "-u", "-z", machine_.mountPoint()}, {}, std::chrono::seconds(30));
  }
}

bool ViewHost::end(int signal) {
  // Once ended, the mount point may belong to the next host.
  if (ended_) return true;
  // Set first, so the destructor's call after an explicit stop or kill cannot signal or unmount
  // again.
  ended_ = true;
  bool clean = true;
  if (pid_ > 0) {
    ::kill(pid_, signal);
    // A killed host may have a thread inside its own view that nobody will answer; the process
    // cannot end (nor its view go) until that connection is cut off.
    if (signal == SIGKILL) QuelvixFuse::abortConnectionAt(machine_.mountPoint());
    // If the host has not ended by the deadline, it is killed, its connection is aborted, and the
    // end counts as unclean.
    auto status = waitUntil(pid_, Clock::now() + kStopDeadline);
    if (!status) {
      ::kill(pid_, SIGKILL);
      QuelvixFuse::abortConnectionAt(machine_.mountPoint());
      status = waitUntil(pid_, Clock::now() + kStopDeadline);
      clean = false;
    }
    // For SIGTERM only exit code 0 is clean; after SIGKILL the exit status does not matter.
    if (signal == SIGTERM && (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)) clean = false;
    pid_ = -1;
  }
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
  // A host stopped with SIGTERM must have unmounted itself. A mount still present is unclean even
  // though detachLeftover removes it.
  if (signal == SIGTERM && ViewMount::isMountPoint(machine_.mountPoint())) clean = false;
  detachLeftover();
  return clean && !ViewMount::isMountPoint(machine_.mountPoint());
}

bool ViewHost::stop() { return end(SIGTERM); }

bool ViewHost::kill() { return end(SIGKILL); }

}  // namespace qx::test
