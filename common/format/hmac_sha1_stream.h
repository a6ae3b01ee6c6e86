#pragma once

#include <optional>

#include "common/format/openssl_handles.h"
#include "common/util/bytes.h"

namespace qx {

// Running HMAC-SHA1 through EVP_MAC, shared by the AES engines.
class HmacSha1Stream {
 public:
  static constexpr unsigned kOutputSize = 20;

  // False when the key is empty or the library refuses.
  bool start(ByteView key);
  bool update(ByteView data);
  // The 20-byte tag; nullopt when not started or already finished.
  std::optional<Bytes> finish();
  bool started() const { return ctx_ != nullptr; }
  void reset() { ctx_.reset(); }

  static std::optional<Bytes> oneShot(ByteView key, ByteView data);

 private:
  MacCtxPtr ctx_;
};

}  // namespace qx
