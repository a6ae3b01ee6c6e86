/*
 * Decides whether secure files may be read by combining the offline policy, the auto-logoff
 * manager and the manual-logoff manager under one recursive mutex, and reports each result to the
 * delegate. Evaluations come from callers, server-reachability notifications, user-settings
 * replies and a timer on a low-priority thread. When mode 2 finds access locked, only one password
 * prompt is shown at a time, without mutex_ held. Concurrent prompters wait on promptEnded_ and
 * reuse its outcome. A verified password resets all three conditions.
 */
#include "common/server/qx_access_manager.h"

#include <openssl/crypto.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "common/keys/qx_file_key_database.h"
#include "common/runtime/notification_center.h"
#include "common/runtime/run_loop.h"
#include "common/server/quelvix_request.h"
#include "common/server/qx_auto_logoff_manager.h"
#include "common/server/qx_device_blocking.h"
#include "common/server/qx_manual_logoff_manager.h"
#include "common/server/qx_online_only_access_policy.h"
#include "common/util/log.h"

namespace qx {
namespace {

std::string formatOfflineLimit(long long lifetimeSeconds) {
  std::string text = QXAccessManager::kOfflineLimitText;
  const auto at = text.find("%d");
  // Whole hours by integer division: 86400 s gives "24 hours", 5400 s gives "1 hours".
  text.replace(at, 2, std::to_string(lifetimeSeconds / 3600));
  return text;
}

std::string inactivityText(long long timeoutSeconds) {
  std::string text = QXAccessManager::kInactivityPromptText;
  const auto at = text.find("%@");
  text.replace(at, 2, QXAutoLogoffManager::timeIntervalInReadableFormat(timeoutSeconds));
  return text;
}

void wipe(std::string& secret) {
  // OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop, so the password does
  // not linger in the buffer after clear().
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

QXAccessManager::PasswordCheck checkAgainstKeyCache(std::string_view password) {
  auto cache = QXFileKeyDatabase::defaultCache();
  // With no cache object, or one without a cache on disk, nothing can be verified, so the user is
  // told to sign in again instead of being told the password is wrong.
  if (!cache || !cache->cacheExists()) return QXAccessManager::PasswordCheck::NoKeyCache;
  return cache->testPassword(password) ? QXAccessManager::PasswordCheck::Verified
                                       : QXAccessManager::PasswordCheck::Wrong;
}

}  // namespace

QXAccessManager& QXAccessManager::defaultManager() {
  // Never destroyed: its heartbeat runs until the process ends.
  static QXAccessManager* manager = new QXAccessManager(Options{});
  // The first call constructs it, which with default options also starts the heartbeat thread and
  // beats once on the calling thread.
  return *manager;
}

void QXAccessManager::installStartupHooks(std::function<void(const nlohmann::json&)> pollFrequency) {
  auto receivers = defaultManager().policyReceivers();
  receivers.setPollFrequency = std::move(pollFrequency);
  QuelvixUserDataRequest::setPolicyReceivers(std::move(receivers));
  QXDeviceBlocking::install();
}

QXAccessManager::QXAccessManager(Options options) : options_(std::move(options)) {
  // policy_ is never null from here on, since setOfflineAccessPolicy keeps it so too; callers of
  // offlineAccessPolicy() dereference it without a check.
  policy_ = options_.offlinePolicy ? options_.offlinePolicy
                                   : std::make_shared<QXOnlineOnlyAccessPolicy>();
  if (!options_.passwordCheck) options_.passwordCheck = checkAgainstKeyCache;
  setupAccessWithOfflineTimeout(policy_->getOfflineCacheLifetimeInSecs(),
                                QXAutoLogoffManager::defaultManager().getTimeoutInSecs());

  auto& center = NotificationCenter::defaultCenter();
  // The observers capture this; the destructor removes them first, so no notification reaches a
  // dying manager.
  reachedObserver_ = center.addObserver(QuelvixRequest::kServerReachedNotification,
                                        [this](const Notification&) { isLocked(kModeEvaluate); });
  unreachableObserver_ = center.addObserver(
      QuelvixRequest::kServerUnreachableNotification,
      [this](const Notification&) { isLocked(kModeEvaluate); });

  if (!options_.heartbeat) return;
  Log::write("Access Manager HEARTBEAT is starting");
  heartBeatThread_ = std::make_unique<Thread>("qx-access-beat");
  heartBeatThread_->loop().post([] {
    // The lowest priority: a heartbeat may wait; file access may not.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  });
  heartBeatTimer_ =
      heartBeatThread_->loop().addTimer(kHeartbeatInterval, true, [this] { heartBeat(); });
  // This first beat runs on the constructing thread, before any delegate is set, so only
  // lockStatus_ is recorded.
  heartBeat();
}

QXAccessManager::~QXAccessManager() {
  reachedObserver_.remove();
  unreachableObserver_.remove();
  heartBeatTimer_.invalidate();
  if (heartBeatThread_) heartBeatThread_->join();
}

void QXAccessManager::setDelegate(QXAccessManagerDelegate* delegate) {
  {
    std::lock_guard<std::recursive_timed_mutex> lock(mutex_);
    delegate_ = delegate;
  }
  // A prompt shown through the previous delegate is still that delegate's call.
  std::unique_lock<std::mutex> gate(promptMutex_);
  // Waits for a prompt on another thread to end; a prompting thread that changes the delegate from
  // inside its own prompt is not made to wait for itself.
  promptEnded_.wait(gate, [&] { return !prompting_ || promptThread_ == std::this_thread::get_id(); });
}

void QXAccessManager::setOfflineAccessPolicy(std::shared_ptr<QXOfflineAccessPolicy> policy) {
  // A null policy becomes online-only; each caller holds its own shared_ptr, so a replacement does
  // not destroy a policy in the middle of a call.
  if (!policy) policy = std::make_shared<QXOnlineOnlyAccessPolicy>();
  std::lock_guard<std::mutex> lock(policyMutex_);
  policy_ = std::move(policy);
}

std::shared_ptr<QXOfflineAccessPolicy> QXAccessManager::offlineAccessPolicy() const {
  std::lock_guard<std::mutex> lock(policyMutex_);
  return policy_;
}

QuelvixUserDataRequest::PolicyReceivers QXAccessManager::policyReceivers() {
  QuelvixUserDataRequest::PolicyReceivers receivers;
  // The lambdas capture this, so the manager must outlive the installed receivers; the default
  // manager is never destroyed.
  receivers.setupAccess = [this](long long offline, long long autoLogoff) {
    setupAccessWithOfflineTimeout(offline, autoLogoff);
  };
  receivers.evaluateLock = [this] { isLocked(kModeEvaluate); };
  return receivers;
}

void QXAccessManager::setupAccessWithOfflineTimeout(long long offlineTimeout,
                                                    long long autoLogoffTimeout) {
  offlineAccessPolicy()->setOfflineCacheLifetimeInSecs(offlineTimeout);
  QXAutoLogoffManager::defaultManager().setTimeout(autoLogoffTimeout);
}

void QXAccessManager::registerAccess(int flags) {
  std::lock_guard<std::recursive_timed_mutex> lock(mutex_);
  // kAccessOffline is 2|4, so either bit counts: flags 3 registers both, 1 only activity, 4 only
  // an offline access.
  if (flags & kAccessAutoLogoff) QXAutoLogoffManager::defaultManager().registerAccess();
  if (flags & kAccessOffline) offlineAccessPolicy()->registerAccess();
}

QXAccessManager::Evaluation QXAccessManager::evaluateHoldingLock() {
  // All three are asked, in this order: asking moves the offline state and records expiry.
  Evaluation e;
  e.offlineStatus = offlineAccessPolicy()->status();
  e.autoLogoffStatus = QXAutoLogoffManager::defaultManager().status();
  e.manualStatus = QXManualLogoffManager::defaultManager().status();
  // One condition is enough, e.g. an auto-logoff status of 1 locks even when the offline policy
  // allows access.
  e.locked = e.manualStatus == 1 || e.autoLogoffStatus == 1 ||
             e.offlineStatus == QXOfflineAccessPolicy::kOfflineExpired ||
             e.offlineStatus == QXOfflineAccessPolicy::kOfflineLocked;
  return e;
}

QXAccessManager::Evaluation QXAccessManager::evaluate() {
  std::lock_guard<std::recursive_timed_mutex> lock(mutex_);
  return evaluateHoldingLock();
}

bool QXAccessManager::isLocked(int mode, int timeoutSeconds) {
  bool locked;
  {
    std::lock_guard<std::recursive_timed_mutex> lock(mutex_);
    locked = evaluateHoldingLock().locked;
  }
  // Only mode 2 can turn locked into unlocked; modes 0 and 1 just evaluate and pass the mode on to
  // the delegate.
  if (locked && mode == kModePrompt) locked = unlock(timeoutSeconds);
  report(locked, mode);
  return locked;
}

void QXAccessManager::report(bool locked, int mode) {
  std::lock_guard<std::recursive_timed_mutex> lock(mutex_);
  // changed is true only on a transition, e.g. false followed by false reports unchanged; the
  // first evaluation compares against the initial false.
  const bool changed = locked != lockStatus_.load();
  lockStatus_ = locked;
  if (delegate_) delegate_->updateStatus(locked, changed, mode);
}

void QXAccessManager::lock() {
  {
    std::lock_guard<std::recursive_timed_mutex> lock(mutex_);
    QXManualLogoffManager::defaultManager().setExpired(true);
  }
  isLocked(kModeEvaluate);
}

std::optional<QXAccessManager::Refusal> QXAccessManager::offlineExpiredRefusal(
    QXOfflineAccessPolicy& policy) {
  if (policy.status() != QXOfflineAccessPolicy::kOfflineExpired) return std::nullopt;
  // An expired offline period is refused without asking for a password; the text gives the
  // lifetime in whole hours.
  return Refusal{formatOfflineLimit(policy.getOfflineCacheLifetimeInSecs()), kOfflineLimitTitle};
}

void QXAccessManager::notify(const Refusal& refusal) {
  if (delegate_) delegate_->notifyErrorWithText(refusal.text, refusal.title);
}

std::optional<QXAccessManager::Refusal> QXAccessManager::tryPassword(std::string_view password) {
  switch (options_.passwordCheck(password)) {
    case PasswordCheck::Verified:
      // resetAccess clears all three conditions before the caller evaluates again, so a verified
      // password ends the lock.
      resetAccess();
      return std::nullopt;
    case PasswordCheck::Wrong:
      return Refusal{kWrongPasswordText, kWrongPasswordTitle};
    case PasswordCheck::NoKeyCache:
      break;
  }
  return Refusal{kNoKeyCacheText, kNoKeyCacheTitle};
}

bool QXAccessManager::unlock(int timeoutSeconds) {
  // A timeout of 0 or less waits without limit; the same deadline bounds both the wait for another
  // prompt and the time passed on to this prompt.
  const auto deadline = timeoutSeconds > 0
                            ? std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds)
                            : std::chrono::steady_clock::time_point::max();
  {
    // A prompt is already up: its answer decides for this caller too. The main thread does not
    // wait, since the prompt itself may need it.
    std::unique_lock<std::mutex> gate(promptMutex_);
    if (prompting_) {
      if (RunLoop::isMainThread()) return true;
      // A time-out while waiting reports locked; once the other prompt ends, a fresh evaluation
      // decides, and if access is still locked this caller goes on to prompt itself.
      if (!promptEnded_.wait_until(gate, deadline, [&] { return !prompting_; })) return true;
      gate.unlock();
      std::lock_guard<std::recursive_timed_mutex> lock(mutex_);
      if (!evaluateHoldingLock().locked) return false;
    }
  }

  QXAccessManagerDelegate* delegate;
  std::string text;
  {
    std::lock_guard<std::recursive_timed_mutex> lock(mutex_);
    auto policy = offlineAccessPolicy();
    if (auto refusal = offlineExpiredRefusal(*policy)) {
      notify(*refusal);
      return true;
    }
    // The prompt text follows this priority: offline locked first, then a manual lock, else
    // inactivity with the timeout in readable form.
    if (policy->status() == QXOfflineAccessPolicy::kOfflineLocked) {
      text = kOfflinePromptText;
    } else if (QXManualLogoffManager::defaultManager().status() == 1) {
      text = kManualPromptText;
    } else {
      text = inactivityText(QXAutoLogoffManager::defaultManager().getTimeoutInSecs());
    }
    delegate = delegate_;
    if (!delegate) return true;
    // Claimed while mutex_ is held, so setDelegate cannot slip in between.
    std::unique_lock<std::mutex> gate(promptMutex_);
    // The lock order is mutex_ then promptMutex_; setDelegate releases mutex_ before it waits on
    // promptMutex_, so the two never wait on each other in reverse.
    if (prompting_) return true;  // another thread started one just now
    prompting_ = true;
    promptThread_ = std::this_thread::get_id();
  }
  int remaining = timeoutSeconds;
  if (timeoutSeconds > 0) {
    // Time already spent waiting is taken off: a 30 s limit after 12.3 s of waiting leaves
    // ceil(17.7) = 18, and a passed deadline still gives 1.
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    remaining = static_cast<int>(std::max<long long>(1, left.count()));
  }
  std::optional<std::string> password = delegate->requestUserPasswordWithText(text, remaining);
  // A nullopt or empty answer counts as cancelled: no check, no refusal message, still locked.
  const bool answered = password && !password->empty();
  std::optional<Refusal> refusal;
  if (answered) {
    refusal = tryPassword(*password);
    wipe(*password);
  }
  {
    std::lock_guard<std::mutex> gate(promptMutex_);
    // Cleared on every path after the claim, which wakes the waiters in unlock and setDelegate.
    prompting_ = false;
    promptEnded_.notify_all();
  }
  if (!answered) return true;
  if (!refusal) return false;
  std::lock_guard<std::recursive_timed_mutex> lock(mutex_);
  // The refusal goes, under mutex_, to the delegate that is current now, which may not be the one
  // that prompted.
  notify(*refusal);
  return true;
}

bool QXAccessManager::unlockWithPassword(std::string_view password, Error* error) {
  std::optional<Refusal> refusal;
  {
    std::lock_guard<std::recursive_timed_mutex> lock(mutex_);
    refusal = offlineExpiredRefusal(*offlineAccessPolicy());
    if (!refusal) {
      // An expired offline period is refused before any password, and an empty password is refused
      // as wrong without calling the check.
      refusal = password.empty() ? Refusal{kWrongPasswordText, kWrongPasswordTitle}
                                 : tryPassword(password);
    }
  }
  if (refusal && error) {
    *error = Error::make(kQuelvixErrorDomain, -1, refusal->text);
    error->userInfo["title"] = refusal->title;
  }
  // Evaluates and reports whatever the outcome, so the delegate sees the new state with mode 0.
  isLocked(kModeEvaluate);
  return !refusal;
}

void QXAccessManager::resetAccess() {
  std::lock_guard<std::recursive_timed_mutex> lock(mutex_);
  offlineAccessPolicy()->resetAccess();
  QXAutoLogoffManager::defaultManager().resetAccess();
  QXManualLogoffManager::defaultManager().resetAccess();
}

bool QXAccessManager::shouldCache() { return offlineAccessPolicy()->shouldCache(); }

void QXAccessManager::heartBeat() {
  offlineAccessPolicy()->updateCache();
  QXAutoLogoffManager::defaultManager().updateCache();
  QXManualLogoffManager::defaultManager().updateCache();
  isLocked(kModeEvaluate);
}

void QXAccessManager::setEncryptionKey(const std::optional<Bytes>& key,
                                       const std::string& username, QXFileKeyDatabase& cache) {
  offlineAccessPolicy()->setEncryptionKey(key, username, cache);
}

std::optional<Bytes> QXAccessManager::getReadingEncryptionKeyForId(const std::string& username,
                                                                   QXFileKeyDatabase& cache) {
  return offlineAccessPolicy()->getReadingEncryptionKeyForId(username, cache);
}

std::optional<Bytes> QXAccessManager::getWritingEncryptionKeyForId(const std::string& username,
                                                                   QXFileKeyDatabase& cache) {
  return offlineAccessPolicy()->getWritingEncryptionKeyForId(username, cache);
}

}  // namespace qx
