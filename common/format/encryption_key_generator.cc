/*
 * Derives two keys from one file hash: the salt gives the AES key and the bitwise-inverted salt
 * gives the HMAC key. The two keys therefore differ, yet each depends only on the hash and the
 * salt.
 */
#include "common/format/encryption_key_generator.h"

#include "common/util/digest.h"
#include "common/util/log.h"

namespace qx {

EncryptionKeyGenerator EncryptionKeyGenerator::generatorForHash(ByteView fileHash, ByteView salt) {
  return EncryptionKeyGenerator(Bytes(fileHash.begin(), fileHash.end()), Bytes(salt.begin(), salt.end()));
}

std::optional<Bytes> EncryptionKeyGenerator::encryptionKey() const { return keyFromHash(fileHash_, salt_); }

std::optional<Bytes> EncryptionKeyGenerator::hmacKey() const { return keyFromHash(fileHash_, invertedSalt(salt_)); }

Bytes EncryptionKeyGenerator::invertedSalt(ByteView salt) {
  Bytes out(salt.begin(), salt.end());
  // For example, salt byte 0x0F becomes 0xF0; an empty salt stays empty.
  for (auto& b : out) b = static_cast<std::uint8_t>(~b);
  return out;
}

std::optional<Bytes> EncryptionKeyGenerator::keyFromHash(ByteView hash, ByteView salt) {
  // OpenSSL wants a valid pointer even for an empty salt.
  static const std::uint8_t kNothing = 0;
  const ByteView s = salt.empty() ? ByteView(&kNothing, 0) : salt;
  auto key = Digest::pbkdf2Sha1(hash, s, kIterations, kKeyLength);
  // A failure or a result of the wrong length is logged and yields nullopt.
  if (!key || key->size() != kKeyLength) {
    Log::write("PROBLEM: failed to generate encryption key");
    return std::nullopt;
  }
  return key;
}

}  // namespace qx
