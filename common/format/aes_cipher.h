#pragma once

#include <openssl/evp.h>

#include <cstddef>

namespace qx {

// AES-CBC cipher for a raw key length (16, 24 or 32 bytes); null for any other length.
inline const EVP_CIPHER* aesCbcForKeyLength(std::size_t bytes) {
  switch (bytes) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

}  // namespace qx
