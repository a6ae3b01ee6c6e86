#pragma once

#include <optional>
#include <string>

namespace qx {

// What the container writer needs to know about the signed-in user. The credential store
// implements it; quelvix-tool fills a StaticUserKeyMaterial from its command line.
class UserKeyMaterial {
 public:
  virtual ~UserKeyMaterial() = default;

  virtual std::optional<std::string> email() const = 0;
  // base64url text of the user salt, as the server handed it out.
  virtual std::optional<std::string> encryptionKeySalt() const = 0;
  // base64url text of a DER SubjectPublicKeyInfo (RSA).
  virtual std::optional<std::string> publicKey() const = 0;
  virtual std::optional<std::string> publicKeyId() const = 0;
  // The stored team as JSON text; nullopt when none is stored.
  virtual std::optional<std::string> teamId() const = 0;
  // Empty when no identifier could be made.
  virtual std::string deviceId() const = 0;
};

}  // namespace qx
