/*
 * Stores and hands out the key cache's encryption key through the credential record and ignores
 * the cache passed in. Reading and writing share one lookup, which answers only for the signed-in
 * user.
 */
#include "app/ui/terminal/terminal_key_cache_keeper.h"

#include "common/server/credentials_manager.h"

namespace qx {

void TerminalKeyCacheKeeper::setEncryptionKey(const std::optional<Bytes>& key, const std::string& username,
                                              QXFileKeyDatabase& cache) {
  (void)username;
  (void)cache;
  // An absent or empty key clears the stored key rather than storing nothing.
  if (key && !key->empty()) {
    CredentialsManager::setKeyCacheEncryptionKey(*key);
  } else {
    CredentialsManager::clearKeyCacheEncryptionKey();
  }
}

std::optional<Bytes> TerminalKeyCacheKeeper::getReadingEncryptionKeyForId(const std::string& username,
                                                                          QXFileKeyDatabase& cache) {
  return getWritingEncryptionKeyForId(username, cache);
}

std::optional<Bytes> TerminalKeyCacheKeeper::getWritingEncryptionKeyForId(const std::string& username,
                                                                          QXFileKeyDatabase& cache) {
  (void)cache;
  // A username other than the recorded email gets no key, and so does a call made when no email is
  // recorded.
  if (CredentialsManager::getEmail() != username) return std::nullopt;
  return CredentialsManager::getKeyCacheEncryptionKey();
}

}  // namespace qx
