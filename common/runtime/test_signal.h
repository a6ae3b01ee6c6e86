#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace qx {

// Test helper: counts notifications from any thread; a test waits for a count with a real-time
// deadline (steady_clock, unaffected by ManualClock) instead of sleeping.
class TestSignal {
 public:
  static constexpr std::chrono::seconds kTimeout{20};

  // Signals with the lock held: a waiter may destroy this object as soon as it wakes.
  void notify(int n = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ += n;
    cv_.notify_all();
  }

  bool waitFor(int count, std::chrono::steady_clock::duration timeout = kTimeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }

  int count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

  // For conditions no one signals: re-checks until true or the deadline passes.
  static bool eventually(const std::function<bool()>& condition,
                         std::chrono::steady_clock::duration timeout = kTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace qx
