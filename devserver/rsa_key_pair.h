#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/util/bytes.h"

struct evp_pkey_st;

namespace qx::devserver {

// A user's RSA key pair. The public half travels as base64url of its DER SubjectPublicKeyInfo;
// the private half is kept as DER in the database only.
class RsaKeyPair {
 public:
  static constexpr int kBits = 3072;

  static std::optional<RsaKeyPair> generate(int bits = kBits);
  static std::optional<RsaKeyPair> fromPrivateDer(ByteView der);

  std::string publicKeyText() const;
  Bytes privateKeyDer() const;

  // RSA-OAEP with SHA-1 and MGF1-SHA-1, empty label.
  std::optional<Bytes> decrypt(ByteView ciphertext) const;
  static std::optional<Bytes> encryptFor(const std::string& publicKeyText, ByteView plaintext);

 private:
  explicit RsaKeyPair(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace qx::devserver
