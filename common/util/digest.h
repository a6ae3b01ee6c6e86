#pragma once

#include <memory>
#include <optional>

#include "common/util/bytes.h"

struct evp_md_ctx_st;

namespace qx {

// One-shot and streaming digests through OpenSSL EVP. Empty results mean the library failed.
class Digest {
 public:
  static Bytes sha1(ByteView data);
  static Bytes sha256(ByteView data);
  static Bytes hmacSha1(ByteView key, ByteView data);
  static Bytes hmacSha256(ByteView key, ByteView data);
  // PBKDF2 with HMAC-SHA1; nullopt when the library refuses.
  static std::optional<Bytes> pbkdf2Sha1(ByteView password, ByteView salt, int iterations,
                                         std::size_t length);
  // Bytewise XOR; nullopt when the lengths differ.
  static std::optional<Bytes> xorBytes(ByteView a, ByteView b);
  // Constant-time comparison of two byte strings (false when lengths differ).
  static bool equalConstantTime(ByteView a, ByteView b);
  static Bytes randomBytes(std::size_t count);
};

// Incremental SHA-256.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  bool update(ByteView data);
  // The 32-byte digest; empty when the computation failed. The stream cannot be reused.
  Bytes finish();

 private:
  evp_md_ctx_st* ctx_;
  bool ok_;
};

}  // namespace qx
