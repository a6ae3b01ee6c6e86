/*
 * Adds an HMAC-SHA1 check over header and ciphertext to the AES decryptor. parseFromJson reads the
 * nested "hmacKey" object after the base fields. initDecryption checks the HMAC type and starts a
 * running MAC over the header bytes the base consumed. decryptAppend feeds each consumed
 * ciphertext piece into that same MAC, and validateHmac finishes it and compares it with the
 * trailing tag. hmacContext_ carries the MAC across these calls, so within one run they must come
 * in this order; releaseDecryptor drops the context.
 */
#include "common/format/aes_decryptor_with_hmac.h"

#include <openssl/crypto.h>

#include "common/util/base64.h"
#include "common/util/digest.h"
#include "common/util/log.h"

namespace qx {

// Wipes the HMAC key before its storage goes; the base destructor wipes the decryption key.
AESDecryptorWithHmac::~AESDecryptorWithHmac() { OPENSSL_cleanse(hmacKey_.data(), hmacKey_.size()); }

bool AESDecryptorWithHmac::parseFromJson(const nlohmann::json& descriptor) {
  if (!AESDecryptor::parseFromJson(descriptor)) return false;
  // Cleared first, so a failed parse never keeps values from an earlier descriptor.
  hmacType_.clear();
  hmacKey_.clear();
  hmacSize_ = 0;
  const auto it = descriptor.find("hmacKey");
  if (it == descriptor.end() || !it->is_object()) return false;
  bool haveType = false;
  // Unknown members are ignored, and a non-string type or key is skipped, which leaves that field
  // empty for the final check to reject.
  for (const auto& [key, value] : it->items()) {
    if (key == "type") {
      if (value.is_string()) {
        hmacType_ = value.get<std::string>();
        haveType = true;
      }
    } else if (key == "hmacKeyString") {
      if (value.is_string()) {
        auto decoded = Base64::decodeUrl(value.get<std::string>());
        // A key that does not decode as base64url leaves hmacKey_ empty instead of failing at this
        // point.
        if (decoded) hmacKey_ = std::move(*decoded);
      }
    } else if (key == "size") {
      hmacSize_ = sizeFromJson(value);
    }
  }
  // All three parts are required; for example, an "hmacKey" object without "hmacKeyString" returns
  // false, and the factory then yields null.
  return haveType && !hmacKey_.empty() && hmacSize_ != 0;
}

bool AESDecryptorWithHmac::initDecryption(ByteView header, std::uint32_t* blockSize,
                                          std::size_t* bytesConsumed) {
  hmacOutputSize_ = kHmacLength;
  hmacContext_.reset();
  // The comparison is exact, so "hmac_sha1_type" passes parsing but fails here and logs.
  if (hmacType_ != "HMAC_SHA1_TYPE" && hmacType_ != "HMAC_PBKDF2_TYPE") {
    Log::write("Unknown HMAC type encountered!!");
    return false;
  }
  // Started before the base reads the header, because the header bytes are the first input to the
  // tag.
  if (!hmacContext_.start(hmacKey_)) return false;
  std::size_t consumed = 0;
  if (!AESDecryptor::initDecryption(header, blockSize, &consumed)) return false;
  if (bytesConsumed != nullptr) *bytesConsumed = consumed;
  // Only the consumed part of the header is MAC-ed, matching an encryptor that MACs its 16-byte IV
  // first.
  return hmacContext_.update(header.first(consumed));
}

bool AESDecryptorWithHmac::decryptAppend(ByteView bytes, bool lastBuffer, Bytes& out, std::size_t* bytesConsumed) {
  std::size_t consumed = 0;
  // Remembers the output length, so a MAC failure can remove what the base just appended.
  const std::size_t start = out.size();
  if (!AESDecryptor::decryptAppend(bytes, lastBuffer, out, &consumed)) return false;
  // Only the bytes the base reports as consumed enter the MAC, which keeps the tag in step with
  // the ciphertext actually processed.
  if (!hmacContext_.update(bytes.first(consumed))) {
    out.resize(start);
    if (bytesConsumed != nullptr) *bytesConsumed = 0;
    return false;
  }
  if (bytesConsumed != nullptr) *bytesConsumed = consumed;
  return true;
}

bool AESDecryptorWithHmac::validateHmac(ByteView bytes) {
  const auto mac = hmacContext_.finish();
  // finish ends the stream, so only the first call per run can succeed. A tag of any other length
  // fails before comparing; for example, 19 bytes against 20.
  return mac && mac->size() == hmacOutputSize_ && Digest::equalConstantTime(*mac, bytes);
}

bool AESDecryptorWithHmac::releaseDecryptor() {
  hmacContext_.reset();
  return AESDecryptor::releaseDecryptor();
}

}  // namespace qx
