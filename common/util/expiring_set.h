#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <utility>

#include "common/util/thread_safe_mutable_dictionary.h"

namespace qx {

// A set whose members expire `timeout` seconds after they were added. Membership tests drop
// expired members, and so does every add, so members that are added and never asked about
// cannot pile up. The time source can be replaced so tests need not wait.
template <typename T>
class ExpiringSet {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit ExpiringSet(
      double timeoutSeconds, Now now = [] { return Clock::now(); })
      : timeout_(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(timeoutSeconds))),
        now_(std::move(now)) {}

  // Adding a member again renews its time.
  void addObject(const T& member) {
    const Clock::time_point now = now_();
    objects_.withLock([&](auto& map) {
      std::erase_if(map, [&](const auto& entry) { return now - entry.second >= timeout_; });
      map.insert_or_assign(member, now);
    });
  }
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
