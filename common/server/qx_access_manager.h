#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/keys/qx_file_key_database_delegate.h"
#include "common/runtime/observer_token.h"
#include "common/runtime/thread.h"
#include "common/runtime/timer_handle.h"
#include "common/server/qx_access_manager_delegate.h"
#include "common/server/qx_offline_access_policy.h"
#include "common/server/quelvix_user_data_request.h"
#include "common/util/error.h"

namespace qx {

// Whether the user may read secure files right now. Three conditions lock: idleness beyond the
// server's auto-logoff time (QXAutoLogoffManager), a lock by hand (QXManualLogoffManager) and
// the offline rules (QXOfflineAccessPolicy: offline status 2 or 3). A 10-second heartbeat on a
// low-priority thread re-evaluates them and reports changes to the delegate; unlocking asks
// the delegate for the password and checks it against the key cache.
//
// Start-up (process-wide instance, defaultManager()):
//   auto& access = QXAccessManager::defaultManager();
//   access.setOfflineAccessPolicy(...);          // the offline-access manager, once it exists
//   access.setDelegate(&application);            // the front end
//   QXAccessManager::installStartupHooks(poll);  // user-settings policy + device-block check
//   QXFileKeyDatabase::loadDefaultCacheForUser(user, &access);  // access is the cache's delegate
//
// Key manager, per lookup: isLocked(2 or 1, timeout) (true = refuse), then registerAccess(3).
// Filesystem, per access: isLocked(kind, 30), then registerAccess(1).
// Status menu: lock(); unlock through isLocked(2) from a deferred call on the main thread.
// One-shot commands: lock(), unlockWithPassword() with a password read from the terminal.
class QXAccessManager : public QXFileKeyDatabaseDelegate {
 public:
  static constexpr std::chrono::seconds kHeartbeatInterval{10};
  // Modes of isLocked().
  static constexpr int kModeEvaluate = 0;
  static constexpr int kModeNotify = 1;
  static constexpr int kModePrompt = 2;
  // Flags of registerAccess().
  static constexpr int kAccessAutoLogoff = 1;
  static constexpr int kAccessOffline = 2 | 4;

  static constexpr const char* kOfflineLimitText =
      "Offline access is limited to %d hours. Please reconnect to the Internet to allow further "
      "access.";
  static constexpr const char* kOfflineLimitTitle = "Offline Access Unavailable";
  static constexpr const char* kOfflinePromptText =
      "To access files offline, type your Quelvix password.";
  static constexpr const char* kManualPromptText = "To unlock Quelvix, type your password.";
  static constexpr const char* kInactivityPromptText =
      "Quelvix has been inactive for over %@. To unlock, type your Quelvix password.";
  static constexpr const char* kWrongPasswordText =
      "The password is incorrect. Please make sure you type in your Quelvix password.";
  static constexpr const char* kWrongPasswordTitle = "Please try again.";
  static constexpr const char* kNoKeyCacheText = "Please sign out and then sign back into Quelvix.";
  static constexpr const char* kNoKeyCacheTitle = "Could not verify password.";

  enum class PasswordCheck { Verified, Wrong, NoKeyCache };

  struct Options {
    // Runs the 10-second heartbeat on its own thread (and one beat at construction).
    bool heartbeat = true;
    // Null: online only (QXOnlineOnlyAccessPolicy).
    std::shared_ptr<QXOfflineAccessPolicy> offlinePolicy;
    // Null: QXFileKeyDatabase::defaultCache()->testPassword().
    std::function<PasswordCheck(std::string_view password)> passwordCheck;
  };

  // One evaluation's parts.
  struct Evaluation {
    bool locked = false;
    int offlineStatus = 0;
    int autoLogoffStatus = 0;
    int manualStatus = 0;
  };

  // Created on first use with default options; lives until the process ends.
  static QXAccessManager& defaultManager();
  // Gives the user-settings call the access manager's receivers (and `pollFrequency`, the
  // alert poller's) and has its failures checked for a blocked device. Start-up, once.
  static void installStartupHooks(
      std::function<void(const nlohmann::json&)> pollFrequency = nullptr);

