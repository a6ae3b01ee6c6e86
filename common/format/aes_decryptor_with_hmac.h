/*
 * Declares the AES decryptor that also checks a 20-byte HMAC-SHA1 tag taken from the key
 * descriptor.
 */
#pragma once

#include "common/format/aes_decryptor.h"
#include "common/format/background_hmac_sha1.h"

namespace qx {

// AES-CBC with HMAC-SHA1 over IV and ciphertext ("AES_TYPE", "AES_PBKDF2_TYPE").
class AESDecryptorWithHmac : public AESDecryptor {
 public:
  // Length in bytes of an HMAC-SHA1 tag.
  static constexpr unsigned kHmacLength = 20;

  AESDecryptorWithHmac() = default;
  ~AESDecryptorWithHmac() override;

  bool initDecryption(ByteView header, std::uint32_t* blockSize, std::size_t* bytesConsumed) override;
  bool decryptAppend(ByteView bytes, bool lastBuffer, Bytes& out, std::size_t* bytesConsumed) override;
  unsigned hmaclength() const override { return kHmacLength; }
  bool validateHmac(ByteView bytes) override;
  bool releaseDecryptor() override;
  bool parseFromJson(const nlohmann::json& descriptor) override;
  // The parsed HMAC key doubles as the key for version 2 container metadata.
  ByteView metadataHmacKey() const override { return hmacKey_; }

  const std::string& hmacType() const { return hmacType_; }
  const Bytes& hmacKey() const { return hmacKey_; }
  std::uint32_t hmacSize() const { return hmacSize_; }

 private:
  std::string hmacType_;
  Bytes hmacKey_;
  // Bits as read from the descriptor's "size"; parseFromJson requires it to be nonzero.
  std::uint32_t hmacSize_ = 0;
  BackgroundHmacSha1 hmacContext_;  // long payloads are MAC-ed on a second core
  // Set to kHmacLength at initDecryption; validateHmac rejects tags of any other length.
  std::uint32_t hmacOutputSize_ = 0;
};

}  // namespace qx
