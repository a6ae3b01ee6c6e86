#pragma once

#include "common/format/decryptor.h"
#include "common/format/openssl_handles.h"

namespace qx {

// AES-CBC without authentication ("AES_NOAUTH_TYPE"). Padding is removed by the engine from the
// last piece, not by the cipher.
class AESDecryptor : public Decryptor {
 public:
  static constexpr unsigned kHeaderLength = 16;

  AESDecryptor() = default;

  bool initDecryption(ByteView header, std::uint32_t* blockSize, std::size_t* bytesConsumed) override;
  std::optional<Bytes> decrypt(ByteView bytes, bool lastBuffer, std::size_t* bytesConsumed,
                               bool* succeeded) override;
  bool decryptAppend(ByteView bytes, bool lastBuffer, Bytes& out, std::size_t* bytesConsumed) override;
  unsigned hmaclength() const override { return 0; }
  unsigned headerLength() const override { return kHeaderLength; }
  bool validateHmac(ByteView) override { return true; }
  bool releaseDecryptor() override;
  bool parseFromJson(const nlohmann::json& descriptor) override;

  const Bytes& initialVector() const { return initialVector_; }

 protected:
  // "size" may be a decimal string or a JSON number; 0 when it is neither.
  static std::uint32_t sizeFromJson(const nlohmann::json& value);

 private:
  Bytes initialVector_;
  CipherCtxPtr cryptor_;
};

}  // namespace qx
