/*
 * Decrypts AES-CBC payloads that carry no MAC, set up from a JSON descriptor. The calls go in
 * order: parseFromJson stores the raw key, mode, type and bit size; initDecryption takes the
 * 16-byte IV from the payload header and builds an OpenSSL context with padding off; then decrypt
 * or decryptAppend take whole blocks, checking and stripping PKCS#7 on the piece marked last.
 * releaseDecryptor frees only the context, so the kept key lets initDecryption start again.
 */
#include "common/format/aes_decryptor.h"

#include <openssl/crypto.h>
#include <sys/types.h>

#include <charconv>
#include <limits>

#include "common/format/aes_cipher.h"
#include "common/util/log.h"

namespace qx {

// Gives a whole number from 1 to 2^32-1, or 0: 256 and "256" both give 256, while -5, 2^32, 1.5,
// "256 " and "0x100" give 0.
std::uint32_t AESDecryptor::sizeFromJson(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return v <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(v) : 0;
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    return v > 0 && v <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(v) : 0;
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size() ? v : 0;
  }
  return 0;
}

bool AESDecryptor::parseFromJson(const nlohmann::json& descriptor) {
  // Everything is cleared first, so a descriptor that fails leaves no key or size from an earlier
  // call.
  decryptionKey_.clear();
  mode_.clear();
  size_ = 0;
  type_.clear();
  if (!descriptor.is_object()) return false;
  bool haveMode = false;
  bool haveType = false;
  for (const auto& [key, value] : descriptor.items()) {
    if (key == "aesKeyString") {
      // A non-string aesKeyString is ignored, which leaves the key empty and fails the check
      // below.
      if (value.is_string()) setKeyFromBase64WebSafeString(value.get<std::string>());
    } else if (key == "mode") {
      if (value.is_string()) {
        mode_ = value.get<std::string>();
        haveMode = true;
      }
    } else if (key == "size") {
      size_ = sizeFromJson(value);
    } else if (key == "type") {
      if (value.is_string()) {
        type_ = value.get<std::string>();
        haveType = true;
      }
    }
  }
  // size_ is 0 when size was absent or not a valid number, so all four fields are required.
  if (decryptionKey_.empty() || !haveMode || !haveType || size_ == 0) return false;
  // A key that is not as long as its descriptor says is the wrong key: refuse it rather than
  // decrypt to garbage with a cipher picked from the key's length.
  if (decryptionKey_.size() * 8 != size_ || aesCbcForKeyLength(decryptionKey_.size()) == nullptr) {
    // With size 256 the key must be 32 bytes; a 16-byte key fails here even though AES-128 exists.
    Log::write("parseFromJson: Key length is %li bytes instead of %i bytes.", static_cast<long>(decryptionKey_.size()),
               static_cast<int>(size_ / 8));
    return false;
  }
  return true;
}

bool AESDecryptor::initDecryption(ByteView header, std::uint32_t* blockSize, std::size_t* bytesConsumed) {
  cryptor_.reset();
  // cryptor_ is already reset, so a failed init leaves no usable context; blockSize and
  // bytesConsumed are still reported when the key check below fails.
  if (header.size() < kHeaderLength) return false;
  initialVector_.assign(header.begin(), header.begin() + kHeaderLength);
  if (blockSize != nullptr) *blockSize = 16;
  if (bytesConsumed != nullptr) *bytesConsumed = kHeaderLength;
  if (decryptionKey_.size() * 8 != size_) {
    Log::write("initDecryption: Key length is %li bytes instead of %i bytes.",
               static_cast<long>(decryptionKey_.size()), static_cast<int>(size_ / 8));
    return false;
  }
  const EVP_CIPHER* cipher = aesCbcForKeyLength(decryptionKey_.size());
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // Padding is off so OpenSSL hands back every block, the last included, and decryptAppend checks
  // PKCS#7 itself.
  if (cipher == nullptr || !ctx ||
      EVP_DecryptInit_ex2(ctx.get(), cipher, decryptionKey_.data(), initialVector_.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return false;
  }
  cryptor_ = std::move(ctx);
  return true;
}

std::optional<Bytes> AESDecryptor::decrypt(ByteView bytes, bool lastBuffer, std::size_t* bytesConsumed,
                                           bool* succeeded) {
  Bytes out;
  const bool ok = decryptAppend(bytes, lastBuffer, out, bytesConsumed);  // virtual: subclasses add their MAC
  if (succeeded != nullptr) *succeeded = ok;
  if (!ok) return std::nullopt;
  return out;
}

bool AESDecryptor::decryptAppend(ByteView bytes, bool lastBuffer, Bytes& out, std::size_t* bytesConsumed) {
  if (bytesConsumed != nullptr) *bytesConsumed = 0;
  if (!cryptor_) return false;
  if (bytes.size() % 16 != 0) return false;  // whole blocks only
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - 32)) return false;

  // Plaintext is appended after what out already holds; each later failure shrinks out back to
  // start.
  const std::size_t start = out.size();
  out.resize(start + bytes.size());
  int produced = 0;
  if (!bytes.empty() && EVP_DecryptUpdate(cryptor_.get(), out.data() + start, &produced, bytes.data(),
                                          static_cast<int>(bytes.size())) != 1) {
    out.resize(start);
    return false;
  }
  std::size_t length = static_cast<std::size_t>(produced);
  if (lastBuffer) {
    // PKCS#7, checked strictly: a wrong key or a damaged last block almost never passes, and
    // then nothing of the piece is handed out.
    const std::size_t pad = length > 0 ? out[start + length - 1] : 0;
    // A last block ending in 04 04 04 04 gives pad 4 and drops four bytes; a final byte of 0 or
    // above 16, a mismatched byte, or an empty last piece fails.
    bool valid = pad >= 1 && pad <= 16 && pad <= length;
    for (std::size_t k = 1; valid && k <= pad; ++k) valid = out[start + length - k] == pad;
    if (!valid) {
      Log::write("decrypt: The padding of the last block is not valid (%zi bytes decrypted).",
                 static_cast<ssize_t>(length));
      OPENSSL_cleanse(out.data() + start, length);
      out.resize(start);
      return false;
    }
    length -= pad;
  }
  out.resize(start + length);
  // bytesConsumed stays 0 on any failure and is the whole input on success.
  if (bytesConsumed != nullptr) *bytesConsumed = bytes.size();
  return true;
}

bool AESDecryptor::releaseDecryptor() {
  cryptor_.reset();
  return true;
}

}  // namespace qx
