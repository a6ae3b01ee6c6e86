#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/util/bytes.h"

namespace qx {

// Base of the streaming decryption engines, filled from a key descriptor. Protocol of one run:
// initDecryption with headerLength bytes, decrypt per piece (last one flagged), validateHmac with
// the hmaclength bytes after the ciphertext, releaseDecryptor. One engine serves one run.
class Decryptor {
 public:
  virtual ~Decryptor();
  Decryptor(const Decryptor&) = delete;
  Decryptor& operator=(const Decryptor&) = delete;

  // A text that does not decode leaves the key empty (parseFromJson then fails).
  virtual bool setKeyFromBase64WebSafeString(const std::string& text);
  virtual bool initDecryption(ByteView header, std::uint32_t* blockSize, std::size_t* bytesConsumed);
  virtual std::optional<Bytes> decrypt(ByteView bytes, bool lastBuffer, std::size_t* bytesConsumed,
                                       bool* succeeded);
  // decrypt that appends the plain bytes to `out` instead of returning a new buffer, so a caller
  // collecting many pieces allocates nothing per piece. Same pieces, same results.
  virtual bool decryptAppend(ByteView bytes, bool lastBuffer, Bytes& out, std::size_t* bytesConsumed);
  virtual unsigned hmaclength() const;
  virtual unsigned headerLength() const;
  virtual bool validateHmac(ByteView bytes);
  virtual bool releaseDecryptor();
  virtual bool parseFromJson(const nlohmann::json& descriptor);
  // The key that authenticates a version 2 container's metadata; empty for engines without one.
  virtual ByteView metadataHmacKey() const { return {}; }

  std::uint32_t size() const { return size_; }
  const std::string& mode() const { return mode_; }
  const std::string& type() const { return type_; }
  const Bytes& decryptionKey() const { return decryptionKey_; }

 protected:
  Decryptor() = default;

  std::uint32_t size_ = 0;  // key size in bits
  std::string mode_;
  std::string type_;
  Bytes decryptionKey_;
};

}  // namespace qx
