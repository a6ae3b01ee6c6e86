#pragma once

#include <optional>
#include <string>

namespace qx {

// One running application per user: an flock on "$XDG_RUNTIME_DIR/quelvix/instance.lock" (the
// cache folder when there is no runtime folder). The lock goes with the process, so a crashed
// instance never blocks the next one.
class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  enum class Result { Acquired, HeldByAnother, Failed };
  // `path` empty: the standard place.
  Result acquire(const std::string& path = {});
  bool held() const { return fd_ >= 0; }
  static std::string standardPath();

 private:
  int fd_ = -1;
};

}  // namespace qx
