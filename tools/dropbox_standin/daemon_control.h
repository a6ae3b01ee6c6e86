#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qx {

// The per-user state of the sync daemon under $HOME/.dropbox-standin: "pid" (the running
// daemon), "args" (how to start it again, NUL-separated, the executable first), "control.log"
// (one timestamped line per start or stop) and "daemon.log" (the detached daemon's stderr).
class DaemonControl {
 public:
  explicit DaemonControl(std::string home);
  // $HOME, else the password database's home folder.
  static DaemonControl forCurrentUser();

  const std::string& stateDir() const { return stateDir_; }

  // The daemon's process id when one runs (its pid file names a live process called "dropbox…").
  std::optional<pid_t> runningPid() const;

  // Sync side: saves how to start it again (`argv` without the executable) and writes the pid
  // file. False with a reason when another daemon of this user runs or the files cannot be written.
  bool claim(const std::vector<std::string>& argv, std::string* error);
  // Removes the pid file when it still names this process.
  void release();

  // The "dropbox" personality. Exit statuses: 0 done, 1 failed (reason on stderr).
  int stop(bool refuse);
  int start();
  // 0 when the daemon runs, 1 when not.
  int running() const;

  void appendControlLog(const std::string& text) const;

 private:
  bool waitUntilStarted(int timeoutMs) const;

  std::string stateDir_;
};

}  // namespace qx
