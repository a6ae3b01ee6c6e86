/*
 * Loads an unencrypted PEM RSA private key and uses it to reverse RSA-OAEP wrapping, with SHA-1 as
 * both the OAEP digest and the MGF1 digest. fromPemFile reads at most 1 MiB and passes the text to
 * fromPem, which yields null for empty or oversized text, a key behind a pass phrase, or a key
 * that is not RSA. decrypt builds a fresh context on each call, so an instance holds only the key.
 */
#include "common/format/private_key_decryptor.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "common/util/file_util.h"

namespace qx {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Never prompt on the terminal for a pass phrase: an encrypted key simply fails to load.
int noPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

std::unique_ptr<PrivateKeyDecryptor> PrivateKeyDecryptor::fromPem(const std::string& pem) {
  // 1 << 20 is 1048576 bytes, the same cap fromPemFile reads with, and it keeps the size within
  // the int that BIO_new_mem_buf takes.
  if (pem.empty() || pem.size() > (1u << 20)) return nullptr;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;
  return std::unique_ptr<PrivateKeyDecryptor>(new PrivateKeyDecryptor(std::move(key)));
}

std::unique_ptr<PrivateKeyDecryptor> PrivateKeyDecryptor::fromPemFile(const std::string& path) {
  const auto text = FileUtil::readAll(path, 1u << 20);
  if (!text) return nullptr;
  return fromPem(toString(*text));
}

std::optional<Bytes> PrivateKeyDecryptor::decrypt(ByteView bytes) const {
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1) {
    return std::nullopt;
  }
  std::size_t outLen = 0;
  // Called with a null buffer, EVP_PKEY_decrypt only reports an upper bound on the output length;
  // the second call writes and sets the true length, which the resize keeps.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, bytes.data(), bytes.size()) != 1) return std::nullopt;
  Bytes out(outLen);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &outLen, bytes.data(), bytes.size()) != 1) return std::nullopt;
  out.resize(outLen);
  return out;
}

}  // namespace qx
