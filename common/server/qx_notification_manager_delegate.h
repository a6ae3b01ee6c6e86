#pragma once

#include <nlohmann/json.hpp>

namespace qx {

// Shows the alerts QXNotificationManager hands over, one at a time, on the manager's delivery
// thread: hand the alert to the platform without blocking (the application posts a desktop
// notification, the terminal front end logs it).
class QXNotificationManagerDelegate {
 public:
  virtual ~QXNotificationManagerDelegate() = default;
  // `alert` is the server's alert object as received ("id", "title", "description",
  // "nag_interval", "actions", and any other members untouched).
  virtual void showNotification(const nlohmann::json& alert) = 0;
};

}  // namespace qx
