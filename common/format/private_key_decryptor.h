#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/format/openssl_handles.h"
#include "common/util/bytes.h"

namespace qx {

// Unwraps what PublicKeyEncryptor wrapped: the server's side, and the administrator's recovery
// path of quelvix-tool.
class PrivateKeyDecryptor {
 public:
  // PEM RSA private key, PKCS#8 or traditional, unencrypted; null otherwise.
  static std::unique_ptr<PrivateKeyDecryptor> fromPem(const std::string& pem);
  static std::unique_ptr<PrivateKeyDecryptor> fromPemFile(const std::string& path);

  std::optional<Bytes> decrypt(ByteView bytes) const;

 private:
  explicit PrivateKeyDecryptor(PKeyPtr key) : key_(std::move(key)) {}

  PKeyPtr key_;
};

}  // namespace qx
