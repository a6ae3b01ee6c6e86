#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qx {

// The running processes of this user, read from /proc.
class ProcessTable {
 public:
  struct Process {
    pid_t pid = 0;
    std::string name;  // the thread group's command name, lower-cased
  };

  // Every live process whose real user is ours (zombies have ended and are left out).
  static std::vector<Process> processesOfThisUser();
  // Those whose lower-cased name begins with `prefix` (compared lower-cased too).
  static std::vector<Process> processesNamedWithPrefix(const std::string& prefix);
  // Waits until no process of ours is named with `prefix`, looking again at a modest interval;
  // false when one still runs at the deadline.
  static bool waitUntilNoneNamedWithPrefix(const std::string& prefix,
                                           std::chrono::milliseconds deadline);
};

}  // namespace qx
