#pragma once

#include "common/format/background_hmac_sha1.h"
#include "common/format/encryptor.h"
#include "common/format/hmac_sha1_stream.h"
#include "common/format/openssl_handles.h"

namespace qx {

// AES-CBC with PKCS#7 padding and a running HMAC-SHA1 over IV and ciphertext. The IV is derived
// from the key (first 16 bytes of SHA-1(key)), so equal keys give equal payloads.
class AESEncryptorWithHmac : public Encryptor {
 public:
  static constexpr unsigned kHeaderLength = 16;
  static constexpr unsigned kHmacLength = 20;

  AESEncryptorWithHmac();
  ~AESEncryptorWithHmac() override;

  bool setKey(ByteView key) override;
  bool setEncryptorHmacKey(ByteView key) override;
  nlohmann::json getEncryptionKeyData() const override;
  std::optional<Bytes> initializeEncryptionReturningHeaderAndBlockSize(std::uint32_t* blockSize) override;
  std::optional<Bytes> getHmacForBuffer(ByteView bytes) override;
  std::optional<Bytes> encrypt(ByteView bytes, bool lastBuffer, std::size_t* bytesConsumed,
                               bool* succeeded) override;
  unsigned hmaclength() const override { return kHmacLength; }
  unsigned headerLength() const override { return kHeaderLength; }
  std::optional<Bytes> getHmac() override;
  bool releaseEncryptor() override;

  const Bytes& initialVector() const { return initialVector_; }
  const std::string& hmacType() const { return hmacType_; }
  std::uint32_t hmacSize() const { return hmacSize_; }

 private:
  Bytes initialVector_;
  CipherCtxPtr cryptor_;
  bool finished_ = false;  // the last piece was processed; the cipher accepts nothing more
  std::string hmacType_;
  std::uint32_t hmacSize_;
  BackgroundHmacSha1 hmacContext_;  // long payloads are MAC-ed beside the cipher
  std::uint32_t hmacOutputSize_;
};

}  // namespace qx
