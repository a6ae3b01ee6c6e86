/*
 * Default engine behaviour: the decrypt path copies bytes unchanged, header and block size are
 * fixed at 16, the tag is empty and always validates, and parseFromJson refuses every descriptor.
 */
#include "common/format/decryptor.h"

#include <openssl/crypto.h>

#include "common/util/base64.h"

namespace qx {

Decryptor::~Decryptor() { OPENSSL_cleanse(decryptionKey_.data(), decryptionKey_.size()); }

bool Decryptor::setKeyFromBase64WebSafeString(const std::string& text) {
  auto decoded = Base64::decodeUrl(text);
  // A failed decode still returns true; the empty key is caught by later parsing.
  decryptionKey_ = decoded ? std::move(*decoded) : Bytes{};
  return true;
}

bool Decryptor::initDecryption(ByteView, std::uint32_t* blockSize, std::size_t* bytesConsumed) {
  if (blockSize != nullptr) *blockSize = 16;
  // Always reports 16 header bytes as consumed, whatever the header's real length.
  if (bytesConsumed != nullptr) *bytesConsumed = 16;
  return true;
}

std::optional<Bytes> Decryptor::decrypt(ByteView bytes, bool, std::size_t* bytesConsumed, bool* succeeded) {
  if (bytesConsumed != nullptr) *bytesConsumed = bytes.size();
  if (succeeded != nullptr) *succeeded = true;
  return Bytes(bytes.begin(), bytes.end());
}

bool Decryptor::decryptAppend(ByteView bytes, bool lastBuffer, Bytes& out, std::size_t* bytesConsumed) {
  bool succeeded = false;
  // Goes through the virtual decrypt, so a subclass that overrides only decrypt still appends
  // correctly; a failed piece appends nothing.
  const auto plain = decrypt(bytes, lastBuffer, bytesConsumed, &succeeded);
  if (!plain || !succeeded) return false;
  out.insert(out.end(), plain->begin(), plain->end());
  return true;
}

unsigned Decryptor::hmaclength() const { return 0; }
unsigned Decryptor::headerLength() const { return 16; }
bool Decryptor::validateHmac(ByteView) { return true; }
bool Decryptor::releaseDecryptor() { return true; }
bool Decryptor::parseFromJson(const nlohmann::json&) { return false; }

}  // namespace qx
