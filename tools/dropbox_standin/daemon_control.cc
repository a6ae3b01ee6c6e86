/*
 * Manages the per-user daemon through files in one state folder. The sync process calls claim to
 * record its executable, its arguments and its pid, and calls release to remove the pid file when
 * it ends. The control commands read that pid file back through runningPid, which accepts it only
 * when the pid names a live, non-zombie process whose name starts with "dropbox". stop sends
 * SIGTERM and waits on a pidfd for the exit. start re-executes the saved arguments as a detached
 * grandchild, then waits through inotify on the state folder until the pid file names a live
 * daemon, and the outcomes of start and stop are appended to control.log.
 */
#include "tools/dropbox_standin/daemon_control.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace qx {

namespace {

// Both waits are 20 seconds; once they pass, stop and start report failure with status 1.
constexpr int kStopTimeoutMs = 20000;
constexpr int kStartTimeoutMs = 20000;

// A missing or unreadable file gives an empty string, and no caller tells that apart from an empty
// file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Temporary sibling, fsync, rename: a reader sees the old or the new file, never a part.
bool writeAtomically(const std::string& path, const std::string& bytes) {
  // The temporary name carries this process's pid, so two processes writing the same file use
  // different temporaries; the rename within the same folder then swaps the name in one step.
  const std::string temp = path + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  // On any failure the temporary is removed and the old file is left as it was.
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool isStandinProcess(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 only tests for existence; EPERM means the process exists but belongs to another user,
  // so it still counts as alive.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::string comm = readFile("/proc/" + std::to_string(pid) + "/comm");
  // A zombie still has its comm; the state line tells.
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  if (status.find("State:\tZ") != std::string::npos) return false;
  // rfind at position 0 is a prefix test, so "dropbox" and "dropbox-standin" pass and "xdropbox"
  // does not; the newline that ends the comm file does not matter to it.
  return comm.rfind("dropbox", 0) == 0;
}

std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  // Local time as year-month-dayThour:minute:second, which is 19 characters and fits the 32-byte
  // buffer.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

}  // namespace

// All state files live in one folder under the given home; claim and appendControlLog create it
// when needed, not this constructor.
DaemonControl::DaemonControl(std::string home) : stateDir_(std::move(home) + "/.dropbox-standin") {}

// An empty HOME counts as unset, and with no password entry either the state folder goes under
// /tmp.
DaemonControl DaemonControl::forCurrentUser() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return DaemonControl(home);
  const struct passwd* entry = ::getpwuid(::getuid());
  return DaemonControl(entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "/tmp");
}

std::optional<pid_t> DaemonControl::runningPid() const {
  const std::string text = readFile(stateDir_ + "/pid");
  char* end = nullptr;
  const long pid = std::strtol(text.c_str(), &end, 10);
  // strtol stops at the newline that claim writes; a file with no digits leaves end at the start
  // and means no daemon. Values above the bound are rejected before the cast to pid_t.
  if (end == text.c_str() || pid <= 0 || pid > 0x3fffffff) return std::nullopt;
  // A stale pid file whose process has ended, or whose pid now belongs to an unrelated program,
  // reads as not running.
  if (!isStandinProcess(static_cast<pid_t>(pid))) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool DaemonControl::claim(const std::vector<std::string>& argv, std::string* error) {
  // EEXIST is accepted so repeated claims reuse the folder; the 0700 mode applies only when the
  // folder is first created.
  if (::mkdir(stateDir_.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + stateDir_ + ": " + std::strerror(errno);
    return false;
  }
  // A pid file that names this very process is not a conflict, so claiming twice from the same
  // process succeeds.
  if (const auto other = runningPid(); other && *other != ::getpid()) {
    *error = "another sync daemon of this user runs (pid " + std::to_string(*other) + ")";
    return false;
  }
  // The executable's own path is saved rather than argv[0], so start can exec it regardless of the
  // working folder or PATH; readlink does not terminate the buffer, so its length n is used and
  // one byte is kept spare.
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    *error = std::string("cannot find the own executable: ") + std::strerror(errno);
    return false;
  }
  // Example: executable /opt/x and argv {"sync","--machine","a=/p"} give
  // "/opt/x\0sync\0--machine\0a=/p\0", each entry closed by a NUL so start can split it again.
  std::string args(exe, static_cast<std::size_t>(n));
  args.push_back('\0');
  for (const auto& arg : argv) {
    args += arg;
    args.push_back('\0');
  }
  // The args file is written before the pid file because start waits for the pid file; by the time
  // that file appears, the arguments for a later restart are already in place.
  if (!writeAtomically(stateDir_ + "/args", args) ||
      !writeAtomically(stateDir_ + "/pid", std::to_string(::getpid()) + "\n")) {
    *error = "cannot write the daemon's files in " + stateDir_;
    return false;
  }
  return true;
}

void DaemonControl::release() {
  const std::string text = readFile(stateDir_ + "/pid");
  // The pid file is removed only while it still holds this process's pid, so a file that another
  // daemon has since written is kept.
  if (std::strtol(text.c_str(), nullptr, 10) == ::getpid()) ::unlink((stateDir_ + "/pid").c_str());
}

void DaemonControl::appendControlLog(const std::string& text) const {
  ::mkdir(stateDir_.c_str(), 0700);
  std::ofstream out(stateDir_ + "/control.log", std::ios::app);
  out << timestamp() << " " << text << "\n";
}

int DaemonControl::running() const { return runningPid() ? 0 : 1; }

int DaemonControl::stop(bool refuse) {
  // A refusal is logged and reported without looking for a daemon at all.
  if (refuse) {
    appendControlLog("stop refused");
    std::fputs("dropbox: stop refused\n", stderr);
    return 1;
  }
  const auto pid = runningPid();
  if (!pid) {
    appendControlLog("stop: not running");
    // Nothing running counts as success, so repeating stop is harmless.
    return 0;
  }
  // A descriptor for the process itself: its end is an event to wait for, and the pid cannot be
  // recycled under us while we hold it.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd < 0 || ::kill(*pid, SIGTERM) != 0) {
    // errno is saved before close and appendControlLog can change it, so the message names the
    // reason pidfd_open or kill failed.
    const int saved = errno;
    if (pidfd >= 0) ::close(pidfd);
    appendControlLog("stop failed pid " + std::to_string(*pid));
    std::fprintf(stderr, "dropbox: cannot stop pid %d: %s\n", *pid, std::strerror(saved));
    return 1;
  }
  // A pidfd becomes readable when its process exits.
  struct pollfd entry = {pidfd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&entry, 1, kStopTimeoutMs);
  } while (rc < 0 && errno == EINTR);
  ::close(pidfd);
  // rc 0 is a timeout and a negative rc is a poll failure; in both cases the daemon may still run,
  // and stop exits with 1.
  if (rc <= 0) {
    appendControlLog("stop timed out pid " + std::to_string(*pid));
    std::fprintf(stderr, "dropbox: pid %d did not stop\n", *pid);
    return 1;
  }
  appendControlLog("stop pid " + std::to_string(*pid));
  return 0;
}

