#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/format/decryptor.h"
#include "common/util/bytes.h"

namespace qx {

// Reads the header of a version 0, 1 or 2 container and decrypts its payload with an engine
// built for it. Order of use: initFromQuelvixFile, (reportedFilePath), decryptInto, closeFile.
class QuelvixFileParser {
 public:
  // Larger metadata blocks are refused before anything is allocated; real ones hold about 1 KiB.
  static constexpr std::uint32_t kMaxMetadataLength = 1u << 20;
  static constexpr std::size_t kDecryptPieceSize = 4096;

  QuelvixFileParser() = default;
  ~QuelvixFileParser();
  QuelvixFileParser(const QuelvixFileParser&) = delete;
  QuelvixFileParser& operator=(const QuelvixFileParser&) = delete;

  bool initFromQuelvixFile(const std::string& path);
  // When the 4 version bytes could be read, their value goes to `version` even if the rest fails.
  bool initFromQuelvixFile(const std::string& path, std::uint32_t* version);
  // Decrypts into the existing file at `outputPath` (overwritten from the start, cut to the plain
  // length). True only when the metadata HMAC matches (when the engine can check it), every piece
  // decrypted, the padding was valid and the engine accepted the trailing HMAC. A container whose
  // metadata was changed leaves the output empty.
  bool decryptInto(const std::string& outputPath, Decryptor& decryptor);
  // Version 2 only: the metadata JSON object; nullopt otherwise.
  std::optional<nlohmann::json> getMetadataFields() const;
  // Version 2 only: whether the metadata block ends with the HMAC of its JSON under the engine's
  // MAC key. nullopt when that cannot be checked (other versions, an engine without a MAC key).
  std::optional<bool> metadataHmacMatches(const Decryptor& decryptor) const;
  bool closeFile();

  std::uint32_t headerVersion() const { return headerVersion_; }
  const Bytes& dna() const { return dna_; }
  const Bytes& metaData() const { return metaData_; }
  std::uint64_t encryptedPayloadSize() const { return encryptedPayloadSize_; }
  std::uint64_t fullFileSize() const { return fullFileSize_; }
  int fileHandle() const { return fileHandle_; }
  bool initializedWithHeader() const { return initializedWithHeader_; }
  const std::string& filePath() const { return filePath_; }
  const std::string& reportedFilePath() const { return reportedFilePath_; }
  void setReportedFilePath(const std::string& path) { reportedFilePath_ = path; }
  const Bytes& salt() const { return salt_; }
  // Offset of the first payload byte.
  std::uint64_t payloadOffset() const { return payloadOffset_; }

 private:
  bool readHeader(std::uint32_t version, std::uint64_t diskSize);
  bool readExactly(std::size_t length, Bytes* out);
  void reset();

  std::uint32_t headerVersion_ = 0;
  Bytes dna_;
  Bytes metaData_;
  std::uint64_t encryptedPayloadSize_ = 0;
  std::uint64_t fullFileSize_ = 0;
  int fileHandle_ = -1;
  bool initializedWithHeader_ = false;
  bool consumed_ = false;
  std::string filePath_;
  std::string reportedFilePath_;
  Bytes salt_;
  std::uint64_t position_ = 0;
  std::uint64_t payloadOffset_ = 0;
};

}  // namespace qx
