#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/format/file_key_store.h"
#include "common/keys/qx_file_key_database_delegate.h"
#include "common/keys/sqlite_read_pool.h"
#include "common/keys/sqlite_write_queue.h"
#include "common/util/bytes.h"

namespace qx {

// The local cache of key descriptors, one row per fingerprint in "FileKeys.sqlite". Every
// descriptor is stored encrypted under the cache encryption key, which only the delegate holds.
// Writes go through one serial queue and the caller waits until they are durable; each lookup
// reads through a connection of its own (borrowed from a pool) so it never waits behind the queue.
class QXFileKeyDatabase : public FileKeyStore {
 public:
  using Synchronous = SqliteWriteQueue::Synchronous;
  struct Options {
    // Empty: cacheLocationForUser().
    std::string cachePath;
    // NORMAL with a deferred sync: a folder of many small files does not pay one sync per key.
    Synchronous synchronous = Synchronous::Normal;
  };

  // Sign-in: a new default cache, emptied, with a key derived from `password`.
  static bool initDefaultCacheForUser(const std::string& user, const std::string& password,
                                      QXFileKeyDatabaseDelegate* delegate);
  // Start-up while signed in: a new default cache on the existing file, rebuilt empty when the
  // file is damaged or not ours. Always true.
  static bool loadDefaultCacheForUser(const std::string& user, QXFileKeyDatabaseDelegate* delegate);
  // The current default cache; null (and a log line) before the first init or load. A caller
  // keeps the instance it got alive even when a sign-in replaces the default meanwhile.
  static std::shared_ptr<QXFileKeyDatabase> defaultCache();
  // Drops the default cache (sign-out, tests) after closing it.
  static void resetDefaultCache();

  static std::string cacheLocationForUser(const std::string& user);
  // PBKDF2-HMAC-SHA1 over the whole UTF-8 password, 1000 rounds, salt one zero byte, 32 bytes.
  static std::optional<Bytes> generateEncryptionKeyFromPassword(std::string_view password);
  // AES-256-CBC, zero IV, PKCS#7; the ciphertext as base64url without padding.
  static std::optional<std::string> encrypt(std::string_view text, ByteView key);
  // Empty when the text is not base64url, the key is wrong or the result is not UTF-8.
  static std::optional<std::string> decrypt(std::string_view text, ByteView key);

  QXFileKeyDatabase();
  explicit QXFileKeyDatabase(Options options);
  ~QXFileKeyDatabase() override;
  QXFileKeyDatabase(const QXFileKeyDatabase&) = delete;
  QXFileKeyDatabase& operator=(const QXFileKeyDatabase&) = delete;

  bool initCacheForUser(const std::string& user, const std::string& password, QXFileKeyDatabaseDelegate* delegate);
  bool loadCacheForUser(const std::string& user, QXFileKeyDatabaseDelegate* delegate);

  std::optional<std::string> getFileKeyForFingerprint(const std::string& fingerprint) const;
  // Stores or replaces the row and returns once it is committed. True in every case: a key
  // that could not be stored is logged and later fetched from the server again.
  bool addFileKey(const std::string& descriptorText, const std::string& fingerprintText) override;
  bool removeFileKeyForFingerPrint(const std::string& fingerprint);
  std::set<std::string> getAllCachedFingerprints() const;
  bool testPassword(std::string_view password) const;
  bool cacheExists() const;
  bool clearCache();
  // Sign-out that keeps the rows: closes the connection and stops the queue.
  bool closeCache();
  // Sign-out that clears the user's data: also deletes the file and has the key forgotten.
  bool deleteCache();

  const std::string& cachePath() const { return cachePath_; }
  const std::string& username() const { return username_; }
  // Write transactions committed so far (queued writes share one).
  std::uint64_t commitCount() const;
  // Deferred syncs of committed writes so far.
  std::uint64_t syncCount() const;

 private:
  std::shared_ptr<SqliteWriteQueue> queue() const;
  bool openQueue();
  bool checkTables() const;
  bool setupTables();
  void removeDatabaseFiles() const;
  std::optional<Bytes> getEncryptionKey(bool forReading) const;

  const Options options_;
  std::string cachePath_;
  std::string username_;
  QXFileKeyDatabaseDelegate* delegate_ = nullptr;

  mutable std::mutex queueMutex_;
  std::shared_ptr<SqliteWriteQueue> dbQueue_;
  mutable SqliteReadPool lookupReaders_;
};

}  // namespace qx
