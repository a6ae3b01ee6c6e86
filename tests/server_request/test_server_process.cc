/*
 * Starts and stops helper processes for the request tests, using posix_spawn without a shell.
 * TestServerProcess::start connects the child's stdout to a close-on-exec pipe, reads until the
 * first newline within 30 seconds, and takes the port from a line that begins "PORT ". The
 * destructor kills the child with SIGKILL, reaps it and closes the pipe. TempDir creates and
 * removes a mkdtemp folder. unusedLoopbackPort gets a free port from the kernel. runProgram runs a
 * command to completion with its output discarded.
 */
#include "tests/server_request/test_server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace qx::test {
namespace {

// argv[0] must be a path, because posix_spawn does not search PATH. Returns -1 if the spawn fails.
pid_t spawn(const std::vector<std::string>& argv, int stdoutFd, int stderrFd = -1) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A negative descriptor leaves the child's stream inherited from this process.
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

// pid_ stays set even when start fails after spawning, so a child that printed no valid port line
// is still killed here.
TestServerProcess::~TestServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stdoutFd_ >= 0) close(stdoutFd_);
}

bool TestServerProcess::start(const std::vector<std::string>& argv) {
  int fds[2];
  // O_CLOEXEC keeps the read end out of the child. The dup2 onto stdout gives the child a copy
  // without that flag, so its stdout still works.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  pid_ = spawn(argv, fds[1]);
  // Closing the parent's write end means read returns 0 once the child exits, which is how an
  // early exit is detected.
  close(fds[1]);
  stdoutFd_ = fds[0];
  if (pid_ < 0) {
    error_ = "cannot start " + argv[0];
    return false;
  }
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error_ = "no port line from " + argv[0];
      return false;
    }
    pollfd p{stdoutFd_, POLLIN, 0};
    // A poll timeout or error loops back to the deadline check instead of reading.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(stdoutFd_, buffer, sizeof buffer);
    if (n <= 0) {
      error_ = argv[0] + " ended before printing its port";
      return false;
    }
    // Anything after the first newline is kept in line but never used.
    line.append(buffer, static_cast<std::size_t>(n));
  }
  if (line.rfind("PORT ", 0) != 0) {
    error_ = "unexpected first line: " + line;
    return false;
  }
  // Parses from just after "PORT ": "PORT 8123\n" gives 8123. Text with no number gives 0, and
  // start returns false.
  port_ = std::atoi(line.c_str() + 5);
  return port_ > 0;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qx-request-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place. On failure path_ stays empty and the destructor removes
  // nothing.
  if (mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

int unusedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-initialising the address leaves port 0, so bind gets a free port chosen by the kernel and
  // getsockname reads it back. Returns 0 if either step fails.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

bool runProgram(const std::vector<std::string>& argv) {
  // If /dev/null cannot be opened, devnull is -1 and the child keeps this process's stdout and
  // stderr.
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = spawn(argv, devnull, devnull);
  if (devnull >= 0) close(devnull);
  if (pid < 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // A child killed by a signal counts as failure, as does any non-zero exit code.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qx::test
