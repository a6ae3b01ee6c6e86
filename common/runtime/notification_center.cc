/*
 * Registers observers in the shared core and delivers notifications to them. addObserver builds an
 * ObserverState that points back at the core and appends it under the core's lock.
 * postNotification snapshots the matching observers under that lock, then calls each one with no
 * lock held. Around each call it records the posting thread in the observer's inFlight list, so a
 * remove() on another thread can wait for that call to end.
 */
#include "common/runtime/notification_center.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/runtime/internal/notification_center_core.h"
#include "common/runtime/internal/observer_state.h"

namespace qx {

NotificationCenter& NotificationCenter::defaultCenter() {
  static auto* center = new NotificationCenter;  // leaked: posts may come during exit
  return *center;
}

NotificationCenter::NotificationCenter()
    : core_(std::make_shared<detail::NotificationCenterCore>()) {}

NotificationCenter::~NotificationCenter() = default;

ObserverToken NotificationCenter::addObserver(std::string name, Callback callback,
                                              const void* sender) {
  auto state = std::make_shared<detail::ObserverState>();
  state->name = std::move(name);
  state->sender = sender;
  // Held weakly: once this centre is destroyed, ObserverToken::remove finds the core gone and
  // skips unregistering.
  state->center = core_;
  state->callback = std::move(callback);
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->observers.push_back(state);
  }
  return ObserverToken(std::move(state));
}

void NotificationCenter::postNotification(std::string name, const void* sender,
                                          nlohmann::json userInfo) {
  postNotification(Notification{std::move(name), sender, std::move(userInfo)});
}

void NotificationCenter::postNotification(const Notification& notification) {
  // A snapshot, so observers may add and remove observers while we call them.
  std::vector<std::shared_ptr<detail::ObserverState>> targets;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    for (const auto& observer : core_->observers) {
      if (observer->matches(notification)) targets.push_back(observer);
    }
  }
  const auto self = std::this_thread::get_id();
  for (const auto& observer : targets) {
    {
      std::lock_guard<std::mutex> lock(observer->mutex);
      // An observer removed after the snapshot was taken, for example by an earlier callback in
      // this same delivery, is skipped here.
      if (observer->removed) continue;
      // Each entry stands for one call on this thread. A nested post reaching the same observer on
      // the same thread adds a second entry, and the find below erases only one of them.
      observer->inFlight.push_back(self);
    }
    if (observer->callback) observer->callback(notification);
    {
      std::lock_guard<std::mutex> lock(observer->mutex);
      auto& inFlight = observer->inFlight;
      inFlight.erase(std::find(inFlight.begin(), inFlight.end(), self));
    }
    // Wakes any remove() on another thread that is waiting for this call to end.
    observer->idle.notify_all();
  }
}

}  // namespace qx
