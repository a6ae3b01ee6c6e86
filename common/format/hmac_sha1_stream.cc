#include "common/format/hmac_sha1_stream.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

namespace qx {

bool HmacSha1Stream::start(ByteView key) {
  ctx_.reset();
  if (key.empty()) return false;
  MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return false;
  MacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()));  // holds its own reference to the MAC
  if (!ctx) return false;
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return false;
  ctx_ = std::move(ctx);
  return true;
}

bool HmacSha1Stream::update(ByteView data) {
  if (!ctx_) return false;
  if (data.empty()) return true;
  if (EVP_MAC_update(ctx_.get(), data.data(), data.size()) != 1) {
    ctx_.reset();
    return false;
  }
  return true;
}

std::optional<Bytes> HmacSha1Stream::finish() {
  if (!ctx_) return std::nullopt;
  Bytes out(EVP_MAX_MD_SIZE);
  std::size_t len = 0;
  const bool ok = EVP_MAC_final(ctx_.get(), out.data(), &len, out.size()) == 1;
  ctx_.reset();
  if (!ok || len != kOutputSize) return std::nullopt;
  out.resize(len);
  return out;
}

std::optional<Bytes> HmacSha1Stream::oneShot(ByteView key, ByteView data) {
  HmacSha1Stream s;
  if (!s.start(key) || !s.update(data)) return std::nullopt;
  return s.finish();
}

}  // namespace qx
