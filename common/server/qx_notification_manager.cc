/*
 * Runs alert polling on a poll thread and delivery on a separate delivery thread. startPoll
 * creates the poll thread with a repeating timer; each tick sends one request unless one is in
 * flight, and a list reply is merged by handleReply into the active set, which arms per-alert
 * reminder timers. Active alerts and enqueueNotification both feed pendingDeliveries_, which
 * deliverNext drains one entry per kQueueInterval through a single-shot timer, calling the
 * delegate outside mutex_. stopPoll clears the poll thread's state on that thread before joining
 * it, and the destructor joins whatever was left.
 */
#include "common/server/qx_notification_manager.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "common/util/log.h"

namespace qx {

namespace {

// The id as a map key: the server sends numbers, but any JSON value is kept apart by its text.
std::optional<std::string> alertKey(const nlohmann::json& alert) {
  // Non-objects and alerts without an id, or with a null id, get no key, so handleReply neither
  // stores them nor could later withdraw them; id 7 gives the key "7" and id "7" gives "\"7\"",
  // which stay apart.
  if (!alert.is_object()) return std::nullopt;
  auto it = alert.find("id");
  if (it == alert.end() || it->is_null()) return std::nullopt;
  return it->dump();
}

// One or two digits, as the "hh", "mm" and "ss" fields read them.
std::optional<int> field(std::string_view text) {
  // Two digits at most and digits only, so each field is 0..99; "001", "-1", " 0" and "" are all
  // rejected.
  if (text.empty() || text.size() > 2) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

void lowerThreadPriority() {
  // Polling is background work; a failure here only leaves the default priority.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
}

}  // namespace

QXNotificationManager& QXNotificationManager::defaultManager() {
  // Never destroyed: its threads must not be torn down by static destruction at exit.
  static QXNotificationManager* manager = new QXNotificationManager();
  return *manager;
}

QXNotificationManager::QXNotificationManager()
    : deliveryThread_(std::make_unique<Thread>("qx-alert-show")) {}

QXNotificationManager::~QXNotificationManager() {
  // Polling stops first, so no further reply can enqueue work for the delivery thread that is
  // about to be joined.
  stopPoll();
  {
    // Taking delegateMutex_ waits for a showNotification in progress, so no delivery reaches the
    // delegate after this.
    std::lock_guard<std::recursive_mutex> lock(delegateMutex_);
    delegate_ = nullptr;
  }
  deliveryThread_->join();
  // Poll threads that stopped themselves could not join themselves; they are joined here as a last
  // resort.
  for (auto& thread : retiredThreads_) thread->join();
}

void QXNotificationManager::setActive(bool active) {
  std::lock_guard<std::mutex> lock(mutex_);
  active_ = active;
}

bool QXNotificationManager::isActive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_;
}

void QXNotificationManager::setDelegate(QXNotificationManagerDelegate* delegate) {
  std::lock_guard<std::recursive_mutex> lock(delegateMutex_);
  delegate_ = delegate;
}

std::chrono::seconds QXNotificationManager::timeIntervalFromString(std::string_view text) {
  const auto first = text.find(':');
  // The second colon is searched only after the first, so a text with no colon or just one returns
  // zero.
  const auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos) return std::chrono::seconds(0);
  const auto hours = field(text.substr(0, first));
  const auto minutes = field(text.substr(first + 1, second - first - 1));
  // The seconds field runs to the end, so "00:05:00:00" gives "00:00", which is longer than two
  // characters and rejected.
  const auto seconds = field(text.substr(second + 1));
  if (!hours || !minutes || !seconds || *minutes > 59 || *seconds > 59) {
    return std::chrono::seconds(0);
  }
  // For example "1:2:3" gives 3600 + 120 + 3 = 3723; the largest result is 99:59:59.
  return std::chrono::seconds(*hours * 3600 + *minutes * 60 + *seconds);
}

