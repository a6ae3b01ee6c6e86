#pragma once

#include <optional>

#include "common/util/bytes.h"

namespace qx {

// Convergent per-file keys: PBKDF2-HMAC-SHA1 of the file hash under the user salt (AES key) and
// under the bitwise-inverted salt (HMAC key), 1000 iterations, 32 bytes each.
class EncryptionKeyGenerator {
 public:
  static constexpr int kIterations = 1000;
  static constexpr std::size_t kKeyLength = 32;

  // The salt is the user's decoded salt; callers holding no salt pass an empty one.
  static EncryptionKeyGenerator generatorForHash(ByteView fileHash, ByteView salt);

  std::optional<Bytes> encryptionKey() const;
  std::optional<Bytes> hmacKey() const;
  static std::optional<Bytes> keyFromHash(ByteView hash, ByteView salt);
  static Bytes invertedSalt(ByteView salt);

  const Bytes& fileHash() const { return fileHash_; }
  const Bytes& salt() const { return salt_; }

 private:
  EncryptionKeyGenerator(Bytes fileHash, Bytes salt) : fileHash_(std::move(fileHash)), salt_(std::move(salt)) {}

  Bytes fileHash_;
  Bytes salt_;
};

}  // namespace qx
