#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "common/format/user_key_material.h"
#include "common/server/credentials_manager.h"

namespace qx {

// The signed-in user's key material as the container writer wants it, from the credential
// record, the preferences and the device identity. One reading serves every later call until the
// record's generation moves (a sign-out or sign-in, here or in another process), so a write-back
// costs one small file read instead of a locked record read per field.
class CredentialsManagerKeyMaterial : public UserKeyMaterial {
 public:
  std::optional<std::string> email() const override;
  std::optional<std::string> encryptionKeySalt() const override;
  std::optional<std::string> publicKey() const override;
  std::optional<std::string> publicKeyId() const override;
  std::optional<std::string> teamId() const override;
  std::string deviceId() const override;

 private:
  struct Snapshot {
    std::optional<std::string> email;
    std::optional<std::string> salt;
    std::optional<std::string> publicKey;
    std::optional<std::string> publicKeyId;
    std::optional<std::string> team;
  };
  // The current material: the kept one while the generation is unchanged, else read afresh.
  Snapshot current() const;

  mutable std::mutex mutex_;
  mutable std::optional<CredentialsManager::Generation> generation_;  // of snapshot_; none: unusable
  mutable Snapshot snapshot_;
};

}  // namespace qx