int DaemonControl::start() {
  // A daemon that already runs makes start succeed without doing anything.
  if (const auto pid = runningPid()) {
    appendControlLog("start: already running pid " + std::to_string(*pid));
    return 0;
  }
  const std::string saved = readFile(stateDir_ + "/args");
  std::vector<std::string> args;
  std::size_t from = 0;
  // Splits at each NUL; a trailing piece without its closing NUL is dropped.
  while (from < saved.size()) {
    const std::size_t end = saved.find('\0', from);
    if (end == std::string::npos) break;
    args.push_back(saved.substr(from, end - from));
    from = end + 1;
  }
  // At least two entries are needed: the executable and the command word that the sync command
  // saves in front of its options.
  if (args.size() < 2) {
    appendControlLog("start failed: no saved arguments");
    std::fprintf(stderr, "dropbox: nothing to start (no %s/args)\n", stateDir_.c_str());
    return 1;
  }
  // argp and daemonLog are built before fork, so the child only makes system calls; the pointers
  // stay valid in the child's copy of the memory.
  std::vector<char*> argp;
  for (auto& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);
  const std::string daemonLog = stateDir_ + "/daemon.log";

  const pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "dropbox: fork: %s\n", std::strerror(errno));
    return 1;
  }
  if (child == 0) {
    // Detached: a new session, and the daemon is the grandchild, adopted by init.
    ::setsid();
    // The first child exits at once and is reaped below; the grandchild is then not a child of
    // this process and cannot become its zombie.
    if (::fork() != 0) ::_exit(0);
    // stdin and stdout go to /dev/null and stderr appends to daemon.log; when one of these opens
    // fails, that descriptor is left as inherited.
    const int in = ::open("/dev/null", O_RDWR);
    const int err = ::open(daemonLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in >= 0) {
      ::dup2(in, 0);
      ::dup2(in, 1);
    }
    if (err >= 0) ::dup2(err, 2);
    ::closefrom(3);
    ::execv(argp[0], argp.data());
    ::_exit(127);
  }
  int status = 0;
  // This reaps only the intermediate child; whether the daemon came up is judged by the pid file.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!waitUntilStarted(kStartTimeoutMs)) {
    appendControlLog("start failed");
    std::fprintf(stderr, "dropbox: the daemon did not start (see %s)\n", daemonLog.c_str());
    return 1;
  }
  // value_or(0) logs pid 0 when the daemon has ended between the wait and this check.
  appendControlLog("start pid " + std::to_string(runningPid().value_or(0)));
  return 0;
}

// The daemon writes its pid file once every watch is set; wait for that with inotify.
bool DaemonControl::waitUntilStarted(int timeoutMs) const {
  // The descriptor is non-blocking, so the drain loop below stops when the queue is empty instead
  // of blocking.
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  ::inotify_add_watch(fd, stateDir_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool started = false;
  for (;;) {
    // The pid file is checked before every wait, so one written before the watch was added is
    // still seen; events only serve to wake the loop.
    if (runningPid()) {
      started = true;
      break;
    }
    // The time left is recomputed every round, so wake-ups from other files in the folder, such as
    // control.log, do not extend the total wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd entry = {fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) > 0) {
      char buffer[4096];
      // The events are discarded: only the fact that something in the folder changed matters.
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    }
  }
  ::close(fd);
  return started;
}

}  // namespace qx
