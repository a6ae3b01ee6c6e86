/*
 * Turns base64url text of a DER SubjectPublicKeyInfo into an RSA public key and encrypts short
 * inputs under it with OAEP, using SHA-1 for both the digest and MGF1. The factory yields null for
 * text that does not decode, empty DER, bytes left after the key, or a key that is not RSA. Once
 * releaseKey drops the key, modulusLength returns 0 and encrypt returns nullopt.
 */
#include "common/format/public_key_encryptor.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "common/util/base64.h"

namespace qx {

std::unique_ptr<PublicKeyEncryptor> PublicKeyEncryptor::encryptorFromX509Certificate(std::string_view text) {
  const auto der = Base64::decodeUrl(text);
  if (!der || der->empty()) return nullptr;
  const unsigned char* p = der->data();
  PKeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  // d2i_PUBKEY advances p past what it parsed, so if p stops short of the end, more bytes followed
  // the key.
  if (!key || p != der->data() + der->size()) return nullptr;  // trailing bytes: not one key
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;
  return std::unique_ptr<PublicKeyEncryptor>(new PublicKeyEncryptor(std::move(key)));
}

std::size_t PublicKeyEncryptor::modulusLength() const {
  if (!publicEncryptionKey_) return 0;
  const int n = EVP_PKEY_get_size(publicEncryptionKey_.get());
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::optional<Bytes> PublicKeyEncryptor::encrypt(ByteView bytes) const {
  const std::size_t modulus = modulusLength();
  if (modulus == 0 || bytes.size() + 11 > modulus) return std::nullopt;
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new(publicEncryptionKey_.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1) {
    return std::nullopt;
  }
  std::size_t outLen = 0;
  // With a null buffer the call only reports the output size, the modulus length in bytes (256 for
  // a 2048-bit key).
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &outLen, bytes.data(), bytes.size()) != 1) return std::nullopt;
  Bytes out(outLen);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &outLen, bytes.data(), bytes.size()) != 1) return std::nullopt;
  out.resize(outLen);
  return out;
}

}  // namespace qx
