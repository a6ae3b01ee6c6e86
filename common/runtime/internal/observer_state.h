#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/notification_center.h"

namespace qx::detail {

struct NotificationCenterCore;

// One observer, shared by its token, its centre and deliveries in progress.
struct ObserverState {
  // Fixed at registration.
  std::string name;
  const void* sender = nullptr;
  std::weak_ptr<NotificationCenterCore> center;

  std::mutex mutex;
  std::condition_variable idle;
  // Guarded by `mutex`.
  bool removed = false;
  std::vector<std::thread::id> inFlight;  // one entry per call in progress

  // Called without the lock; reset by removal only when no call is in flight.
  NotificationCenter::Callback callback;

  bool matches(const Notification& n) const {
    return (name.empty() || name == n.name) && (!sender || sender == n.sender);
  }
};

}  // namespace qx::detail
