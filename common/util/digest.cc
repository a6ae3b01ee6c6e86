#include "common/util/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace qx {
namespace {

Bytes digestWith(const EVP_MD* md, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) return {};
  out.resize(len);
  return out;
}

Bytes hmacWith(const EVP_MD* md, ByteView key, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  static const std::uint8_t kEmpty = 0;
  const void* keyPtr = key.empty() ? &kEmpty : key.data();
  if (HMAC(md, keyPtr, static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ==
      nullptr) {
    return {};
  }
  out.resize(len);
  return out;
}

}  // namespace

Bytes Digest::sha1(ByteView data) { return digestWith(EVP_sha1(), data); }
Bytes Digest::sha256(ByteView data) { return digestWith(EVP_sha256(), data); }
Bytes Digest::hmacSha1(ByteView key, ByteView data) { return hmacWith(EVP_sha1(), key, data); }
Bytes Digest::hmacSha256(ByteView key, ByteView data) { return hmacWith(EVP_sha256(), key, data); }

std::optional<Bytes> Digest::pbkdf2Sha1(ByteView password, ByteView salt, int iterations,
                                        std::size_t length) {
  Bytes out(length);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                        static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha1(),
                        static_cast<int>(length), out.data()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<Bytes> Digest::xorBytes(ByteView a, ByteView b) {
  if (a.size() != b.size()) return std::nullopt;
  Bytes out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

bool Digest::equalConstantTime(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes Digest::randomBytes(std::size_t count) {
  Bytes out(count);
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) return {};
  return out;
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()), ok_(false) {
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

bool Sha256Stream::update(ByteView data) {
  if (!ok_) return false;
  if (data.empty()) return true;
  ok_ = EVP_DigestUpdate(ctx_, data.data(), data.size()) == 1;
  return ok_;
}

Bytes Sha256Stream::finish() {
  if (!ok_) return {};
  ok_ = false;
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1) return {};
  out.resize(len);
  return out;
}

}  // namespace qx
