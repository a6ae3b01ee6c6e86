#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "common/util/thread_safe_mutable_dictionary.h"

namespace qx {

// A set whose members expire `timeout` seconds after they were added. Membership tests drop
// expired members. The time source can be replaced so tests need not wait.
template <typename T>
class ExpiringSet {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit ExpiringSet(double timeoutSeconds, Now now = [] { return Clock::now(); })
      : timeout_(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(timeoutSeconds))),
        now_(std::move(now)) {}

  void addObject(const T& member) { objects_.setObject(now_(), member); }
  void removeObject(const T& member) { objects_.removeObjectForKey(member); }

  bool containsObject(const T& member) {
    return objects_.withLock([&](auto& map) {
      auto it = map.find(member);
      if (it == map.end()) return false;
      if (now_() - it->second >= timeout_) {
        map.erase(it);
        return false;
      }
      return true;
    });
  }

 private:
  ThreadSafeMutableDictionary<T, Clock::time_point> objects_;
  Clock::duration timeout_;
  Now now_;
};

}  // namespace qx
