#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

struct sd_bus;

namespace qx {

// Desktop notifications through the session bus's org.freedesktop.Notifications. A notification
// sent with a user-info object offers a default action; when the user activates it the user info
// comes back through the callback given to start(), once. Every member may be called from any
// thread, except stop() and the destructor from within the callback.
class DesktopNotifications {
 public:
  using Activated = std::function<void(const nlohmann::json& userInfo)>;

  // Notifications that can still be activated; older ones are forgotten first.
  static constexpr std::size_t kMaxRemembered = 100;

  DesktopNotifications() = default;
  // stop().
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // Connects to the session bus and watches for activations on a thread of its own; `onActivated`
  // runs on that thread and must not wait for it. False (logged once) when there is no session
  // bus. True at once when already started.
  bool start(Activated onActivated);
  // Ends the watcher and lets go of the bus. A notify() under way finishes first.
  void stop();
  bool running() const;

  // Shows a notification; its id, or nullopt when there is no bus or the notification service
  // refused or did not answer in time. `text` is plain text. `userInfo` (a non-empty object)
  // makes it activatable.
  std::optional<std::uint32_t> notify(const std::string& title, const std::string& text,
                                      const nlohmann::json& userInfo);

 private:
  struct SignalHandler;  // sd-bus's callback, kept out of this header with sd-bus's types
  void watch();
  void remember(std::uint32_t id, const nlohmann::json& userInfo);
  void wake();

  std::mutex lifecycleMutex_;  // start() and stop() one at a time
  mutable std::mutex mutex_;   // sd-bus is single-threaded: every use of bus_ holds this
  sd_bus* bus_ = nullptr;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  bool reportedNoBus_ = false;
  std::thread watcher_;
  Activated onActivated_;
  std::deque<std::pair<std::uint32_t, nlohmann::json>> remembered_;  // oldest first
  std::vector<nlohmann::json> activated_;  // found while processing, called back unlocked
};

}  // namespace qx
