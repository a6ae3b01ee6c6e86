/*
 * Refusing defaults: setters return false, there is no header, tag or descriptor, and encrypt
 * zeroes its out-parameters.
 */
#include "common/format/encryptor.h"

namespace qx {

bool Encryptor::setKey(ByteView) { return false; }
bool Encryptor::setEncryptorHmacKey(ByteView) { return false; }
nlohmann::json Encryptor::getEncryptionKeyData() const { return nullptr; }

std::optional<Bytes> Encryptor::initializeEncryptionReturningHeaderAndBlockSize(std::uint32_t*) {
  return std::nullopt;
}

std::optional<Bytes> Encryptor::getHmacForBuffer(ByteView) { return std::nullopt; }

std::optional<Bytes> Encryptor::encrypt(ByteView, bool, std::size_t* bytesConsumed, bool* succeeded) {
  // Out-parameters are set even though nothing is produced, so callers read 0 and false.
  if (bytesConsumed != nullptr) *bytesConsumed = 0;
  if (succeeded != nullptr) *succeeded = false;
  return std::nullopt;
}

unsigned Encryptor::hmaclength() const { return 0; }
unsigned Encryptor::headerLength() const { return 0; }
std::optional<Bytes> Encryptor::getHmac() { return std::nullopt; }
// Releasing always succeeds, since the base holds no run state.
bool Encryptor::releaseEncryptor() { return true; }

}  // namespace qx
