#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/quelvix_server_fixture.h"

namespace qx::test {

// One simulated machine with the decrypted view mounted through a real FUSE mount: a
// quelvix-server of its own, a HOME signed in with the built `quelvix signin`, and a
// quelvix-view-host child serving the view with storage and cache folders on disk (ext4, never
// tmpfs). The destructor stops the host and makes sure nothing stays mounted, also after a
// failed test.
class ViewMount {
 public:
  // What a child program returned.
  struct Run {
    int status = -1;  // exit status; -1 when it did not run or end normally
    std::string out;
    std::string err;
  };

  // Empty when mounts can be made here, else why not (for GTEST_SKIP).
  static std::string whyMountsAreUnavailable();
  // nullptr with the reason in `error`.
  static std::unique_ptr<ViewMount> start(const std::string& email, const std::string& password,
                                          std::string* error, int debugLevel = 0);
  ~ViewMount();
  ViewMount(const ViewMount&) = delete;
  ViewMount& operator=(const ViewMount&) = delete;

  const std::string& folder() const { return folder_; }
  const std::string& home() const { return home_; }
  const std::string& mountPoint() const { return mountPoint_; }
  const std::string& storage() const { return storage_; }
  const std::string& cache() const { return cache_; }
  QuelvixServer& server() { return *server_; }
  // The mount point or storage root joined with a path beginning with "/".
  std::string view(const std::string& viewPath) const { return mountPoint_ + viewPath; }
  std::string stored(const std::string& viewPath) const { return storage_ + viewPath; }

  // A program run with this machine's environment (HOME, deployment, secret store), with
  // `input` on standard input; killed when `deadline` passes.
  Run run(const std::vector<std::string>& argv, const std::string& input = {},
          std::chrono::seconds deadline = std::chrono::seconds(120)) const;
  // The sync client stand-in: "cat PATH", "ls DIR", "cp FROM TO".
  Run dropbox(const std::vector<std::string>& args) const;

  // SIGTERM to the host and wait for it; lazily unmounts whatever stayed. True when the host
  // exited with 0 and the view is gone. Called by the destructor when not called before.
  bool stop();
  bool hostRunning() const { return hostPid_ > 0; }
  // The host's standard error so far (its log), for failure messages.
  std::string hostLog() const;
  // True when /proc/self/mountinfo lists a mount on `path`.
  static bool isMountPoint(const std::string& path);

 private:
  ViewMount() = default;
  std::vector<std::string> environment() const;

  std::string folder_, home_, mountPoint_, storage_, cache_, deployment_, hostLogPath_;
  std::unique_ptr<QuelvixServer> server_;
  pid_t hostPid_ = -1;
  int hostStdin_ = -1;
  bool stopped_ = false;
};

}  // namespace qx::test
