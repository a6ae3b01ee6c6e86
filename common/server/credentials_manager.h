#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/util/bytes.h"
#include "common/util/error.h"

namespace qx {

class Preferences;
class SecretStore;

// The credential record: one secret-store item (service "com.quelvix.Quelvix", account
// "QuelvixKeys") holding a string map with the user's e-mail, OAuth token and secret, salt,
// key-cache key and the server-set settings ("variables." + name).
//
// Every change is a read-modify-write of the whole record, verified by reading it back. The key
// cache, offline access and the main thread all change the record, so every read-modify-write
// holds one process-wide lock (and an flock between processes): no update is lost. Secrets
// never appear in log lines or error texts.
class CredentialsManager {
 public:
  using Record = std::map<std::string, std::string>;
  using Date = std::chrono::system_clock::time_point;

  static constexpr const char* kService = "com.quelvix.Quelvix";
  static constexpr const char* kAccount = "QuelvixKeys";
  static constexpr const char* kVersion = "2";

  // Record keys.
  static constexpr const char* kEmailKey = "user.email";
  static constexpr const char* kTokenKey = "user.token.token";
  static constexpr const char* kSecretKey = "user.token.secret";
  static constexpr const char* kTimestampKey = "user.token.timestamp";
  static constexpr const char* kVersionKey = "credential_manager.version";
  static constexpr const char* kSaltKey = "user.salt";
  static constexpr const char* kKeyCacheKey = "keycache.token";
  static constexpr const char* kVariablePrefix = "variables.";
  // Preference keys (not secret, so not in the record).
  static constexpr const char* kPublicKeyPreference = "encryption.public_key";
  static constexpr const char* kPublicKeyIdPreference = "encryption.public_key_id";

  // Replaces the whole record by {email, token, secret, timestamp = now, version}; the salt,
  // key-cache key and settings are dropped.
  static bool setCredentialsWithEmail(const std::string& email, const std::string& token,
                                      const std::string& secret);
  // Sets the salt (keeping the rest); only when that write verified, stores the public key and
  // its identifier in the preferences.
  static bool setUserDataWithSalt(const std::string& salt, const std::string& publicKey,
                                  const std::string& publicKeyId);

  static std::optional<std::string> getEmail();
  static std::optional<std::string> getToken();
  static std::optional<std::string> getSecret();
  static std::optional<std::string> getLoginTimestamp();
  static std::optional<std::string> getEncryptionKeySalt();
  static std::optional<std::string> getPublicKey();
  static std::optional<std::string> getPublicKeyId();

  static std::optional<Bytes> getKeyCacheEncryptionKey();
  static bool setKeyCacheEncryptionKey(ByteView key);
  static bool clearKeyCacheEncryptionKey();

  // Named settings ("variables." + name). Setting nullopt removes the entry. Numbers are
  // decimal text; dates are UTC ISO 8601 text, so a change of locale never makes them unreadable.
  static std::optional<std::string> getStringForKey(const std::string& name);
  static bool setStringValue(const std::optional<std::string>& value, const std::string& name);
  static std::optional<long long> getNumberForKey(const std::string& name);
  static bool setNumberValue(std::optional<long long> value, const std::string& name);
  static std::optional<Date> getDateForKey(const std::string& name);
  static bool setDateValue(std::optional<Date> value, const std::string& name);

  // Sign-out: keeps only the version and the e-mail. Also forgets the public key preferences.
  static bool clearAccessCredentials();
  // Keeps only the version. Also forgets the public key preferences.
  static bool clearAll();
  // E-mail, token and token secret all present.
  static bool isLoggedIn();

  // Start-up upgrade: legacy separate items become the record; a record without a version is
  // reduced to {version, e-mail}, so the user signs in again with the e-mail pre-filled.
  static bool migrateKeyChain();

  // One read-modify-write under the record lock, verified by read-back. `change` returns false
  // to leave the record as it is (the call then returns true). A record that cannot be read
  // because the store failed is never replaced. `change` must not call back into this class.
  static bool updateRecord(const std::function<bool(Record&)>& change, Error* error = nullptr);
  // The whole record (empty when there is none); nullopt when the store failed.
  static std::optional<Record> readRecord(Error* error = nullptr);

  // Moves on whenever the record or the public key preferences may have changed, in this process
  // (a counter) or in another (a counter kept in the record lock file, raised under that lock
  // after every change). Read it before the record: what was read under one generation may be
  // reused while the generation stays the same. nullopt when it cannot be known.
  struct Generation {
    std::uint64_t local = 0;
    std::uint64_t shared = 0;
    std::uint64_t lockDevice = 0;  // a lock file made anew starts its counter again
    std::uint64_t lockInode = 0;
    bool operator==(const Generation&) const = default;
  };
  static std::optional<Generation> recordGeneration();

  // The store holding the record. Chosen on first use (SecretStore::openDefault()); start-up and
  // tests may set it. `lockPath` is the file flocked around every change (default: in the
  // store's private folder).
  static void setSecretStore(std::shared_ptr<SecretStore> store, std::string lockPath = {});
  static std::shared_ptr<SecretStore> secretStore();
  // The preferences holding the public key (default: Preferences::standard()).
  static void setPreferences(Preferences* preferences);

  // Text forms of the typed values, shared with whoever shows them.
  static std::string formatDate(Date date);
  static std::optional<Date> parseDate(const std::string& text);
};

}  // namespace qx
