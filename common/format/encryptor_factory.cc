/*
 * Only the PBKDF2 AES type can be written; the other types the decryptor factory accepts have no
 * encryptor.
 */
#include "common/format/encryptor_factory.h"

#include "common/format/aes_encryptor_with_hmac.h"
#include "common/format/ascii_case.h"

namespace qx {

std::unique_ptr<Encryptor> EncryptorFactory::encryptorForType(std::string_view type) {
  if (equalsIgnoringAsciiCase(type, "AES_PBKDF2_TYPE")) return std::make_unique<AESEncryptorWithHmac>();
  return nullptr;
}

}  // namespace qx
