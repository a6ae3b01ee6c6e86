#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "common/format/openssl_handles.h"
#include "common/util/bytes.h"

namespace qx {

// Wraps key descriptors with the user's RSA public key (OAEP, SHA-1, MGF1-SHA-1, empty label).
class PublicKeyEncryptor {
 public:
  // `text`: base64url of a DER SubjectPublicKeyInfo holding an RSA key; null otherwise.
  static std::unique_ptr<PublicKeyEncryptor> encryptorFromX509Certificate(std::string_view text);

  // Ciphertext as long as the modulus; nullopt without a key or for input the key cannot take.
  std::optional<Bytes> encrypt(ByteView bytes) const;
  void releaseKey() { publicEncryptionKey_.reset(); }
  // Modulus length in bytes (0 without a key).
  std::size_t modulusLength() const;

 private:
  explicit PublicKeyEncryptor(PKeyPtr key) : publicEncryptionKey_(std::move(key)) {}

  PKeyPtr publicEncryptionKey_;
};

}  // namespace qx
