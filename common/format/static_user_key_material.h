/*
 * Implements UserKeyMaterial by returning each public field as stored: a tool or test fills the
 * fields, and an optional left unset makes its accessor return nullopt.
 */
#pragma once

#include "common/format/user_key_material.h"

namespace qx {

// Key material held in plain fields (command-line tools, tests).
struct StaticUserKeyMaterial : public UserKeyMaterial {
  std::optional<std::string> emailValue;
  std::optional<std::string> saltText;
  std::optional<std::string> publicKeyText;
  std::optional<std::string> publicKeyIdValue;
  std::optional<std::string> teamJson;
  // Left empty, deviceId reports that no identifier could be made.
  std::string deviceIdValue;

  std::optional<std::string> email() const override { return emailValue; }
  std::optional<std::string> encryptionKeySalt() const override { return saltText; }
  std::optional<std::string> publicKey() const override { return publicKeyText; }
  std::optional<std::string> publicKeyId() const override { return publicKeyIdValue; }
  // Hands out the stored team JSON text unchanged; nullopt means no team is stored.
  std::optional<std::string> teamId() const override { return teamJson; }
  std::string deviceId() const override { return deviceIdValue; }
};

}  // namespace qx