void QXNotificationManager::setPollFrequency(const nlohmann::json& value) {
  if (!value.is_string()) return;
  const auto interval = timeIntervalFromString(value.get_ref<const std::string&>());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_ || interval <= std::chrono::seconds(0)) return;
    // Only a running thread with the same interval is left alone; after stopPoll the same value
    // starts polling again.
    if (interval == pollInterval_ && pollThread_) return;
    pollInterval_ = interval;
  }
  // Called outside mutex_, because stopPoll and startPoll take the lock themselves and join
  // threads.
  resetPoll();
}

void QXNotificationManager::resetPoll() {
  stopPoll();
  startPoll();
  std::lock_guard<std::mutex> lock(mutex_);
  // The first request is posted to the poll thread at once, instead of waiting a full interval for
  // the timer.
  if (pollThread_) pollThread_->loop().post([this] { updateNotifications(); });
}

void QXNotificationManager::startPoll() {
  std::chrono::seconds interval;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The interval is copied under the lock, so the thread can be created and the timer set up
    // without holding it.
    if (pollThread_ || pollInterval_ <= std::chrono::seconds(0)) return;
    interval = pollInterval_;
  }
  auto thread = std::make_unique<Thread>("qx-alert-poll");
  // postAndWait runs on the new thread, so RunLoop::current() is its loop, and the repeating timer
  // exists before pollThread_ is published.
  thread->loop().postAndWait([this, interval] {
    lowerThreadPriority();
    pollTimer_ = RunLoop::current().addTimer(interval, true, [this] { poll(); });
  });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pollThread_ = std::move(thread);
  }
  Log::write(Log::Level::Info, "Notification Manager has started");
}

void QXNotificationManager::stopPoll() {
  std::unique_ptr<Thread> thread;
  std::vector<std::unique_ptr<Thread>> retired;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moving the thread out under the lock makes a second stopPoll find nothing to stop.
    thread = std::move(pollThread_);
  }
  if (thread) {
    // The maps and timers belong to the poll thread; clear them there, so a reply being handled
    // right now cannot race with the clearing.
    thread->loop().postAndWait([this] { clearOnPollThread(); });
    // Called from a task on the poll thread itself, it cannot join its own thread; it stops it and
    // parks it in retiredThreads_ for a later join from another thread.
    if (thread->loop().isCurrent()) {
      thread->stop();
      std::lock_guard<std::mutex> lock(mutex_);
      retiredThreads_.push_back(std::move(thread));
    } else {
      thread->join();
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Deliveries are dropped after the poll thread is gone, so none can be queued behind us.
    pendingDeliveries_.clear();
    // nextDeliveryAllowed_ is kept, so the spacing still holds after a stop; an alert enqueued
    // once the pause is over goes out at once.
    deliveryTimer_.invalidate();
    // Retired threads other than the calling one are collected here and joined at 500, outside the
    // lock, so a thread still finishing a task that takes mutex_ cannot deadlock the join.
    for (auto it = retiredThreads_.begin(); it != retiredThreads_.end();) {
      if ((*it)->loop().isCurrent()) {
        ++it;
      } else {
        retired.push_back(std::move(*it));
        it = retiredThreads_.erase(it);
      }
    }
  }
  for (auto& old : retired) old->join();
  if (thread) Log::write(Log::Level::Info, "Notification Manager has stopped");
}

void QXNotificationManager::clearOnPollThread() {
  pollTimer_.invalidate();
  notificationRequest_.reset();  // cancels the request in flight; no reply follows
  // Reset so that the first tick after a restart sends a request instead of being skipped.
  isPolling_ = false;
  // The maps are also read by snapshot accessors on other threads, so they are cleared under
  // mutex_.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [id, timer] : notificationTimers_) timer.invalidate();
  notificationTimers_.clear();
  notifications_.clear();
}

void QXNotificationManager::poll() {
  // A tick that falls while a request is in flight is skipped, so requests never overlap.
  if (!isPolling_) updateNotifications();
}

