/*
 * Encrypts a stream with AES-CBC and keeps a running HMAC-SHA1 over the IV and every ciphertext
 * piece. Keys are set first. initializeEncryptionReturningHeaderAndBlockSize then derives the IV,
 * opens the OpenSSL context and starts the MAC with the IV. encrypt runs per piece, and the piece
 * flagged last adds padding and closes the cipher; getHmac then finishes the tag. cryptor_,
 * finished_ and hmacContext_ carry this state between calls, and releaseEncryptor drops it.
 * getEncryptionKeyData writes the descriptor that the decryptor factory reads back.
 */
#include "common/format/aes_encryptor_with_hmac.h"

#include <openssl/crypto.h>

#include <limits>

#include "common/format/aes_cipher.h"
#include "common/util/base64.h"
#include "common/util/digest.h"
#include "common/util/log.h"

namespace qx {

// These defaults only describe the key; the cipher itself is chosen from the stored key's length
// at initialization.
AESEncryptorWithHmac::AESEncryptorWithHmac()
    : hmacType_("HMAC_PBKDF2_TYPE"), hmacSize_(256), hmacOutputSize_(kHmacLength) {
  type_ = "AES_PBKDF2_TYPE";
  mode_ = "CBC";
  size_ = 256;
}

// Wipes both keys before their storage is released.
AESEncryptorWithHmac::~AESEncryptorWithHmac() {
  OPENSSL_cleanse(encryptionKey_.data(), encryptionKey_.size());
  OPENSSL_cleanse(hmacKey_.data(), hmacKey_.size());
}

// Any length is accepted here; a length that no AES cipher takes fails at initialization.
bool AESEncryptorWithHmac::setKey(ByteView key) {
  encryptionKey_.assign(key.begin(), key.end());
  return true;
}

bool AESEncryptorWithHmac::setEncryptorHmacKey(ByteView key) {
  hmacKey_.assign(key.begin(), key.end());
  return true;
}

// Sizes are written as decimal strings, for example "256", and the HMAC fields go under a nested
// "hmacKey" object.
nlohmann::json AESEncryptorWithHmac::getEncryptionKeyData() const {
  return {
      {"type", type_},
      {"aesKeyString", Base64::encodeUrl(encryptionKey_)},
      {"size", std::to_string(size_)},
      {"mode", mode_},
      {"hmacKey",
       {{"type", hmacType_},
        {"hmacKeyString", Base64::encodeUrl(hmacKey_)},
        {"size", std::to_string(hmacSize_)}}},
  };
}

std::optional<Bytes> AESEncryptorWithHmac::initializeEncryptionReturningHeaderAndBlockSize(
    std::uint32_t* blockSize) {
  // Resets every piece of run state, so one engine can run again.
  cryptor_.reset();
  hmacContext_.reset();
  finished_ = false;
  initialVector_ = Digest::sha1(encryptionKey_);
  // SHA-1 gives 20 bytes, which are cut to the 16-byte header.
  if (initialVector_.size() < kHeaderLength) return std::nullopt;
  initialVector_.resize(kHeaderLength);
  if (blockSize != nullptr) *blockSize = 16;
  // A mismatch is only logged. For example, a 20-byte key logs "20 bytes instead of 32 bytes" and
  // then fails below, because no cipher takes that length.
  if (encryptionKey_.size() * 8 != size_) {
    Log::write("initEncryptionReturningHeaderAndBlockSize: Key length is %li bytes instead of %i bytes.",
               static_cast<long>(encryptionKey_.size()), static_cast<int>(size_ / 8));
  }
  const EVP_CIPHER* cipher = aesCbcForKeyLength(encryptionKey_.size());
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (cipher == nullptr || !ctx ||
      EVP_EncryptInit_ex2(ctx.get(), cipher, encryptionKey_.data(), initialVector_.data(), nullptr) != 1) {
    // The IV is cleared on failure, so initialVector() shows none for a cipher that never opened.
    initialVector_.clear();
    return std::nullopt;
  }
  cryptor_ = std::move(ctx);
  // Without an HMAC key no MAC runs, and getHmac returns nullopt.
  if (!hmacKey_.empty()) {
    if (!hmacContext_.start(hmacKey_) || !hmacContext_.update(initialVector_)) {
      // Undoes the opened cipher, so encrypt refuses until a successful initialization.
      cryptor_.reset();
      initialVector_.clear();
      return std::nullopt;
    }
  }
  return initialVector_;
}

std::optional<Bytes> AESEncryptorWithHmac::getHmacForBuffer(ByteView bytes) {
  if (hmacKey_.empty()) return std::nullopt;
  // Independent of the running stream; this MACs only the given buffer.
  return HmacSha1Stream::oneShot(hmacKey_, bytes);
}

std::optional<Bytes> AESEncryptorWithHmac::encrypt(ByteView bytes, bool lastBuffer,
                                                   std::size_t* bytesConsumed, bool* succeeded) {
  // Outputs start at failure, so every early return reports it.
  if (succeeded != nullptr) *succeeded = false;
  if (bytesConsumed != nullptr) *bytesConsumed = 0;
  // Refuses before initialization and after the last piece.
  if (!cryptor_ || finished_) return std::nullopt;
  // EVP takes int lengths; the writer's pieces are far below this.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - 32)) return std::nullopt;

  // Room for a carried partial block plus the padding block.
  Bytes out(bytes.size() + 32);
  int produced = 0;
  // An empty piece skips EncryptUpdate; an empty last piece runs only Final, which gives one
  // 16-byte padding block.
  if (!bytes.empty() &&
      EVP_EncryptUpdate(cryptor_.get(), out.data(), &produced, bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::nullopt;
  }
  std::size_t total = static_cast<std::size_t>(produced);
  if (lastBuffer) {
    int tail = 0;
    if (EVP_EncryptFinal_ex(cryptor_.get(), out.data() + total, &tail) != 1) return std::nullopt;
    total += static_cast<std::size_t>(tail);
    // Set before the length check, so the cipher stays closed even when that check fails.
    finished_ = true;
    if (total == 0) return std::nullopt;  // padding always yields a block
  }
  // A short non-last piece may produce nothing yet: the partial block is carried to the next call.
  out.resize(total);
  // Only this call's ciphertext is MAC-ed, following the IV added at start; an empty non-last
  // result adds nothing.
  if (hmacContext_.started() && !hmacContext_.update(out)) return std::nullopt;
  // Every input byte counts as consumed, because EVP holds any partial block internally.
  if (bytesConsumed != nullptr) *bytesConsumed = bytes.size();
  if (succeeded != nullptr) *succeeded = true;
  return out;
}

std::optional<Bytes> AESEncryptorWithHmac::getHmac() {
  if (hmacKey_.empty()) return std::nullopt;
  // nullopt when the stream was never started or has already been finished.
  return hmacContext_.finish();
}

bool AESEncryptorWithHmac::releaseEncryptor() {
  cryptor_.reset();
  hmacContext_.reset();
  return true;
}

}  // namespace qx
