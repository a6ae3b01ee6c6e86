#include "common/server/credentials_manager_key_material.h"

#include "common/server/credentials_manager.h"
#include "common/server/qxuuid_manager.h"

namespace qx {

std::optional<std::string> CredentialsManagerKeyMaterial::email() const { return CredentialsManager::getEmail(); }

std::optional<std::string> CredentialsManagerKeyMaterial::encryptionKeySalt() const {
  return CredentialsManager::getEncryptionKeySalt();
}

std::optional<std::string> CredentialsManagerKeyMaterial::publicKey() const {
  return CredentialsManager::getPublicKey();
}

std::optional<std::string> CredentialsManagerKeyMaterial::publicKeyId() const {
  return CredentialsManager::getPublicKeyId();
}

std::optional<std::string> CredentialsManagerKeyMaterial::teamId() const {
  return CredentialsManager::getStringForKey("team_id");
}

std::string CredentialsManagerKeyMaterial::deviceId() const { return QXUUIDManager::getUUID(); }

}  // namespace qx
