#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/format/encryptor.h"
#include "common/format/file_key_store.h"
#include "common/format/user_key_material.h"
#include "common/util/bytes.h"

namespace qx {

// Turns a plain file into a version 2 container through a temporary sibling of the destination
// that replaces it atomically once complete. One object serves one encrypt call at a time.
class QuelvixFileWriterV2 {
 public:
  static constexpr std::size_t kPieceSize = 1u << 20;
  static constexpr std::uint64_t kFingerprintLength = 32;

  // `keyStore` may be null when no call passes cacheKey = true. Both must outlive the writer.
  explicit QuelvixFileWriterV2(const UserKeyMaterial& material, FileKeyStore* keyStore = nullptr);
  virtual ~QuelvixFileWriterV2();
  QuelvixFileWriterV2(const QuelvixFileWriterV2&) = delete;
  QuelvixFileWriterV2& operator=(const QuelvixFileWriterV2&) = delete;

  bool encrypt(const std::string& inputPath, const std::string& outputPath);
  // True only when the destination holds the complete new container.
  bool encrypt(const std::string& inputPath, const std::string& outputPath, bool cacheKey);
  // For callers that rename the output again and sync its folder then: the writer's own folder
  // sync after placing the output would be a second one for the same change.
  void leaveFolderSyncToCaller() { syncsFolder_ = false; }

  // Copies times, permissions and (when allowed) owner of `referencePath` onto `path`.
  static bool matchFileAttributesOf(const std::string& path, const std::string& referencePath);

  // Steps of encrypt, public so their pieces can be checked on their own.
  Encryptor* getEncryptorForFile(int inputHandle);
  bool writeHeader(int outputHandle);
  bool writeEncryptedPayload(int outputHandle);
  bool finalizeHeader(int outputHandle);
  static std::uint32_t getHeaderVersion() { return 2; }
  bool writeUnsigned4ByteInt(std::uint32_t value, int outputHandle);
  bool writeUnsigned8ByteLongLong(std::uint64_t value, int outputHandle);
  // SHA-256 over the first `length` bytes; nullopt on a read error or when the file is shorter.
  static std::optional<Bytes> extractFileHash(int inputHandle, std::uint64_t length);
  std::optional<std::string> prepareMetadata();
  std::string generateClearFileIDForUser(const std::string& email);
  std::optional<Bytes> getHmacForBuffer(ByteView bytes);
  static std::uint64_t getFileSize(int handle);
  // The container field "machine_name".
  static std::string getMachineName() { return "Linux"; }
  std::optional<std::string> getEncryptedEncryptionKeyMetadata();

  const Bytes& fileFingerPrint() const { return fileFingerPrint_; }
  std::uint64_t encryptedPayloadSize() const { return encryptedPayloadSize_; }
  std::uint64_t fileFingerprintOffset() const { return fileFingerprintOffset_; }
  std::uint64_t encryptedPayloadSizeOffset() const { return encryptedPayloadSizeOffset_; }
  const std::string& inputFileName() const { return inputFileName_; }
  // Why the last encrypt failed (an errno value; also left in errno on return), 0 after success.
  int lastError() const { return lastError_; }

 protected:
  // Called after every piece handed to the engine, with the read position reached. A seam for
  // tests that change the plain file while it is being encrypted.
  virtual void didEncryptPiece(std::uint64_t readPosition);

 private:
  bool encryptOpened(int outputHandle, bool cacheKey);
  void forgetKeys();
  // Keeps the first failure's cause; always false, so it can end a chain of steps.
  bool noteError(int error) {
    if (lastError_ == 0) lastError_ = error != 0 ? error : EIO;
    return false;
  }

  const UserKeyMaterial& material_;
  FileKeyStore* keyStore_;

  Bytes fileHash_;
  Bytes encryptionKey_;
  Bytes hmacKey_;
  std::unique_ptr<Encryptor> encryptor_;
  int inputFileHandle_ = -1;
  int outputFileHandle_ = -1;
  std::string inputFileName_;
  std::uint64_t plainFileSize_ = 0;  // measured once before hashing; the whole write sticks to it
  std::uint64_t outputOffset_ = 0;
  std::uint64_t fileFingerprintOffset_ = 0;
  std::uint64_t encryptedPayloadSizeOffset_ = 0;
  Bytes fileFingerPrint_;
  std::uint64_t encryptedPayloadSize_ = 0;
  int lastError_ = 0;
  bool syncsFolder_ = true;
};

}  // namespace qx
