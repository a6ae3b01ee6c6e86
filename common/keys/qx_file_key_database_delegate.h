#pragma once

#include <optional>
#include <string>

#include "common/util/bytes.h"

namespace qx {

class QXFileKeyDatabase;

// Keeper of the cache encryption key. The database never stores that key: it asks for it on
// every use, and the keeper decides whether reading is allowed at that moment.
class QXFileKeyDatabaseDelegate {
 public:
  virtual ~QXFileKeyDatabaseDelegate() = default;

  // Stores the key, or forgets it when `key` is empty.
  virtual void setEncryptionKey(const std::optional<Bytes>& key, const std::string& username,
                                QXFileKeyDatabase& cache) = 0;
  // The key when reading the cache is allowed now; empty otherwise.
  virtual std::optional<Bytes> getReadingEncryptionKeyForId(const std::string& username,
                                                            QXFileKeyDatabase& cache) = 0;
  // The key whenever one is stored.
  virtual std::optional<Bytes> getWritingEncryptionKeyForId(const std::string& username,
                                                            QXFileKeyDatabase& cache) = 0;
  // Whether new keys may be stored at all.
  virtual bool shouldCache() = 0;
};

}  // namespace qx
