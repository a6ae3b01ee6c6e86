#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime/clock.h"
#include "common/runtime/thread.h"
#include "common/runtime/timer_handle.h"
#include "common/server/quelvix_notification_request.h"
#include "common/server/quelvix_notification_request_delegate.h"
#include "common/server/qx_notification_manager_delegate.h"

namespace qx {

// Polls the server's alerts for the signed-in user on a thread of its own, keeps the alerts
// currently active, reminds the user of each at the alert's own "nag_interval", and hands
// alerts to its delegate one at a time, at least 20 seconds apart. An alert waits at most once
// in the delivery queue however often its reminder falls due meanwhile, and an alert the server
// has withdrawn is dropped when its turn comes.
//
// Threads: setActive/setDelegate/setPollFrequency/stopPoll from any thread but the manager's
// own (the main thread in practice). Requests, replies and reminder timers run on the poll
// thread; deliveries on a delivery thread. Every interval is measured with Clock, so a
// ManualClock drives polling, reminders and the spacing.
class QXNotificationManager : public QuelvixNotificationRequestDelegate {
 public:
  static constexpr std::chrono::seconds kQueueInterval{20};

  // The process-wide manager, created on first use and never destroyed.
  static QXNotificationManager& defaultManager();

  QXNotificationManager();
  // stopPoll(), then stops the delivery thread.
  ~QXNotificationManager() override;
  QXNotificationManager(const QXNotificationManager&) = delete;
  QXNotificationManager& operator=(const QXNotificationManager&) = delete;

  // Whether polling is allowed at all (the platform can show notifications). Off by default.
  void setActive(bool active);
  bool isActive() const;
  // Not owned. Clearing it (nullptr) waits for a delivery in progress, so the delegate may be
  // destroyed afterwards.
  void setDelegate(QXNotificationManagerDelegate* delegate);

  // The server's "alert_poll_frequency" as it came in the reply ("hh:mm:ss"). Starts or restarts
  // polling when it is a positive interval different from the running one, or when polling was
  // stopped; ignored when inactive, when it is not a text, or when the text gives no positive
  // interval. A plain string converts implicitly.
  void setPollFrequency(const nlohmann::json& value);

  // stopPoll, startPoll, then one request at once.
  void resetPoll();
  // Starts the poll thread with its repeating timer of pollInterval().
  void startPoll();
  // Stops polling: the poll timer, the request in flight, every reminder and every queued
  // delivery; forgets the active alerts. pollInterval() is kept.
  void stopPoll();

  // Queues `alert` for delivery behind the ones already waiting; when an alert of the same id
  // is already waiting, that entry is given this copy instead.
  void enqueueNotification(const nlohmann::json& alert);

  // "hh:mm:ss" → seconds; zero for a text that does not parse. Minutes and seconds are below
  // 60; any hour value of one or two digits is accepted.
  static std::chrono::seconds timeIntervalFromString(std::string_view text);

  std::chrono::seconds pollInterval() const;
  bool isPollThreadRunning() const;
  // Ids (as JSON text) of the active alerts.
  std::vector<std::string> activeNotificationIds() const;
  // Alerts enqueued since construction, and replies handled (success or failure); for callers
  // that wait for the manager's progress.
  std::uint64_t enqueuedNotificationCount() const;
  std::uint64_t handledReplyCount() const;
  // Alerts waiting for their turn (at most one per id).
  std::size_t pendingDeliveryCount() const;

  // QuelvixNotificationRequestDelegate, on the poll thread.
  void quelvixNotificationRequestDidSucceedWithData(QuelvixNotificationRequest& request,
                                                    const nlohmann::json& data) override;
  void quelvixNotificationRequestDidFailWithError(QuelvixNotificationRequest& request,
                                                  const Error& error) override;

 private:
  // On the poll thread.
  void poll();
  void updateNotifications();
  void handleReply(const nlohmann::json& alerts);
  void clearOnPollThread();
  // On the delivery thread.
  void deliverNext();
  // Queues the active alert `key` unless it is already waiting.
  void enqueueActiveLocked(const std::string& key);
  void scheduleDeliveryLocked();
  void armDeliveryTimerLocked();

  mutable std::mutex mutex_;
  bool active_ = false;
  std::chrono::seconds pollInterval_{0};
  std::unique_ptr<Thread> pollThread_;
  // Poll threads stopped from their own thread, joined later from another one.
  std::vector<std::unique_ptr<Thread>> retiredThreads_;
  std::uint64_t handledReplies_ = 0;

  // Poll thread only (stopPoll clears them there before the thread ends); the maps are also
  // read under mutex_ for snapshots.
  TimerHandle pollTimer_;
  std::unique_ptr<QuelvixNotificationRequest> notificationRequest_;
  bool isPolling_ = false;
  std::map<std::string, nlohmann::json> notifications_;
  std::map<std::string, TimerHandle> notificationTimers_;

  // Delivery queue, guarded by mutex_.
  std::unique_ptr<Thread> deliveryThread_;
  struct PendingDelivery {
    // The alert's id as in notifications_; empty for an alert without one.
    std::optional<std::string> key;
    // Whether it came from the active set: then it is shown in its newest copy, and not at all
    // once withdrawn.
    bool active = false;
    nlohmann::json alert;
  };
  std::deque<PendingDelivery> pendingDeliveries_;
  TimerHandle deliveryTimer_;
  Clock::MonotonicTime nextDeliveryAllowed_{};
  std::uint64_t enqueued_ = 0;

  // Held while the delegate runs, so clearing it waits for a delivery in progress.
  std::recursive_mutex delegateMutex_;
  QXNotificationManagerDelegate* delegate_ = nullptr;
};

}  // namespace qx
