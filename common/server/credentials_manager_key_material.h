#pragma once

#include "common/format/user_key_material.h"

namespace qx {

// The signed-in user's key material as the container writer wants it, read from the credential
// record, the preferences and the device identity at each call.
class CredentialsManagerKeyMaterial : public UserKeyMaterial {
 public:
  std::optional<std::string> email() const override;
  std::optional<std::string> encryptionKeySalt() const override;
  std::optional<std::string> publicKey() const override;
  std::optional<std::string> publicKeyId() const override;
  std::optional<std::string> teamId() const override;
  std::string deviceId() const override;
};

}  // namespace qx
