#pragma once

#include "common/keys/qx_file_key_database_delegate.h"

namespace qx {

// The offline-access rules as the access manager sees them: the offline manager implements it
// and is installed with QXAccessManager::setOfflineAccessPolicy(). The key-cache operations
// (QXFileKeyDatabaseDelegate) are forwarded to it unchanged.
//
// The access manager calls status(), registerAccess() and resetAccess() under its own lock;
// the key-cache operations arrive from the key manager's workers and the cache's queue.
class QXOfflineAccessPolicy : public QXFileKeyDatabaseDelegate {
 public:
  static constexpr int kOnline = 0;
  static constexpr int kOfflineUnlocked = 1;
  static constexpr int kOfflineExpired = 2;
  static constexpr int kOfflineLocked = 3;
  static constexpr long long kDefaultCacheLifetime = 86400;

  // 0 online, 1 offline and readable, 2 offline lifetime used up, 3 offline and the password is
  // needed. Asking moves the stored state between online and offline.
  virtual int status() = 0;
  // Refreshes the online flag (QXNetworkAccessManager::isOnline); called by the heartbeat.
  virtual void updateCache() = 0;
  // One key access while offline.
  virtual void registerAccess() = 0;
  // The password was verified.
  virtual void resetAccess() = 0;
  virtual void setOfflineCacheLifetimeInSecs(long long seconds) = 0;
  virtual long long getOfflineCacheLifetimeInSecs() = 0;
};

}  // namespace qx
