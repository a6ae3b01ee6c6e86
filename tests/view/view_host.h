#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "tests/view/view_mount.h"

namespace qx::test {

// Another quelvix-view-host on a ViewMount's storage and mount point, after that machine's own
// host was stopped: a remount with the same or a fresh cache folder, or a host that is killed
// (SIGKILL) and replaced. The destructor stops it and makes sure nothing stays mounted; destroy
// it before its ViewMount.
class ViewHost {
 public:
  // nullptr with the reason in `error`.
  static std::unique_ptr<ViewHost> start(const ViewMount& machine, const std::string& cache, std::string* error);
  ~ViewHost();
  ViewHost(const ViewHost&) = delete;
  ViewHost& operator=(const ViewHost&) = delete;

  // SIGTERM and wait; true when the host exited with 0 and the view is gone.
  bool stop();
  // SIGKILL, as a crash would; the dead mount is then detached. True when the view is gone.
  bool kill();
  std::string log() const;
  const std::string& cache() const { return cache_; }

 private:
  explicit ViewHost(const ViewMount& machine) : machine_(machine) {}
  bool end(int signal);
  void detachLeftover();

  const ViewMount& machine_;
  std::string cache_, logPath_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ended_ = false;
};

}  // namespace qx::test