void QXNotificationManager::updateNotifications() {
  Log::write(Log::Level::Info, "Notification request triggered.");
  isPolling_ = true;
  notificationRequest_.reset();
  notificationRequest_ = std::make_unique<QuelvixNotificationRequest>();
  notificationRequest_->setupDefaultRequestWithDelegate(this);
  // A request that fails to start gets no delegate callback, so isPolling_ is cleared here; left
  // true, poll() would skip every later tick.
  if (!notificationRequest_->executeDataRequest()) {
    isPolling_ = false;
    Log::write(Log::Level::Warning, "Notification request failed.");
  }
}

void QXNotificationManager::quelvixNotificationRequestDidFailWithError(QuelvixNotificationRequest&,
                                                                       const Error& error) {
  Log::write(Log::Level::Warning, "Notification request failed.");
  Log::write(Log::Level::Debug, "alerts: %s (%ld)", error.domain.c_str(), error.code);
  isPolling_ = false;
  std::lock_guard<std::mutex> lock(mutex_);
  // Failures count as handled replies too; the counter sits under mutex_ because other threads
  // read it.
  ++handledReplies_;
}

void QXNotificationManager::quelvixNotificationRequestDidSucceedWithData(
    QuelvixNotificationRequest&, const nlohmann::json& data) {
  if (!data.is_array()) {
    // Only a list of alerts is a usable reply; keep the active set as it is.
    Log::write(Log::Level::Warning, "Notification request failed.");
    Log::write(Log::Level::Debug, "alerts: the reply is not a list");
  } else {
    Log::write(Log::Level::Info, "Notification request succeeded.");
    handleReply(data);
  }
  isPolling_ = false;
  std::lock_guard<std::mutex> lock(mutex_);
  ++handledReplies_;
}

void QXNotificationManager::handleReply(const nlohmann::json& alerts) {
  // The reply's ids are collected first, so withdrawals are done before new alerts are added.
  std::set<std::string> ids;
  for (const auto& alert : alerts) {
    if (auto id = alertKey(alert)) ids.insert(*id);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Alerts missing from the reply are withdrawn: their reminder timer is stopped and the entry
    // erased, and any active entry still queued for them is skipped at its turn in deliverNext.
    for (auto it = notifications_.begin(); it != notifications_.end();) {
      if (ids.count(it->first)) {
        ++it;
        continue;
      }
      if (auto timer = notificationTimers_.find(it->first); timer != notificationTimers_.end()) {
        timer->second.invalidate();
        notificationTimers_.erase(timer);
      }
      it = notifications_.erase(it);
    }
    for (const auto& alert : alerts) {
      auto id = alertKey(alert);
      if (!id) continue;  // nothing could ever withdraw it
      const bool known = notifications_.count(*id) != 0;
      // A known alert is replaced by its newest copy but not queued again; its running reminder
      // shows that copy when it falls due.
      notifications_[*id] = alert;
      if (known) continue;
      std::chrono::seconds nag(0);
      if (auto it = alert.find("nag_interval"); it != alert.end() && it->is_string()) {
        nag = timeIntervalFromString(it->get_ref<const std::string&>());
      }
      // Without a positive interval the alert is shown once and not repeated.
      if (nag > std::chrono::seconds(0)) {
        const std::string key = *id;
        // The timer runs on the loop that handles the reply, the poll thread in normal use; it
        // captures the key by value and checks under mutex_ that the alert has not been withdrawn
        // in the meantime.
        notificationTimers_[key] = RunLoop::current().addTimer(nag, true, [this, key] {
          std::lock_guard<std::mutex> inner(mutex_);
          if (notifications_.count(key) != 0) enqueueActiveLocked(key);
        });
      }
      // A new alert is queued once at once; with a nag interval of "00:01:00" it is queued again
      // every 60 s for as long as the server keeps it.
      enqueueActiveLocked(*id);
    }
  }
}

// An alert with the id of a waiting entry replaces that entry and turns it into a fixed copy
// (active false), which is shown as given even if the id is not in the active set; such a
// replacement does not raise enqueued_. Alerts without an id are appended every time.
void QXNotificationManager::enqueueNotification(const nlohmann::json& alert) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto key = alertKey(alert);
  if (key) {
    for (auto& pending : pendingDeliveries_) {
      if (pending.key == key) {
        pending.alert = alert;
        pending.active = false;
        return;
      }
    }
  }
  pendingDeliveries_.push_back(PendingDelivery{key, false, alert});
  ++enqueued_;
  scheduleDeliveryLocked();
}

