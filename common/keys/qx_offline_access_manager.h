#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "common/server/qx_offline_access_policy.h"

namespace qx {

// The offline rules. Online, the key cache reads freely. Offline, reading needs the password:
// each unlock opens a window of 600 seconds or 100 key accesses, and the whole offline period
// (counted from going offline or from the last unlock) lasts the server-set lifetime, 86400
// seconds by default. The state lives in the credential record ("variables." settings) beside
// the cache key ("keycache.token"), so one-shot processes share it.
//
// Status: 0 online, 1 offline and readable, 2 offline lifetime used up, 3 offline and the
// password is needed. Asking moves the stored state between online and offline.
class QXOfflineAccessManager : public QXOfflineAccessPolicy {
 public:
  static constexpr std::chrono::seconds kUnlockWindow{600};
  static constexpr std::int64_t kUnlockAccessCount = 100;
  static constexpr std::chrono::seconds kUnlimitedWindow{315360000};
  static constexpr std::int64_t kUnlimitedAccessCount = INT64_MAX;

  static constexpr const char* kOfflineModeFlag = "offline_mode_flag";
  static constexpr const char* kOfflineModeTimestamp = "offline_mode_timestamp";
  static constexpr const char* kCacheKeyExpiry = "cache_key_expiry";
  static constexpr const char* kCacheKeyCount = "cache_key_reference_count_remaining";
  static constexpr const char* kCacheLifetime = "cache_lifetime_in_secs";

  struct Options {
    // Null: QXNetworkAccessManager::isOnline().
    std::function<bool()> isOnline;
    // Sends the queued offline uses (called when the network is back). Null: the default
    // reporter's reportNow().
    std::function<void()> reportAuditTrail;
  };

  // The process-wide manager (standard options), created on first use.
  static std::shared_ptr<QXOfflineAccessManager> defaultManager();

  QXOfflineAccessManager() : QXOfflineAccessManager(Options{}) {}
  explicit QXOfflineAccessManager(Options options);

  // QXOfflineAccessPolicy.
  int status() override;
  void updateCache() override;
  void registerAccess() override;
  void resetAccess() override;
  void setOfflineCacheLifetimeInSecs(long long seconds) override;
  long long getOfflineCacheLifetimeInSecs() override;

  // QXFileKeyDatabaseDelegate (the id and cache are not used: one key per machine account).
  void setEncryptionKey(const std::optional<Bytes>& key, const std::string& username, QXFileKeyDatabase& cache) override;
  std::optional<Bytes> getReadingEncryptionKeyForId(const std::string& username, QXFileKeyDatabase& cache) override;
  std::optional<Bytes> getWritingEncryptionKeyForId(const std::string& username, QXFileKeyDatabase& cache) override;
  bool shouldCache() override;

  // The last answer of updateCache(); the first status() asks when there is none yet.
  bool isOnline() const { return online_.load() == 1; }
  void setReportAuditTrail(std::function<void()> report);

  bool keyIsValidForReading();
  bool isOfflineAccessTimeout();
  void switchToOfflineState();
  void switchToOnlineState();
  void setOfflineAccessLocked();
  void setOfflineAccessUnlocked();
  void setOnlineAccess();

 private:
  std::function<bool()> isOnlineSource_;
  std::mutex reportMutex_;
  std::function<void()> reportAuditTrail_;
  // -1 not asked yet, 0 offline, 1 online.
  std::atomic<int> online_{-1};
};

}  // namespace qx
