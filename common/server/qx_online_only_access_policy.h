#pragma once

#include "common/server/qx_offline_access_policy.h"

namespace qx {

// The policy in force until the offline-access manager is installed: always online, the cache
// key read and written in the credential record, the lifetime kept in "cache_lifetime_in_secs".
class QXOnlineOnlyAccessPolicy : public QXOfflineAccessPolicy {
 public:
  static constexpr const char* kLifetimeSetting = "cache_lifetime_in_secs";

  int status() override { return kOnline; }
  void updateCache() override {}
  void registerAccess() override {}
  void resetAccess() override {}
  void setOfflineCacheLifetimeInSecs(long long seconds) override;
  long long getOfflineCacheLifetimeInSecs() override;

  void setEncryptionKey(const std::optional<Bytes>& key, const std::string& username,
                        QXFileKeyDatabase& cache) override;
  std::optional<Bytes> getReadingEncryptionKeyForId(const std::string& username,
                                                    QXFileKeyDatabase& cache) override;
  std::optional<Bytes> getWritingEncryptionKeyForId(const std::string& username,
                                                    QXFileKeyDatabase& cache) override;
  bool shouldCache() override;
};

}  // namespace qx
