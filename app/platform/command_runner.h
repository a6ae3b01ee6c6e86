#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qx {

// Runs outside programs as argument vectors (never through a shell), with stdin and output on
// /dev/null and no descriptor of ours inherited.
class CommandRunner {
 public:
  struct Result {
    bool started = false;
    bool timedOut = false;
    int exitStatus = -1;  // -1 when killed by a signal or not started
    int error = 0;        // errno when not started
    bool ok() const { return started && !timedOut && exitStatus == 0; }
  };

  // Runs argv[0] (looked up on PATH when it holds no "/") and waits for it. Past the deadline
  // the child gets SIGTERM, then SIGKILL after a short grace; it is always reaped. `extraEnv`
  // holds "NAME=value" entries added to (or replacing in) our environment.
  static Result run(const std::vector<std::string>& argv,
                    std::chrono::milliseconds deadline = std::chrono::seconds(60),
                    const std::vector<std::string>& extraEnv = {});

  // Starts argv in the background; a detached reaper collects it, so it never stays a zombie.
  // False when it could not be started.
  static bool start(const std::vector<std::string>& argv);

  // The executable file named `name` in a folder of PATH, or `name` itself when it holds a "/"
  // and is executable.
  static std::optional<std::string> findOnPath(const std::string& name);
};

}  // namespace qx
