#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qx::test {

// A helper server started for one test: a child process that prints "PORT <n>" as its first
// line. Killed and reaped when the object goes away.
class TestServerProcess {
 public:
  TestServerProcess() = default;
  ~TestServerProcess();
  TestServerProcess(const TestServerProcess&) = delete;
  TestServerProcess& operator=(const TestServerProcess&) = delete;

  // Starts argv[0] with `argv` and waits (up to 30 s) for its port line. False on failure,
  // with the reason in error().
  bool start(const std::vector<std::string>& argv);
  int port() const { return port_; }
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int stdoutFd_ = -1;
  std::string error_;
};

// A private temporary folder, removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A loopback TCP port that nothing listens on (bound, then closed).
int unusedLoopbackPort();

// Runs a program (argument vector, no shell) and waits for it; true when it exits with 0.
bool runProgram(const std::vector<std::string>& argv);

}  // namespace qx::test
