#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace qx::detail {

struct ObserverState;

// Lock order: never held while an observer's lock is taken.
struct NotificationCenterCore {
  std::mutex mutex;
  std::vector<std::shared_ptr<ObserverState>> observers;  // registration order
};

}  // namespace qx::detail
