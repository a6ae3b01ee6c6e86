// The one-block SHA-1 interface keeps PBKDF2's per-round state on the stack; the EVP route
// allocates and frees contexts in every round.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "common/util/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace qx {
namespace {

// Returns an empty buffer on failure; on success the EVP_MAX_MD_SIZE buffer is cut to the digest's
// length, 20 bytes for SHA-1 and 32 for SHA-256.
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
  // An empty key is passed as a pointer to a static byte with length zero, so HMAC never receives
  // a null key pointer.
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
  constexpr std::size_t kBlock = SHA_CBLOCK, kDigest = SHA_DIGEST_LENGTH;
  // Rejects iteration counts below 1, a zero length, a length needing more than 2^32 - 1 blocks of
  // 20 bytes (the block index is 32 bits), and a salt longer than int can hold.
  if (iterations < 1 || length == 0 || length > kDigest * std::numeric_limits<std::uint32_t>::max() ||
      salt.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  // HMAC-SHA1 with the key's inner and outer pads hashed once; each round then costs two
  // compressions on copies of those states.
  std::uint8_t pad[kBlock] = {};
  // A key longer than 64 bytes is replaced by its SHA-1 digest; shorter keys are zero-filled to
  // the block size.
  if (password.size() > kBlock) {
    SHA1(password.data(), password.size(), pad);
  } else if (!password.empty()) {
    std::memcpy(pad, password.data(), password.size());
  }
  SHA_CTX inner, outer;
  for (auto& b : pad) b ^= 0x36;
  SHA1_Init(&inner);
  SHA1_Update(&inner, pad, kBlock);
  // XOR with 0x36 ^ 0x5c turns the inner pad into the outer pad without copying the key again.
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  SHA1_Init(&outer);
  SHA1_Update(&outer, pad, kBlock);
  OPENSSL_cleanse(pad, sizeof pad);

  Bytes out;
  out.reserve(length);
  std::uint8_t t[kDigest];
  SHA_CTX ctx;
  // Rounds after the first hash one 20-byte value after a 64-byte pad: a single, pre-padded block
  // whose first 20 bytes each compression overwrites with its result.
  std::uint8_t message[kBlock] = {};
  message[kDigest] = 0x80;
  // The length field counts the 64-byte pad plus the 20-byte value: 84 * 8 = 672 bits, stored
  // big-endian as 0x02 then 0xA0.
  message[kBlock - 2] = static_cast<std::uint8_t>(((kBlock + kDigest) * 8) >> 8);
  message[kBlock - 1] = static_cast<std::uint8_t>((kBlock + kDigest) * 8);
  // Resumes a saved pad state and compresses the one block. It then writes the five state words
  // back big-endian over message[0..19], so the next call hashes this result.
  const auto compress = [&](const SHA_CTX& state) {
    ctx = state;
    SHA1_Transform(&ctx, message);
    const SHA_LONG h[5] = {ctx.h0, ctx.h1, ctx.h2, ctx.h3, ctx.h4};
    for (int i = 0; i < 5; ++i) {
      message[4 * i] = static_cast<std::uint8_t>(h[i] >> 24);
      message[4 * i + 1] = static_cast<std::uint8_t>(h[i] >> 16);
      message[4 * i + 2] = static_cast<std::uint8_t>(h[i] >> 8);
      message[4 * i + 3] = static_cast<std::uint8_t>(h[i]);
    }
  };
  static const std::uint8_t kNothing = 0;
  for (std::uint32_t block = 1; out.size() < length; ++block) {
    const std::uint8_t index[4] = {static_cast<std::uint8_t>(block >> 24), static_cast<std::uint8_t>(block >> 16),
                                   static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
    // First round: HMAC of salt and block index.
    ctx = inner;
    // An empty salt is passed as a pointer to a static byte, so SHA1_Update never gets null.
    SHA1_Update(&ctx, salt.empty() ? &kNothing : salt.data(), salt.size());
    SHA1_Update(&ctx, index, sizeof index);
    // SHA1_Final writes the 20-byte digest into the front of message and leaves the padding from
    // byte 20 onward intact for the later rounds.
    SHA1_Final(message, &ctx);
    ctx = outer;
    SHA1_Update(&ctx, message, kDigest);
    SHA1_Final(message, &ctx);
    std::memcpy(t, message, kDigest);
    for (int round = 1; round < iterations; ++round) {
      compress(inner);
      compress(outer);
      // Each round's result is XORed into t, the running value for this block.
      for (std::size_t i = 0; i < kDigest; ++i) t[i] ^= message[i];
    }
    // The last block is cut to what is still needed: for 50 bytes the blocks give 20, 20 and 10.
    out.insert(out.end(), t, t + std::min(kDigest, length - out.size()));
  }
  // Key-derived states and intermediate values are wiped before returning.
  OPENSSL_cleanse(&inner, sizeof inner);
  OPENSSL_cleanse(&outer, sizeof outer);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  OPENSSL_cleanse(message, sizeof message);
  OPENSSL_cleanse(t, sizeof t);
  return out;
}

std::optional<Bytes> Digest::xorBytes(ByteView a, ByteView b) {
  if (a.size() != b.size()) return std::nullopt;
  Bytes out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

bool Digest::equalConstantTime(ByteView a, ByteView b) {
  // Sizes are compared first; contents are then compared with CRYPTO_memcmp, whose time does not
  // depend on where the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes Digest::randomBytes(std::size_t count) {
  Bytes out(count);
  // A zero count returns an empty buffer without calling RAND_bytes; a failed RAND_bytes also
  // returns empty.
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) return {};
  return out;
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()), ok_(false) {
  // ok_ stays false if the context could not be allocated or initialised, and update() and
  // finish() then refuse.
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
  // finish() can succeed only once: ok_ is cleared first, so later updates return false and later
  // finishes return empty.
  ok_ = false;
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1) return {};
  out.resize(len);
  return out;
}

}  // namespace qx
