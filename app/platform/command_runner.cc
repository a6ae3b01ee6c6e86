#include "app/platform/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/util/log.h"

extern char** environ;

namespace qx {
namespace {

using Clock = std::chrono::steady_clock;

// Time a child gets between SIGTERM and SIGKILL once its deadline has passed.
constexpr std::chrono::milliseconds kTerminateGrace{2000};

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::string variableName(const std::string& entry) {
  auto eq = entry.find('=');
  return eq == std::string::npos ? entry : entry.substr(0, eq);
}

// Our environment with `extra` added; an entry of `extra` replaces ours of the same name.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = variableName(entry);
    bool replaced = false;
    for (const auto& x : extra) {
      if (variableName(x) == name) {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const auto& x : extra) {
    if (x.find('=') != std::string::npos) env.push_back(x);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawns argv with stdin and output on /dev/null, no other descriptor inherited, default signal
// handling and a process group of its own (so that a deadline reaches the whole command).
// Returns the pid, or -1 with `error` set.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
            int& error) {
  if (argv.empty() || argv[0].empty()) {
    error = EINVAL;
    return -1;
  }
  auto program = CommandRunner::findOnPath(argv[0]);
  if (!program) {
    error = ENOENT;
    return -1;
  }
  std::vector<std::string> args = argv;
  std::vector<std::string> env = childEnvironment(extraEnv);
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = rc;
    return -1;
  }
  return pid;
}

// Waits until `pid` has ended or `until` has passed; true when it ended. With `reapIt` the child
// is collected and `exitStatus` set (-1 after a signal); without, it stays a zombie, so its pid
// (and process group id) cannot be reused yet.
bool waitUntil(pid_t pid, Clock::time_point until, bool reapIt, int& exitStatus) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  for (;;) {
    siginfo_t info{};
    int flags = WEXITED | WNOHANG | (reapIt ? 0 : WNOWAIT);
    int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, flags);
    if (r == 0 && info.si_pid == pid) {
      exitStatus = info.si_code == CLD_EXITED ? info.si_status : -1;
      ended = true;
      break;
    }
    if (r < 0 && errno != EINTR) {
      exitStatus = -1;  // collected elsewhere: its status is lost
      ended = true;
      break;
    }
    auto now = Clock::now();
    if (now >= until) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 60000)));
    } else {
      // Kernels without pidfd: look again shortly.
      ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left + 1, 20)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return ended;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

CommandRunner::Result CommandRunner::run(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds deadline,
                                         const std::vector<std::string>& extraEnv) {
  Result result;
  pid_t pid = spawn(argv, extraEnv, result.error);
  if (pid < 0) {
    Log::write(Log::Level::Warning, "Could not run %s: %s", argv.empty() ? "" : argv[0].c_str(),
               std::strerror(result.error));
    return result;
  }
  result.started = true;
  int status = -1;
  if (!waitUntil(pid, Clock::now() + deadline, true, status)) {
    result.timedOut = true;
    Log::write(Log::Level::Warning, "%s did not finish in time; terminating it", argv[0].c_str());
    ::kill(-pid, SIGTERM);
    waitUntil(pid, Clock::now() + kTerminateGrace, false, status);
    // The leader is still ours (alive or a zombie), so the group id names our command only.
    ::kill(-pid, SIGKILL);
    reap(pid);
    return result;
  }
  result.exitStatus = status;
  return result;
}

bool CommandRunner::start(const std::vector<std::string>& argv) {
  int error = 0;
  pid_t pid = spawn(argv, {}, error);
  if (pid < 0) {
    Log::write(Log::Level::Warning, "Could not start %s: %s",
               argv.empty() ? "" : argv[0].c_str(), std::strerror(error));
    return false;
  }
  std::thread([pid] { reap(pid); }).detach();
  return true;
}

std::optional<std::string> CommandRunner::findOnPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(begin, end - begin);
    // An empty entry would mean the current folder: never search it.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
      if (isExecutableFile(candidate)) return candidate;
    }
    begin = end + 1;
  }
  return std::nullopt;
}

}  // namespace qx
