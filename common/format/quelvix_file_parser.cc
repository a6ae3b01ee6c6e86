#include "common/format/quelvix_file_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/format/ordered_file_sink.h"
#include "common/format/read_ahead_file.h"
#include "common/util/digest.h"
#include "common/util/json_text.h"
#include "common/util/log.h"

namespace qx {
namespace {

constexpr std::size_t kWriteChunk = 1u << 20;

ssize_t preadFully(int fd, std::uint8_t* buffer, std::size_t length, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

std::uint64_t bigEndian(const Bytes& b) {
  std::uint64_t v = 0;
  for (const auto byte : b) v = (v << 8) | byte;
  return v;
}

std::string lastPathComponent(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

QuelvixFileParser::~QuelvixFileParser() { closeFile(); }

void QuelvixFileParser::reset() {
  closeFile();
  headerVersion_ = 0;
  dna_.clear();
  metaData_.clear();
  encryptedPayloadSize_ = 0;
  fullFileSize_ = 0;
  initializedWithHeader_ = false;
  consumed_ = false;
  salt_.clear();
  position_ = 0;
  payloadOffset_ = 0;
}

bool QuelvixFileParser::closeFile() {
  if (fileHandle_ >= 0) ::close(fileHandle_);
  fileHandle_ = -1;
  return true;
}

bool QuelvixFileParser::initFromQuelvixFile(const std::string& path) { return initFromQuelvixFile(path, nullptr); }

bool QuelvixFileParser::readExactly(std::size_t length, Bytes* out) {
  out->resize(length);
  const ssize_t got = preadFully(fileHandle_, out->data(), length, position_);
  if (got < 0 || static_cast<std::size_t>(got) != length) return false;
  position_ += length;
  return true;
}

bool QuelvixFileParser::initFromQuelvixFile(const std::string& path, std::uint32_t* version) {
  reset();
  // O_NONBLOCK: a FIFO in place of a container must not block the open. O_NOATIME: looking at a
  // header is not a use of the file, and the view shows the container's access time; it is
  // refused on files of other owners, which are then read as usual.
  fileHandle_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOATIME);
  if (fileHandle_ < 0 && errno == EPERM) fileHandle_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fileHandle_ < 0) return false;
  filePath_ = path;
  reportedFilePath_ = path;
  struct stat st {};
  if (::fstat(fileHandle_, &st) != 0 || !S_ISREG(st.st_mode)) {
    closeFile();
    return false;
  }
  const std::uint64_t diskSize = static_cast<std::uint64_t>(st.st_size);
  Bytes field;
  if (!readExactly(4, &field)) {
    closeFile();
    return false;
  }
  const auto headerVersion = static_cast<std::uint32_t>(bigEndian(field));
  if (version != nullptr) *version = headerVersion;
  if (!readHeader(headerVersion, diskSize)) {
    closeFile();
    dna_.clear();
    metaData_.clear();
    salt_.clear();
    return false;
  }
  initializedWithHeader_ = true;
  return true;
}

bool QuelvixFileParser::readHeader(std::uint32_t version, std::uint64_t diskSize) {
  Bytes dna;
  Bytes field;
  std::uint64_t payloadSize = 0;
  std::uint64_t metadataLength = 0;
  Bytes salt;
  switch (version) {
    case 2:
      if (!readExactly(32, &dna) || !readExactly(8, &field)) return false;
      payloadSize = bigEndian(field);
      if (!readExactly(4, &field)) return false;
      metadataLength = bigEndian(field);
      break;
    case 1:
    case 0:
      if (!readExactly(48, &dna) || !readExactly(4, &field)) return false;
      metadataLength = bigEndian(field);
      if (!readExactly(8, &field)) return false;
      payloadSize = bigEndian(field);
      if (version == 1 && !readExactly(8, &salt)) return false;
      break;
    default:
      Log::write("ERROR: Tring to parse a file with header version %d", static_cast<int>(version));
      return false;
  }
  // The length comes from the file: check it against the file before allocating anything.
  if (metadataLength > diskSize - position_ || metadataLength > kMaxMetadataLength) {
    Log::write("Quelvix File Parser : %s : metadata length %llu does not fit the file",
               lastPathComponent(filePath_).c_str(), static_cast<unsigned long long>(metadataLength));
    return false;
  }
  Bytes metadata;
  if (!readExactly(static_cast<std::size_t>(metadataLength), &metadata)) return false;

  headerVersion_ = version;
  dna_ = std::move(dna);
  metaData_ = std::move(metadata);
  encryptedPayloadSize_ = payloadSize;
  salt_ = version == 1 ? std::move(salt) : Bytes{};
  payloadOffset_ = position_;
  // Decryption runs to the real end of the file, whatever the stored payload size says.
  fullFileSize_ = diskSize;
  return true;
}

std::optional<nlohmann::json> QuelvixFileParser::getMetadataFields() const {
  if (!initializedWithHeader_ || headerVersion_ != 2) return std::nullopt;
  constexpr std::size_t kHmacLength = 20;
  if (metaData_.size() > kHmacLength) {
    const std::string_view text(reinterpret_cast<const char*>(metaData_.data()), metaData_.size() - kHmacLength);
    if (auto value = JsonText::parseObject(text)) return value;
  }
  const std::string_view whole(reinterpret_cast<const char*>(metaData_.data()), metaData_.size());
  return JsonText::parseObject(whole);
}

std::optional<bool> QuelvixFileParser::metadataHmacMatches(const Decryptor& decryptor) const {
  constexpr std::size_t kHmacLength = 20;
  const ByteView key = decryptor.metadataHmacKey();
  if (!initializedWithHeader_ || headerVersion_ != 2 || key.empty()) return std::nullopt;
  if (metaData_.size() < kHmacLength) return false;
  const ByteView block(metaData_);
  const Bytes expected = Digest::hmacSha1(key, block.first(block.size() - kHmacLength));
  return Digest::equalConstantTime(expected, block.last(kHmacLength));
}

bool QuelvixFileParser::decryptInto(const std::string& outputPath, Decryptor& decryptor) {
  if (!initializedWithHeader_ || fileHandle_ < 0 || consumed_) return false;
  const int out = ::open(outputPath.c_str(), O_WRONLY | O_CLOEXEC);
  if (out < 0) {
    Log::write("Quelvix File Parser : decryptInto : cannot open the output: %s", std::strerror(errno));
    return false;
  }
  consumed_ = true;
  const std::string name = lastPathComponent(filePath_);
  // The key is at hand: a header whose owner, key or sizes were changed is refused before any
  // plain byte is written.
  if (metadataHmacMatches(decryptor) == false) {
    Log::write("Quelvix File Parser : decryptInto : the metadata HMAC of %s does not match its key", name.c_str());
    (void)::ftruncate(out, 0);
    ::close(out);
    return false;
  }
  bool ok = true;
  std::uint64_t written = 0;
  {
    const std::uint64_t hmacLength = decryptor.hmaclength();
    // An engine with a payload MAC runs it on a second core; reading and writing on helper
    // threads as well would only make more threads take turns on the two cores. Without one,
    // the reads and writes overlap the cipher on helper threads. The engine always gets
    // 4096-byte pieces.
    const bool backgroundIo = hmacLength == 0;
    OrderedFileSink sink(out, 0, nullptr, 4, backgroundIo);
    ReadAheadFile reader(fileHandle_, position_, fullFileSize_, backgroundIo);
    const std::size_t headerLength = decryptor.headerLength();

    std::uint32_t blockSize = 0;
    std::size_t consumed = 0;
    ByteView buffer;
    const auto header = headerLength <= ReadAheadFile::kChunk ? reader.next(headerLength) : std::nullopt;
    if (!header) {
      Log::write("Quelvix File Parser : decryptInto : %s ends inside the engine header", name.c_str());
      ok = false;
    } else if (!decryptor.initDecryption(*header, &blockSize, &consumed) || consumed > header->size() ||
               blockSize == 0 || blockSize > kDecryptPieceSize) {
      Log::write("Quelvix File Parser : decryptInto : the engine refused the header of %s", name.c_str());
      ok = false;
    } else {
      buffer = header->subspan(consumed);  // header bytes the engine did not take come first
    }

    const std::size_t pieceSize = ok ? kDecryptPieceSize - kDecryptPieceSize % blockSize : kDecryptPieceSize;
    Bytes plain;
    bool complete = false;
    bool sawLast = false;  // the padding lives in the last piece: a payload without one is cut short
    while (ok) {
      if (buffer.empty()) {
        const std::uint64_t position = reader.position();
        if (fullFileSize_ < position + hmacLength) {
          Log::write("Quelvix File Parser : decryptInto : %s is truncated", name.c_str());
          ok = false;
          break;
        }
        const std::uint64_t remaining = fullFileSize_ - (position + hmacLength);
        if (remaining == 0) {
          complete = true;
          break;
        }
        const auto next = reader.next(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, pieceSize)));
        if (!next) {
          Log::write("Quelvix File Parser : decryptInto : %s ended while being read", name.c_str());
          ok = false;
          break;
        }
        buffer = *next;
      }
      const bool last = fullFileSize_ == reader.position() + hmacLength;
      sawLast = sawLast || last;
      if (plain.capacity() == 0) {
        plain = sink.takeSpare();
        plain.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(kWriteChunk, fullFileSize_ - position_)) +
                      kDecryptPieceSize);
      }
      std::size_t used = 0;
      if (!decryptor.decryptAppend(buffer, last, plain, &used) || used == 0 || used > buffer.size()) {
        Log::write("Quelvix File Parser : decryptInto : the payload of %s does not decrypt", name.c_str());
        ok = false;
        break;
      }
      if (plain.size() >= kWriteChunk) {
        written += plain.size();
        if (!sink.push(std::move(plain))) ok = false;
        plain = Bytes();
      }
      buffer = buffer.subspan(used);
    }
    if (!plain.empty()) {
      written += plain.size();
      if (!sink.push(std::move(plain))) ok = false;
    }
    if (ok && complete && !sawLast) {
      Log::write("Quelvix File Parser : decryptInto : %s has no ciphertext", name.c_str());
      ok = false;
    } else if (ok && complete) {
      const auto mac = reader.next(static_cast<std::size_t>(hmacLength));
      ok = mac && decryptor.validateHmac(*mac);
      if (!ok) Log::write("Quelvix File Parser : decryptInto : the payload HMAC of %s does not match", name.c_str());
    } else {
      ok = false;
    }
    position_ = reader.position();
    decryptor.releaseDecryptor();
    if (!sink.finish()) {
      Log::write("Quelvix File Parser : decryptInto : cannot write the output: %s", std::strerror(sink.error()));
      ok = false;
      written = sink.offset();
    }
  }
  // A failed run leaves no plain byte behind: a damaged or forged container must not leave
  // readable fragments in a file someone may open before the caller removes it.
  if (::ftruncate(out, ok ? static_cast<off_t>(written) : 0) != 0) ok = false;
  if (::close(out) != 0) ok = false;
  return ok;
}

}  // namespace qx
