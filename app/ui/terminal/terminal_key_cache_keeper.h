#pragma once

#include "common/keys/qx_file_key_database_delegate.h"

namespace qx {

// Keeps the key cache's encryption key in the credential record for the one-shot commands,
// which run no access policy: reading and caching are always allowed while signed in.
class TerminalKeyCacheKeeper : public QXFileKeyDatabaseDelegate {
 public:
  void setEncryptionKey(const std::optional<Bytes>& key, const std::string& username,
                        QXFileKeyDatabase& cache) override;
  std::optional<Bytes> getReadingEncryptionKeyForId(const std::string& username, QXFileKeyDatabase& cache) override;
  std::optional<Bytes> getWritingEncryptionKeyForId(const std::string& username, QXFileKeyDatabase& cache) override;
  bool shouldCache() override { return true; }
};

}  // namespace qx
