#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/util/bytes.h"

struct sqlite3;

namespace qx::devserver {

struct UserRecord {
  std::int64_t id = 0;
  std::string email;
  std::string firstName;
  std::string lastName;
  std::string passwordHash;
  std::string salt;  // base64url, handed to the client as "user_salt"
  std::optional<std::int64_t> teamId;
  std::string teamName;
  std::int64_t pwdChangedTime = 0;
};

struct KeyRecord {
  std::string keyId;
  std::int64_t userId = 0;
  std::string publicKey;  // base64url DER SubjectPublicKeyInfo
  Bytes privateKeyDer;    // stays in the database and in memory of this process
};

struct DeviceRecord {
  std::int64_t id = 0;
  std::int64_t userId = 0;
  std::string deviceId;
  std::string name;
  bool blocked = false;
  std::optional<std::string> token;
  std::optional<std::string> tokenSecret;
  std::optional<std::int64_t> lastSeen;
};

struct AuditEntry {
  std::string deviceId;
  std::string fingerprint;
  std::string path;
  std::string operation;
  std::int64_t time = 0;      // the access time: the replayed "timestamp" or the arrival time
  std::int64_t received = 0;  // when the server got the request
  std::string result;         // "granted", "denied", "device_blocked", ...
};

struct ShareRecord {
  std::string linkId;
  std::string deviceId;
  std::string serviceName;
  std::string cloudUsername;
  std::string path;
  std::string toUser;
  std::string expiry;
  std::int64_t created = 0;
};

// All server state, in one SQLite database (WAL) inside the data folder. Safe to use from many
// threads; other processes (the admin command) may use the same file at the same time.
class Store {
 public:
  static constexpr const char* kFileName = "quelvix-server.sqlite";

  static std::unique_ptr<Store> open(const std::string& dataDir, std::string* error);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Server-wide settings ("consumer_key", "consumer_secret", "tls_cert").
  std::optional<std::string> setting(const std::string& name);
  bool setSetting(const std::string& name, const std::string& value);

  enum class CreateResult { Created, Exists, Failed };
  CreateResult createUser(const UserRecord& user, const KeyRecord& key,
                          const std::optional<std::string>& teamName, std::int64_t now);
  std::optional<UserRecord> userByEmail(const std::string& email);
  std::optional<UserRecord> userById(std::int64_t id);
  bool setPassword(std::int64_t userId, const std::string& passwordHash, std::int64_t now);
  // Empty name removes the user from its team; a new name creates the team.
  bool setTeam(std::int64_t userId, const std::string& teamName);

  std::map<std::string, std::string> policies(std::int64_t userId);
  bool setPolicy(std::int64_t userId, const std::string& name, const std::string& value);

  std::optional<KeyRecord> keyForUser(std::int64_t userId);
  std::optional<KeyRecord> keyById(const std::string& keyId);

  std::optional<DeviceRecord> device(std::int64_t userId, const std::string& deviceId);
  std::optional<DeviceRecord> deviceByToken(const std::string& token);
  std::vector<DeviceRecord> devices(std::int64_t userId);
  // Creates or renames the device and replaces its token; refuses (false) a blocked device.
  bool issueToken(std::int64_t userId, const std::string& deviceId, const std::string& name,
                  const std::string& token, const std::string& tokenSecret, std::int64_t now);
  bool setBlocked(std::int64_t userId, const std::string& deviceId, bool blocked);
  void touchDevice(std::int64_t deviceRowId, std::int64_t now);

  // How long a nonce is remembered after its timestamp: twice the +-300 s in which a signed
  // request is accepted, so no request that can still pass the timestamp check is forgotten.
  // One figure for every caller: a purge by one caller removes the nonces of all of them.
  static constexpr std::int64_t kNonceLifetime = 600;

  // Remembers a nonce; false when the same (consumer, token, nonce) was seen before. Nonces
  // whose timestamp is more than kNonceLifetime before `now` are dropped.
  bool useNonce(const std::string& consumer, const std::string& token, const std::string& nonce,
                std::int64_t timestamp, std::int64_t now);

  bool addAudit(std::int64_t userId, const AuditEntry& entry);
  std::vector<AuditEntry> audit(std::int64_t userId, std::size_t limit = 0);

  bool setLegacyKey(const std::string& fingerprint, const std::string& descriptor,
                    std::optional<std::int64_t> ownerId);
  struct LegacyKey {
    std::string descriptor;
    std::optional<std::int64_t> ownerId;
  };
  std::optional<LegacyKey> legacyKey(const std::string& fingerprint);

  // The first descriptor a user is given for a fingerprint under a key stays bound to it for
  // that user; the binding of the key's owner holds for every reader. So no one can block the
  // owner's own file by sending its fingerprint first, while a second, different descriptor
  // for a fingerprint the owner (or the same reader) already resolved is refused.
  enum class BindResult { Bound, Conflict, Failed };
  BindResult bindFingerprint(const std::string& fingerprint, const std::string& keyId,
                             std::int64_t ownerId, std::int64_t requesterId,
                             ByteView descriptorHash);

  std::optional<std::int64_t> addAlert(std::int64_t userId, const std::string& body,
                                       std::int64_t now);
  bool removeAlert(std::int64_t userId, std::int64_t alertId);
  std::vector<std::pair<std::int64_t, std::string>> activeAlerts(std::int64_t userId);

  bool addShare(std::int64_t userId, const ShareRecord& share);
  std::vector<ShareRecord> shares(std::int64_t userId, std::size_t limit = 0);
  // The share behind a link and the e-mail of the user who made it.
  std::optional<std::pair<ShareRecord, std::string>> shareByLink(const std::string& linkId);

 private:
  explicit Store(sqlite3* db);
  bool exec(const char* sql);
  std::optional<std::int64_t> teamIdFor(const std::string& name);
  std::optional<UserRecord> userWhere(const char* sql, const std::string* text, std::int64_t id);

  sqlite3* db_;
  std::recursive_mutex mutex_;
};

}  // namespace qx::devserver
