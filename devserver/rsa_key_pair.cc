/*
 * Wraps an OpenSSL RSA key in a shared EVP_PKEY. It can generate a key, load one from private DER,
 * export the public key as base64url DER and the private key as DER, and decrypt with it.
 * encryptFor works from the exported public text alone. Encryption and decryption use OAEP with
 * SHA-1 for both the digest and MGF1, so data produced by one can be read by the other.
 */
#include "devserver/rsa_key_pair.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "common/util/base64.h"

namespace qx::devserver {
namespace {

using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// A null key stays null so callers can test the result. Otherwise EVP_PKEY_free runs when the last
// reference goes.
std::shared_ptr<EVP_PKEY> wrap(EVP_PKEY* key) {
  return key ? std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free) : nullptr;
}

// Encryption and decryption must set the same padding and digests, or decryption fails.
bool setOaepSha1(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) > 0;
}

}  // namespace

std::optional<RsaKeyPair> RsaKeyPair::generate(int bits) {
  CtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
    return std::nullopt;
  }
  return RsaKeyPair(wrap(key));
}

std::optional<RsaKeyPair> RsaKeyPair::fromPrivateDer(ByteView der) {
  const unsigned char* p = der.data();
  // Lets OpenSSL detect the private-key encoding. A non-RSA key is freed by hand because it has
  // not been wrapped yet.
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (!key) return std::nullopt;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return std::nullopt;
  }
  return RsaKeyPair(wrap(key));
}

std::string RsaKeyPair::publicKeyText() const {
  unsigned char* der = nullptr;
  // With *der null, i2d_PUBKEY allocates the buffer itself, which is freed after encoding.
  const int n = i2d_PUBKEY(key_.get(), &der);
  if (n <= 0) return {};
  std::string text = Base64::encodeUrl(ByteView(der, static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return text;
}

Bytes RsaKeyPair::privateKeyDer() const {
  unsigned char* der = nullptr;
  const int n = i2d_PrivateKey(key_.get(), &der);
  if (n <= 0) return {};
  Bytes out(der, der + n);
  // The library's copy of the private key bytes is zeroed before being freed.
  OPENSSL_clear_free(der, static_cast<std::size_t>(n));
  return out;
}

std::optional<Bytes> RsaKeyPair::decrypt(ByteView ciphertext) const {
  CtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !setOaepSha1(ctx.get())) {
    return std::nullopt;
  }
  std::size_t length = 0;
  // The first call with no output buffer reports the maximum size. The second call writes the data
  // and sets length to the real size, which resize then trims to.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, ciphertext.data(), ciphertext.size()) <= 0) {
    return std::nullopt;
  }
  Bytes out(length);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &length, ciphertext.data(), ciphertext.size()) <= 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::optional<Bytes> RsaKeyPair::encryptFor(const std::string& publicKeyText,
                                            ByteView plaintext) {
  // Expects the format publicKeyText() produces: base64url of DER-encoded public key info.
  auto der = Base64::decodeUrl(publicKeyText);
  if (!der) return std::nullopt;
  const unsigned char* p = der->data();
  auto key = wrap(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!key) return std::nullopt;
  CtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !setOaepSha1(ctx.get())) {
    return std::nullopt;
  }
  std::size_t length = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, plaintext.data(), plaintext.size()) <= 0) {
    return std::nullopt;
  }
  Bytes out(length);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, plaintext.data(), plaintext.size()) <= 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace qx::devserver
