#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/runtime/notification.h"
#include "common/runtime/observer_token.h"

namespace qx {

namespace detail {
struct NotificationCenterCore;
}

// Named in-process events. postNotification() delivers synchronously on the posting thread to
// every matching observer, in registration order, with no lock held: callbacks may post, add
// and remove observers (themselves included). Observers added during a delivery see the next
// post, not the current one; observers removed during it are skipped if not yet called.
class NotificationCenter {
 public:
  using Callback = std::function<void(const Notification&)>;

  // The process-wide centre; lives until the process ends.
  static NotificationCenter& defaultCenter();

  NotificationCenter();
  // Observers still registered stop receiving; their tokens stay safe to use.
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Observes notifications named `name` (every name when empty) from `sender` (any sender when
  // null). The observer lives as long as the returned token.
  [[nodiscard]] ObserverToken addObserver(std::string name, Callback callback,
                                          const void* sender = nullptr);

  void postNotification(std::string name, const void* sender = nullptr,
                        nlohmann::json userInfo = nlohmann::json::object());
  void postNotification(const Notification& notification);

 private:
  std::shared_ptr<detail::NotificationCenterCore> core_;
};

}  // namespace qx
