#pragma once

#include <memory>
#include <string_view>

#include "common/format/encryptor.h"

namespace qx {

class EncryptorFactory {
 public:
  // "AES_PBKDF2_TYPE" (any letter case) gives an AESEncryptorWithHmac; anything else null.
  static std::unique_ptr<Encryptor> encryptorForType(std::string_view type);
};

}  // namespace qx
