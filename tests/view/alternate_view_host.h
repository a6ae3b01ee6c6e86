#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/view/view_mount.h"

namespace qx::test {

// A quelvix-view-host with options of its own (a locked session, another user) on a ViewMount's
// storage and mount point, started after that machine's own host was stopped. The destructor
// stops it and makes sure nothing stays mounted; destroy it before its ViewMount.
class AlternateViewHost {
 public:
  struct Options {
    std::string cache;                   // the host's cache folder
    std::vector<std::string> extraArgs;  // e.g. {"--locked"}
    bool otherUser = false;              // run as uid/gid (needs root), mounting through fusermount3
    uid_t uid = 0;
    gid_t gid = 0;
  };

  // nullptr with the reason in `error`.
  static std::unique_ptr<AlternateViewHost> start(const ViewMount& machine, const Options& options,
                                                  std::string* error);
  ~AlternateViewHost();
  AlternateViewHost(const AlternateViewHost&) = delete;
  AlternateViewHost& operator=(const AlternateViewHost&) = delete;

  // SIGTERM and wait; true when the host exited with 0 and nothing stays mounted.
  bool stop();
  bool running() const { return pid_ > 0; }
  std::string log() const;
  // The environment the machine's programs get (HOME, deployment, file secret store).
  static std::vector<std::string> environmentOf(const ViewMount& machine);

 private:
  explicit AlternateViewHost(const ViewMount& machine) : machine_(machine) {}

  const ViewMount& machine_;
  std::string logPath_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool stopped_ = false;
};

}  // namespace qx::test