  // Sets the stored timeouts up again, subscribes to "QuelvixServerReached" and
  // "QuelvixServerUnreachable" and, with a heartbeat, starts it and beats once.
  explicit QXAccessManager(Options options);
  ~QXAccessManager() override;
  QXAccessManager(const QXAccessManager&) = delete;
  QXAccessManager& operator=(const QXAccessManager&) = delete;

  // Not owned. Once setDelegate returns, the previous delegate is no longer called (a prompt
  // it is showing on another thread is waited for).
  void setDelegate(QXAccessManagerDelegate* delegate);
  void setOfflineAccessPolicy(std::shared_ptr<QXOfflineAccessPolicy> policy);
  std::shared_ptr<QXOfflineAccessPolicy> offlineAccessPolicy() const;
  // This manager's receivers for QuelvixUserDataRequest::setPolicyReceivers.
  QuelvixUserDataRequest::PolicyReceivers policyReceivers();

  // Seconds; from the stored values at construction and from every user-settings reply.
  void setupAccessWithOfflineTimeout(long long offlineTimeout, long long autoLogoffTimeout);
  // kAccessAutoLogoff: user activity; kAccessOffline bits: one offline key access.
  void registerAccess(int flags);
  // Evaluates (mode 2: prompts when locked, waiting at most `timeoutSeconds`, 0 = no limit),
  // reports to the delegate, returns whether access is locked. The manager's lock is not held
  // while a prompt is up, so other evaluations and registerAccess never wait for the user;
  // a second prompter waits for the prompt already up (at most its own time-out) and uses
  // its outcome. On the main thread, while a prompt is up, the answer is "locked" at once.
  bool isLocked(int mode = kModeEvaluate, int timeoutSeconds = 0);
  // The parts of one evaluation, without prompting or reporting (the key manager's status).
  Evaluation evaluate();
  // Locks by hand, then evaluates.
  void lock();
  // Prompts through the delegate; true when still locked.
  bool unlock(int timeoutSeconds);
  // Unlocks with a password obtained elsewhere (one-shot commands). True when unlocked; else
  // `error` carries the text and title the prompt path would show (no password in it).
  bool unlockWithPassword(std::string_view password, Error* error = nullptr);
  // All three conditions reset (after a verified password).
  void resetAccess();
  bool shouldCache() override;
  // The result of the last evaluation.
  bool lockStatus() const { return lockStatus_.load(); }
  // One heartbeat: refresh the online state and the logoff managers, then isLocked(0).
  void heartBeat();

  // QXFileKeyDatabaseDelegate, forwarded to the offline policy.
  void setEncryptionKey(const std::optional<Bytes>& key, const std::string& username,
                        QXFileKeyDatabase& cache) override;
  std::optional<Bytes> getReadingEncryptionKeyForId(const std::string& username,
                                                    QXFileKeyDatabase& cache) override;
  std::optional<Bytes> getWritingEncryptionKeyForId(const std::string& username,
                                                    QXFileKeyDatabase& cache) override;

 private:
  struct Refusal {
    std::string text;
    std::string title;
  };
  Evaluation evaluateHoldingLock();
  // nullopt when `password` unlocked; otherwise what to tell the user.
  std::optional<Refusal> tryPassword(std::string_view password);
  std::optional<Refusal> offlineExpiredRefusal(QXOfflineAccessPolicy& policy);
  void notify(const Refusal& refusal);
  // Records and reports the result of an evaluation.
  void report(bool locked, int mode);

  Options options_;
  // Held for an evaluation, never while the user is asked.
  std::recursive_timed_mutex mutex_;
  QXAccessManagerDelegate* delegate_ = nullptr;  // guarded by mutex_
  std::atomic<bool> lockStatus_{false};
  // One prompt at a time, shown without mutex_.
  std::mutex promptMutex_;
  std::condition_variable promptEnded_;
  bool prompting_ = false;            // guarded by promptMutex_
  std::thread::id promptThread_;      // guarded by promptMutex_
  mutable std::mutex policyMutex_;
  std::shared_ptr<QXOfflineAccessPolicy> policy_;  // guarded by policyMutex_
  std::unique_ptr<Thread> heartBeatThread_;
  TimerHandle heartBeatTimer_;
  ObserverToken reachedObserver_;
  ObserverToken unreachableObserver_;
};

}  // namespace qx
