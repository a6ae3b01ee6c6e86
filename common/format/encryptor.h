#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/util/bytes.h"

namespace qx {

// Base of the streaming encryption engines. Protocol of one run:
// initializeEncryptionReturningHeaderAndBlockSize, encrypt per piece (last one flagged), getHmac,
// releaseEncryptor. The base versions refuse everything.
class Encryptor {
 public:
  virtual ~Encryptor() = default;
  Encryptor(const Encryptor&) = delete;
  Encryptor& operator=(const Encryptor&) = delete;

  virtual bool setKey(ByteView key);
  virtual bool setEncryptorHmacKey(ByteView key);
  // The key descriptor; null JSON when the engine has none.
  virtual nlohmann::json getEncryptionKeyData() const;
  // The engine header (the IV for AES); nullopt on failure.
  virtual std::optional<Bytes> initializeEncryptionReturningHeaderAndBlockSize(std::uint32_t* blockSize);
  virtual std::optional<Bytes> getHmacForBuffer(ByteView bytes);
  virtual std::optional<Bytes> encrypt(ByteView bytes, bool lastBuffer, std::size_t* bytesConsumed,
                                       bool* succeeded);
  virtual unsigned hmaclength() const;
  virtual unsigned headerLength() const;
  virtual std::optional<Bytes> getHmac();
  virtual bool releaseEncryptor();

  std::uint32_t size() const { return size_; }
  const std::string& mode() const { return mode_; }
  const std::string& type() const { return type_; }
  const Bytes& encryptionKey() const { return encryptionKey_; }
  const Bytes& hmacKey() const { return hmacKey_; }

 protected:
  Encryptor() = default;

  std::uint32_t size_ = 0;  // key size in bits
  std::string mode_;
  std::string type_;
  Bytes encryptionKey_;
  Bytes hmacKey_;
};

}  // namespace qx
