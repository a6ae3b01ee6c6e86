#pragma once

#include <mutex>
#include <set>
#include <vector>

namespace qx {

// A set shared between threads; `allObjects` hands out a copy.
template <typename T>
class ThreadSafeMutableSet {
 public:
  // True when the member was not there before.
  bool addObject(const T& member) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return set_.insert(member).second;
  }

  bool removeObject(const T& member) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return set_.erase(member) > 0;
  }

  bool containsObject(const T& member) const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return set_.count(member) > 0;
  }

  std::vector<T> allObjects() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return {set_.begin(), set_.end()};
  }

  std::size_t count() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return set_.size();
  }

  void removeAllObjects() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    set_.clear();
  }

 private:
  mutable std::recursive_mutex lock_;
  std::set<T> set_;
};

}  // namespace qx
