#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/runtime/clock.h"
#include "common/runtime/test_signal.h"
#include "common/server/qx_notification_manager_delegate.h"

namespace qx {

// Test stand-in for the tray: records each alert shown and when (on the driven clock).
class RecordingNotificationDelegate : public QXNotificationManagerDelegate {
 public:
  using Shown = std::pair<nlohmann::json, Clock::MonotonicTime>;

  void showNotification(const nlohmann::json& alert) override {
    std::lock_guard<std::mutex> lock(mutex_);
    shown_.push_back({alert, Clock::monotonicNow()});
    signal_.notify();
  }
  // True once `n` alerts were shown in all (false after the signal's time-out).
  bool waitFor(int n) { return signal_.waitFor(n); }
  std::vector<Shown> shown() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
  }

 private:
  std::mutex mutex_;
  std::vector<Shown> shown_;
  TestSignal signal_;
};

}  // namespace qx
