/*
 * Online-only policy that keeps its state in CredentialsManager: the offline cache lifetime under
 * kLifetimeSetting, falling back to kDefaultCacheLifetime, and one key-cache encryption key. That
 * key is used for reading and writing every id; the id and database arguments are ignored.
 */
#include "common/server/qx_online_only_access_policy.h"

#include "common/server/credentials_manager.h"

namespace qx {

void QXOnlineOnlyAccessPolicy::setOfflineCacheLifetimeInSecs(long long seconds) {
  CredentialsManager::setNumberValue(seconds, kLifetimeSetting);
}

long long QXOnlineOnlyAccessPolicy::getOfflineCacheLifetimeInSecs() {
  return CredentialsManager::getNumberForKey(kLifetimeSetting).value_or(kDefaultCacheLifetime);
}

void QXOnlineOnlyAccessPolicy::setEncryptionKey(const std::optional<Bytes>& key,
                                                const std::string&, QXFileKeyDatabase&) {
  // A null key clears the stored key instead of leaving the old one.
  if (key) {
    CredentialsManager::setKeyCacheEncryptionKey(*key);
  } else {
    CredentialsManager::clearKeyCacheEncryptionKey();
  }
}

std::optional<Bytes> QXOnlineOnlyAccessPolicy::getReadingEncryptionKeyForId(const std::string&,
                                                                            QXFileKeyDatabase&) {
  return CredentialsManager::getKeyCacheEncryptionKey();
}

std::optional<Bytes> QXOnlineOnlyAccessPolicy::getWritingEncryptionKeyForId(const std::string&,
                                                                            QXFileKeyDatabase&) {
  return CredentialsManager::getKeyCacheEncryptionKey();
}

bool QXOnlineOnlyAccessPolicy::shouldCache() {
  auto lifetime = CredentialsManager::getNumberForKey(kLifetimeSetting);
  // Caching is on when no lifetime is stored or the stored value is positive. A stored 0 or
  // negative value turns caching off, and the getter then returns that value instead of the
  // default.
  return !lifetime || *lifetime > 0;
}

}  // namespace qx
