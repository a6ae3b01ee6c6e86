#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace qx::testing {

// A forked child that waits, optionally in a given working folder, until the object goes.
// The child only calls async-signal-safe functions, so it is safe in a threaded test binary.
class TestChildProcess {
 public:
  explicit TestChildProcess(const std::string& workingFolder = {}) {
    int ready[2];
    int go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      char ok = 1;
      if (!workingFolder.empty() && ::chdir(workingFolder.c_str()) != 0) ok = 0;
      (void)!::write(ready[1], &ok, 1);
      char byte;
      while (::read(go[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char ok = 0;
    started_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
  }

  ~TestChildProcess() { finish(); }
  TestChildProcess(const TestChildProcess&) = delete;
  TestChildProcess& operator=(const TestChildProcess&) = delete;

  // Lets the child exit and reaps it; its pid then names no process.
  void finish() {
    if (go_ >= 0) ::close(go_);
    go_ = -1;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  pid_t pid() const { return pid_; }
  bool started() const { return started_; }

  // The pid of a child that has already exited and been reaped.
  static pid_t exitedPid() {
    TestChildProcess child;
    child.finish();
    return child.pid();
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool started_ = false;
};

}  // namespace qx::testing