// Locked: the caller holds mutex_, as both callers do.
void QXNotificationManager::enqueueActiveLocked(const std::string& key) {
  for (const auto& pending : pendingDeliveries_) {
    if (pending.key == key) return;  // its turn will show the newest copy
  }
  pendingDeliveries_.push_back(PendingDelivery{key, true, {}});
  ++enqueued_;
  scheduleDeliveryLocked();
}

void QXNotificationManager::scheduleDeliveryLocked() {
  // Only one delivery timer at a time; one that is already armed picks up the new entry when it
  // fires.
  if (pendingDeliveries_.empty() || deliveryTimer_.isValid()) return;
  armDeliveryTimerLocked();
}

void QXNotificationManager::armDeliveryTimerLocked() {
  // Zero once the pause is over. For example, last delivery at t=0, so the next is allowed at 20;
  // an enqueue at t=5 gives a delay of 15 s.
  const auto delay =
      std::max(Clock::Duration::zero(), nextDeliveryAllowed_ - Clock::monotonicNow());
  deliveryTimer_ = deliveryThread_->loop().addTimer(delay, false, [this] { deliverNext(); });
  // The delay was measured against a clock that may have moved since; pin the absolute date.
  deliveryTimer_.setFireDate(nextDeliveryAllowed_);
}

void QXNotificationManager::deliverNext() {
  nlohmann::json alert;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The timer can fire after stopPoll has already emptied the queue.
    if (pendingDeliveries_.empty()) return;
    const auto now = Clock::monotonicNow();
    if (now < nextDeliveryAllowed_) {
      // A timer armed before the last delivery set the pause: wait for the rest of it.
      if (!deliveryTimer_.isValid()) armDeliveryTimerLocked();
      return;
    }
    bool found = false;
    // Fixed entries are always shown; active entries whose alert was withdrawn are dropped, and
    // the loop moves on to the next entry.
    while (!found && !pendingDeliveries_.empty()) {
      PendingDelivery next = std::move(pendingDeliveries_.front());
      pendingDeliveries_.pop_front();
      if (!next.active) {
        alert = std::move(next.alert);
        found = true;
      } else if (auto current = notifications_.find(*next.key); current != notifications_.end()) {
        alert = current->second;
        found = true;
      }
      // Otherwise the server withdrew it while it waited.
    }
    // With nothing shown, no pause starts, so the next enqueue can be delivered at once.
    if (!found) return;
    // The pause is counted from this delivery: delivered at t=20, the next may go at t=40.
    nextDeliveryAllowed_ = now + kQueueInterval;
  }
  {
    // The delegate runs outside mutex_, so it can call enqueueNotification; delegateMutex_ is
    // recursive, so a call to setDelegate from inside showNotification on this thread does not
    // deadlock.
    std::lock_guard<std::recursive_mutex> lock(delegateMutex_);
    if (delegate_) delegate_->showNotification(alert);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Arms the timer for the next waiting entry, which is then kQueueInterval away.
  scheduleDeliveryLocked();
}

std::chrono::seconds QXNotificationManager::pollInterval() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pollInterval_;
}

bool QXNotificationManager::isPollThreadRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pollThread_ != nullptr;
}

std::vector<std::string> QXNotificationManager::activeNotificationIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> ids;
  // std::map order sorts ids as text, so "10" comes before "2".
  for (const auto& [id, alert] : notifications_) ids.push_back(id);
  return ids;
}

std::uint64_t QXNotificationManager::enqueuedNotificationCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enqueued_;
}

std::uint64_t QXNotificationManager::handledReplyCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handledReplies_;
}

std::size_t QXNotificationManager::pendingDeliveryCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pendingDeliveries_.size();
}

}  // namespace qx
