/*
 * Chooses a decryption engine from the descriptor's "type" and lets that engine check the
 * remaining fields.
 */
#include "common/format/decryptor_factory.h"

#include "common/format/aes_decryptor.h"
#include "common/format/aes_decryptor_with_hmac.h"
#include "common/format/ascii_case.h"

namespace qx {

std::unique_ptr<Decryptor> DecryptorFactory::decryptorFromJson(const nlohmann::json& descriptor) {
  if (!descriptor.is_object()) return nullptr;
  const auto it = descriptor.find("type");
  if (it == descriptor.end() || !it->is_string()) return nullptr;
  const auto& type = it->get_ref<const std::string&>();
  std::unique_ptr<Decryptor> engine;
  if (equalsIgnoringAsciiCase(type, "AES_NOAUTH_TYPE")) {
    engine = std::make_unique<AESDecryptor>();
  } else if (equalsIgnoringAsciiCase(type, "AES_TYPE") || equalsIgnoringAsciiCase(type, "AES_PBKDF2_TYPE")) {
    engine = std::make_unique<AESDecryptorWithHmac>();
  } else {
    return nullptr;
  }
  // An engine that rejects its descriptor is destroyed here, and null is returned.
  if (!engine->parseFromJson(descriptor)) return nullptr;
  return engine;
}

}  // namespace qx
