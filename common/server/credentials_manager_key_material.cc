/*
 * Reads the signed-in user's key material for the container writer and keeps it until the
 * credential record changes. `current()` takes the record's generation under `mutex_`, returns the
 * kept `Snapshot` when that generation matches the stored one, and otherwise reads the e-mail,
 * salt and team from the record and the public key and key id from CredentialsManager. Every
 * public getter goes through `current()`, so a change of user reaches the next call, while
 * `deviceId()` reads the device identity on each call.
 */
#include "common/server/credentials_manager_key_material.h"

#include "common/server/qxuuid_manager.h"

namespace qx {
namespace {

std::optional<std::string> field(const CredentialsManager::Record& record, const std::string& key) {
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  return it->second;
}

}  // namespace

CredentialsManagerKeyMaterial::Snapshot CredentialsManagerKeyMaterial::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Read before the record: a change after this point moves it, and the next call reads again.
  const auto generation = CredentialsManager::recordGeneration();
  // A hit needs both generations present and equal, so after a failed read or an unknown
  // generation the next call always reads again.
  if (generation && generation_ && *generation == *generation_) return snapshot_;

  Snapshot fresh;
  const auto record = CredentialsManager::readRecord();
  if (record) {
    fresh.email = field(*record, CredentialsManager::kEmailKey);
    fresh.salt = field(*record, CredentialsManager::kSaltKey);
    // The team is kept as a record variable, so its key is the variable prefix followed by
    // "team_id".
    fresh.team = field(*record, std::string(CredentialsManager::kVariablePrefix) + "team_id");
  }
  // The public key and its id are read even when the record could not be read, so they can be
  // present while the record fields are empty.
  fresh.publicKey = CredentialsManager::getPublicKey();
  fresh.publicKeyId = CredentialsManager::getPublicKeyId();
  // A store that failed is asked again next time rather than remembered as empty.
  generation_ = record ? generation : std::nullopt;
  snapshot_ = fresh;
  return fresh;
}

std::optional<std::string> CredentialsManagerKeyMaterial::email() const { return current().email; }

std::optional<std::string> CredentialsManagerKeyMaterial::encryptionKeySalt() const { return current().salt; }

std::optional<std::string> CredentialsManagerKeyMaterial::publicKey() const { return current().publicKey; }

std::optional<std::string> CredentialsManagerKeyMaterial::publicKeyId() const { return current().publicKeyId; }

std::optional<std::string> CredentialsManagerKeyMaterial::teamId() const { return current().team; }

std::string CredentialsManagerKeyMaterial::deviceId() const { return QXUUIDManager::getUUID(); }

}  // namespace qx
