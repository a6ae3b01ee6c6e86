/*
 * Encrypts one plain file into a version 2 container, written to a temporary sibling that replaces
 * the destination by rename only after every step succeeds. encrypt runs the steps in a fixed
 * order: getEncryptorForFile hashes the plain file and derives keys from that hash, writeHeader
 * writes fixed fields with zero placeholders and the signed JSON metadata, writeEncryptedPayload
 * streams the ciphertext while hashing it, and finalizeHeader patches the placeholders with the
 * fingerprint and payload size. The steps share the object's state: open handles, the running
 * outputOffset_, the placeholder offsets and the key material, which forgetKeys wipes after every
 * call. noteError keeps the first errno cause, and a failure removes the temporary file and leaves
 * the destination untouched.
 */
#include "common/format/quelvix_file_writer_v2.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "common/format/encryption_key_generator.h"
#include "common/format/encryptor_factory.h"
#include "common/format/ordered_file_sink.h"
#include "common/format/public_key_encryptor.h"
#include "common/format/read_ahead_file.h"
#include "common/util/base64.h"
#include "common/util/digest.h"
#include "common/util/file_util.h"
#include "common/util/log.h"
#include "common/util/quelvix_utils.h"
#include "common/util/json_text.h"

namespace qx {
namespace {

// Written as "machine_udid" when the key material has an empty device id.
constexpr const char* kNoDeviceId = "0000000000000";

// Writes all of data at an absolute offset without moving the file position. It loops over short
// writes and retries calls interrupted by a signal; a zero-byte write counts as failure so the
// loop cannot spin.
bool pwriteFully(int fd, ByteView data, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Only the file name goes into log lines, not the full path.
std::string lastPathComponent(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Creates the temporary sibling with O_EXCL, choosing a new random name on a collision.
int createTemporaryFor(const std::string& outputPath, std::string* tempPath) {
  // Up to 16 names are tried. Any error other than EEXIST ends the search at once, and after 16
  // collisions it returns -1 with errno still EEXIST. Mode 0600 keeps the unfinished container
  // private to its owner.
  for (int attempt = 0; attempt < 16; ++attempt) {
    *tempPath = QuelvixUtils::getTempFileForFilePath(outputPath);
    const int fd = ::open(tempPath->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

QuelvixFileWriterV2::QuelvixFileWriterV2(const UserKeyMaterial& material, FileKeyStore* keyStore)
    : material_(material), keyStore_(keyStore) {}

// Wipes key material even when the object is destroyed in the middle of its life.
QuelvixFileWriterV2::~QuelvixFileWriterV2() { forgetKeys(); }

// The default hook does nothing; subclasses override it to act between pieces.
void QuelvixFileWriterV2::didEncryptPiece(std::uint64_t) {}

// Each buffer is overwritten with OPENSSL_cleanse before clear, because clear alone would leave
// the old bytes in released memory.
void QuelvixFileWriterV2::forgetKeys() {
  OPENSSL_cleanse(encryptionKey_.data(), encryptionKey_.size());
  OPENSSL_cleanse(hmacKey_.data(), hmacKey_.size());
  OPENSSL_cleanse(fileHash_.data(), fileHash_.size());
  fileHash_.clear();
  encryptionKey_.clear();
  hmacKey_.clear();
}

bool QuelvixFileWriterV2::encrypt(const std::string& inputPath, const std::string& outputPath) {
  return encrypt(inputPath, outputPath, false);
}

bool QuelvixFileWriterV2::encrypt(const std::string& inputPath, const std::string& outputPath, bool cacheKey) {
  // Per-call state is reset first so one object can serve several encrypt calls in turn.
  inputFileName_ = inputPath;
  fileFingerPrint_.clear();
  encryptedPayloadSize_ = 0;
  outputOffset_ = 0;
  // Checked before any file is opened, so a missing store fails without creating any output.
  if (cacheKey && keyStore_ == nullptr) {
    Log::write("Quelvix File Writer : encrypt : no key store to cache the key of %s",
               lastPathComponent(inputPath).c_str());
    return false;
  }

  // O_NONBLOCK keeps a FIFO from blocking the open; only regular files are accepted below.
  lastError_ = 0;
  inputFileHandle_ = ::open(inputPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  bool ok = inputFileHandle_ >= 0;
  if (!ok) {
    noteError(errno);
    Log::write("Quelvix File Writer : encrypt : cannot open %s: %s", lastPathComponent(inputPath).c_str(),
               std::strerror(errno));
  } else {
    struct stat st {};
    if (::fstat(inputFileHandle_, &st) != 0 || !S_ISREG(st.st_mode)) {
      Log::write("Quelvix File Writer : encrypt : %s is not a regular file", lastPathComponent(inputPath).c_str());
      noteError(EINVAL);
      ok = false;
    }
  }
  std::string tempPath;
  if (ok) {
    // The temporary file is created beside the destination so the final rename can replace it in
    // one step.
    outputFileHandle_ = createTemporaryFor(outputPath, &tempPath);
    if (outputFileHandle_ < 0) {
      noteError(errno);
      tempPath.clear();
      Log::write("Quelvix File Writer : encrypt : cannot create a temporary file beside %s: %s",
                 lastPathComponent(outputPath).c_str(), std::strerror(errno));
      ok = false;
    }
  }

  // Records the container's end before finalizeHeader; its patch writes land inside this length,
  // which is what the file is cut to below.
  std::uint64_t containerLength = 0;
  // Each step runs only if all earlier ones succeeded. The `|| noteError(errno)` records the cause
  // and still yields false, because noteError always returns false.
  if (ok) ok = getEncryptorForFile(inputFileHandle_) != nullptr || noteError(errno);
  if (ok) ok = writeHeader(outputFileHandle_) || noteError(errno);
  if (ok) ok = writeEncryptedPayload(outputFileHandle_) || noteError(errno);
  if (ok) {
    containerLength = outputOffset_;
    ok = finalizeHeader(outputFileHandle_) || noteError(errno);
  }
  if (ok && cacheKey) {
    // The key descriptor is stored under the base64url fingerprint of the payload. A failed store
    // is only logged and does not fail encrypt.
    const std::string descriptor = encryptor_->getEncryptionKeyData().dump();
    if (!keyStore_->addFileKey(descriptor, Base64::encodeUrl(fileFingerPrint_))) {
      Log::write("Quelvix File Writer : encrypt : the key of %s could not be cached",
                 lastPathComponent(inputPath).c_str());
    }
  }

  // Every path: release the engine, close both files, cut the temporary file to what is valid.
  if (encryptor_) {
    encryptor_->releaseEncryptor();
    encryptor_.reset();
  }
  if (inputFileHandle_ >= 0) ::close(inputFileHandle_);
  inputFileHandle_ = -1;
  if (outputFileHandle_ >= 0) {
    // On success the file is cut to the container length; on failure it is cut to zero, so no
    // ciphertext stays on disk even before the unlink below.
    if (::ftruncate(outputFileHandle_, static_cast<off_t>(ok ? containerLength : 0)) != 0) ok = noteError(errno);
    // fsync runs only on success, so the data is on disk before the rename makes it visible under
    // the destination name.
    if (ok && ::fsync(outputFileHandle_) != 0) {
      Log::write("Quelvix File Writer : encrypt : fsync failed: %s", std::strerror(errno));
      ok = noteError(errno);
    }
    // A failing close also fails the call, since close can report a delayed write error.
    if (::close(outputFileHandle_) != 0) ok = noteError(errno);
    outputFileHandle_ = -1;
  }
  // Keys are wiped on every path, success or failure.
  forgetKeys();

  if (!ok) {
    // Makes lastError_ nonzero even when no step recorded a cause; an earlier cause is kept.
    noteError(EIO);
    if (!tempPath.empty()) ::unlink(tempPath.c_str());
    // errno is set last because unlink and logging may change it.
    errno = lastError_;
    return false;
  }
  // rename replaces any existing destination in one step, so readers see either the old file or
  // the complete new container.
  if (::rename(tempPath.c_str(), outputPath.c_str()) != 0) {
    noteError(errno);
    Log::write("Quelvix File Writer : encrypt : cannot replace %s: %s", lastPathComponent(outputPath).c_str(),
               std::strerror(lastError_));
    ::unlink(tempPath.c_str());
    errno = lastError_;
    return false;
  }
  // Makes the rename durable, unless leaveFolderSyncToCaller handed that job to the caller.
  if (syncsFolder_) FileUtil::fsyncDirectoryOf(outputPath);
  return true;
}

Encryptor* QuelvixFileWriterV2::getEncryptorForFile(int inputHandle) {
  encryptor_.reset();
  // plainFileSize_ is measured once here. Hashing and the later encryption both read exactly this
  // many bytes, so bytes appended afterwards are ignored.
  plainFileSize_ = getFileSize(inputHandle);
  auto hash = extractFileHash(inputHandle, plainFileSize_);
  if (!hash) {
    Log::write("Quelvix File Writer : getEncryptorForFile : cannot hash %s",
               lastPathComponent(inputFileName_).c_str());
    return nullptr;
  }
  fileHash_ = std::move(*hash);

  Bytes salt;
  // Without a stored salt, the salt stays empty. A salt that is present but not base64url fails
  // the call instead of falling back to no salt.
  if (const auto saltText = material_.encryptionKeySalt()) {
    auto decoded = Base64::decodeUrl(*saltText);
    if (!decoded) {
      Log::write("Quelvix File Writer : getEncryptorForFile : the stored salt is not base64url text");
      return nullptr;
    }
    salt = std::move(*decoded);
  }
  // The keys depend only on the content hash and the salt, so the same content with the same salt
  // gives the same keys and the same payload.
  const auto generator = EncryptionKeyGenerator::generatorForHash(fileHash_, salt);
  auto aesKey = generator.encryptionKey();
  auto macKey = generator.hmacKey();
  if (!aesKey || !macKey) return nullptr;
  encryptionKey_ = std::move(*aesKey);
  hmacKey_ = std::move(*macKey);

  encryptor_ = EncryptorFactory::encryptorForType("AES_PBKDF2_TYPE");
  // On any failure the engine is dropped, so encryptor_ is never left half configured.
  if (!encryptor_ || !encryptor_->setKey(encryptionKey_) || !encryptor_->setEncryptorHmacKey(hmacKey_)) {
    encryptor_.reset();
    return nullptr;
  }
  return encryptor_.get();
}

std::optional<Bytes> QuelvixFileWriterV2::extractFileHash(int inputHandle, std::uint64_t length) {
  Sha256Stream sha;
  ReadAheadFile reader(inputHandle, 0, length);
  while (reader.position() < length) {
    // Pieces are at most kPieceSize and the last one is the remainder. For example, a length of
    // 1048583 gives one piece of 1048576 bytes, then one of 7.
    const auto piece = reader.next(static_cast<std::size_t>(std::min<std::uint64_t>(kPieceSize, length - reader.position())));
    if (!piece || !sha.update(*piece)) return std::nullopt;  // read error, or the file shrank
  }
  Bytes digest = sha.finish();
  // A SHA-256 digest is 32 bytes; any other size means the stream failed.
  if (digest.size() != 32) return std::nullopt;
  return digest;
}

std::uint64_t QuelvixFileWriterV2::getFileSize(int handle) {
  struct stat st {};
  // A failed fstat yields 0, which the rest of the call treats as an empty file.
  if (::fstat(handle, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool QuelvixFileWriterV2::writeUnsigned4ByteInt(std::uint32_t value, int outputHandle) {
  // Big-endian order: the value 2 is written as the bytes 00 00 00 02.
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                 static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  if (!pwriteFully(outputHandle, bytes, outputOffset_)) return false;
  outputOffset_ += sizeof bytes;
  return true;
}

bool QuelvixFileWriterV2::writeUnsigned8ByteLongLong(std::uint64_t value, int outputHandle) {
  std::uint8_t bytes[8];
  // Most significant byte first: i = 0 takes bits 56–63.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  if (!pwriteFully(outputHandle, bytes, outputOffset_)) return false;
  outputOffset_ += sizeof bytes;
  return true;
}

bool QuelvixFileWriterV2::writeHeader(int outputHandle) {
  try {
    if (!writeUnsigned4ByteInt(getHeaderVersion(), outputHandle)) return false;
    // Remembers where the fingerprint goes (offset 4, just after the 4-byte version) so
    // finalizeHeader can patch it in later.
    fileFingerprintOffset_ = outputOffset_;
    const Bytes placeholder(kFingerprintLength, 0);
    if (!pwriteFully(outputHandle, placeholder, outputOffset_)) return false;
    outputOffset_ += placeholder.size();
    // The payload size placeholder follows at offset 36 and runs through 43. The block length then
    // sits at 44, and the JSON starts at 48.
    encryptedPayloadSizeOffset_ = outputOffset_;
    if (!writeUnsigned8ByteLongLong(0, outputHandle)) return false;

    // prepareMetadata and getHmacForBuffer both need encryptor_, so getEncryptorForFile must have
    // succeeded first.
    const auto json = prepareMetadata();
    if (!json) return false;
    const auto mac = getHmacForBuffer(asBytes(*json));
    if (!mac) return false;
    // The length covers the JSON and its HMAC together, so a reader finds the MAC at the end of
    // the block.
    const std::uint64_t blockLength = json->size() + mac->size();
    if (blockLength > std::numeric_limits<std::uint32_t>::max()) return false;
    if (!writeUnsigned4ByteInt(static_cast<std::uint32_t>(blockLength), outputHandle)) return false;
    if (!pwriteFully(outputHandle, asBytes(*json), outputOffset_)) return false;
    outputOffset_ += json->size();
    if (!pwriteFully(outputHandle, *mac, outputOffset_)) return false;
    outputOffset_ += mac->size();
    return true;
  } catch (const std::exception& e) {  // e.g. a JSON text that is not valid UTF-8
    Log::write("Quelvix File Writer : writeHeader : %s", e.what());
    return false;
  }
}

std::optional<std::string> QuelvixFileWriterV2::getEncryptedEncryptionKeyMetadata() {
  if (!encryptor_) return std::nullopt;
  const std::string descriptor = encryptor_->getEncryptionKeyData().dump();
  const auto keyText = material_.publicKey();
  auto publicKey = keyText ? PublicKeyEncryptor::encryptorFromX509Certificate(*keyText) : nullptr;
  if (!publicKey) {
    Log::write("Quelvix File Writer : no usable RSA public key to wrap the file key");
    return std::nullopt;
  }
  // Read before releaseKey so the log line can still report the key size.
  const std::size_t modulus = publicKey->modulusLength();
  const auto wrapped = publicKey->encrypt(asBytes(descriptor));
  // The key is released before the result is checked, so both paths free it.
  publicKey->releaseKey();
  if (!wrapped) {
    Log::write("Quelvix File Writer : the %zu-bit public key cannot wrap the %zu-byte key descriptor",
               modulus * 8, descriptor.size());
    return std::nullopt;
  }
  return Base64::encodeUrl(*wrapped);
}

std::string QuelvixFileWriterV2::generateClearFileIDForUser(const std::string& email) {
  // SHA-256 of the file hash XOR SHA-256 of the email. Whoever holds the email can XOR its hash
  // back out and compare content across users without seeing the content hash itself.
  const Bytes hashOfHash = Digest::sha256(fileHash_);
  const Bytes emailHash = Digest::sha256(asBytes(email));
  const auto mixed = Digest::xorBytes(hashOfHash, emailHash);
  // An empty fileHash_ means no hash has been taken yet; the identifier is then the empty string.
  if (fileHash_.empty() || !mixed || mixed->size() != 32) {
    Log::write("failed to generate clead file idenfifier for file %s", lastPathComponent(inputFileName_).c_str());
    return "";
  }
  // Thirty-two bytes encode to 43 base64url characters.
  return Base64::encodeUrl(*mixed);
}

std::optional<std::string> QuelvixFileWriterV2::prepareMetadata() {
  // The key is wrapped first, so a public key that cannot wrap the descriptor fails the whole
  // header.
  const auto wrappedKey = getEncryptedEncryptionKeyMetadata();
  if (!wrappedKey) return std::nullopt;

  nlohmann::json meta = nlohmann::json::object();
  const auto email = material_.email();
  if (email) meta["quelvix_user"] = *email;
  const std::string device = material_.deviceId();
  meta["machine_udid"] = device.empty() ? kNoDeviceId : device;
  meta["machine_name"] = getMachineName();
  if (email) {
    meta["clear_file_identifier"] = generateClearFileIDForUser(*email);
  } else {
    Log::write("failed to generate clead file idenfifier for file %s", lastPathComponent(inputFileName_).c_str());
    meta["clear_file_identifier"] = "";
  }
  meta["file_encryption_key"] = *wrappedKey;
  if (const auto key = material_.publicKey()) meta["public_key"] = *key;
  if (const auto keyId = material_.publicKeyId()) meta["public_key_id"] = *keyId;
  std::string extension = std::filesystem::path(inputFileName_).extension().string();
  // For example, "note.txt" gives "txt", and a name without a dot such as "README" gives "".
  if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
  meta["file_extension"] = extension;
  // Stored as a decimal string, for example "5" for a five-byte file.
  meta["file_size"] = std::to_string(plainFileSize_);
  if (const auto team = material_.teamId()) {
    // The team text must itself be JSON; it is embedded as a JSON value, not as a string.
    auto value = JsonText::parseOrDiscarded(*team);
    if (value.is_discarded()) {
      Log::write("Quelvix File Writer : the stored team is not JSON; left out of the header");
    } else {
      meta["team"] = std::move(value);
    }
  }
  // dump() without an indent gives compact JSON, and these exact bytes are both signed and
  // written.
  return meta.dump();
}

std::optional<Bytes> QuelvixFileWriterV2::getHmacForBuffer(ByteView bytes) {
  if (!encryptor_) return std::nullopt;
  return encryptor_->getHmacForBuffer(bytes);
}

bool QuelvixFileWriterV2::writeEncryptedPayload(int outputHandle) {
  // Hashes every byte the sink writes, in order. The fingerprint is therefore SHA-256 of the whole
  // payload, from the engine header through the trailing HMAC.
  Sha256Stream fingerprint;
  const std::uint64_t payloadStart = outputOffset_;
  bool complete = false;
  bool failed = false;
  {
    // The fingerprint hash and the writes run beside the cipher on a second thread.
    OrderedFileSink sink(outputHandle, payloadStart, [&fingerprint](ByteView piece) { fingerprint.update(piece); });

    // Rechecks the size measured before hashing; a shorter file would no longer match its hash and
    // keys.
    if (getFileSize(inputFileHandle_) < plainFileSize_) {
      Log::write("Quelvix File Writer : writeEncryptedPayload : %s shrank while being encrypted",
                 lastPathComponent(inputFileName_).c_str());
      failed = true;
    }
    std::uint32_t blockSize = 0;
    std::optional<Bytes> header;
    // The engine's header goes out first and must not be empty.
    if (!failed) header = encryptor_->initializeEncryptionReturningHeaderAndBlockSize(&blockSize);
    if (!header || header->empty()) failed = true;
    if (!failed && !sink.push(std::move(*header))) failed = true;

    // Bounded to plainFileSize_, so bytes appended after the measurement are never read.
    ReadAheadFile reader(inputFileHandle_, 0, plainFileSize_);
    ByteView piece;  // bytes read and not yet taken by the engine
    bool last = false;
    while (!failed && !last) {
      // piece is refilled only once the engine has taken all of it.
      if (piece.empty()) {
        // For an empty plain file, want is 0 and last becomes true at once, so the engine still
        // gets its one final call.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceSize, plainFileSize_ - reader.position()));
        const auto next = reader.next(want);
        if (!next) {
          // Unless reading failed, the plain file shrank under us; its keys no longer describe it.
          Log::write(reader.readError() ? "Quelvix File Writer : writeEncryptedPayload : cannot read %s"
                                        : "Quelvix File Writer : writeEncryptedPayload : %s shrank while being encrypted",
                     lastPathComponent(inputFileName_).c_str());
          failed = true;
          break;
        }
        piece = *next;
      }
      // last turns true once the reader has delivered every measured byte, which tells the engine
      // to finish.
      last = reader.position() == plainFileSize_;
      std::size_t consumed = 0;
      bool succeeded = false;
      auto cipherText = encryptor_->encrypt(piece, last, &consumed, &succeeded);
      // A consumed count above piece.size() would move past the buffer, so it fails the call.
      if (!cipherText || !succeeded || consumed > piece.size() || !sink.push(std::move(*cipherText))) {
        failed = true;
        break;
      }
      if (consumed < piece.size()) {
        Log::write("Quelvix File Writer : writeEncryptedPayload : WEIRD - only %d bytes consumed out of %d",
                   static_cast<int>(consumed), static_cast<int>(piece.size()));
        if (consumed == 0) {  // no progress would loop forever
          failed = true;
          break;
        }
        // The unconsumed tail is fed again on the next pass, so this cannot yet be the final call.
        last = false;  // the rest goes in again
      }
      piece = piece.subspan(consumed);
      // The position reported is the number of bytes handed to the engine so far: the read
      // position minus the unconsumed tail.
      didEncryptPiece(reader.position() - piece.size());
    }
    // The trailing HMAC is appended only after the final call succeeded.
    complete = !failed && last;
    if (complete) {
      auto mac = encryptor_->getHmac();
      if (!mac || !sink.push(std::move(*mac))) complete = false;
    }
    // finish reports the first write error from the sink, for example "File too large" when a file
    // size limit is reached.
    if (!sink.finish()) {
      noteError(sink.error());
      Log::write("Quelvix File Writer : writeEncryptedPayload : cannot write the container: %s",
                 std::strerror(sink.error()));
      complete = false;
    }
    // The sink tracks how far it wrote, and outputOffset_ takes that as the container end.
    outputOffset_ = sink.offset();
  }
  // Reached after the sink was destroyed at the end of the scope above, so its callback can no
  // longer touch fingerprint while it is being finished.
  encryptedPayloadSize_ = outputOffset_ - payloadStart;
  fileFingerPrint_ = fingerprint.finish();
  if (fileFingerPrint_.size() != kFingerprintLength) {
    Log::write("Quelvix File Writer : writeEncryptedPayload : failed to calculate file fingerprint: %d",
               static_cast<int>(fileFingerPrint_.size()));
    fileFingerPrint_.clear();
  }
  return complete;
}

bool QuelvixFileWriterV2::finalizeHeader(int outputHandle) {
  // Needs writeHeader's offsets and a 32-byte fingerprint from writeEncryptedPayload.
  if (fileFingerPrint_.size() != kFingerprintLength) {
    Log::write("Quelvix File Writer : finalizeHeader : ERROR - improper fingerprint length (%d instead of %d)",
               static_cast<int>(fileFingerPrint_.size()), static_cast<int>(kFingerprintLength));
    // A container without its fingerprint cannot be looked up; refuse it rather than ship it.
    return false;
  }
  std::uint8_t size[8];
  // Same big-endian order as writeUnsigned8ByteLongLong, but written at the remembered offset, so
  // outputOffset_ stays at the container end.
  for (int i = 0; i < 8; ++i) size[i] = static_cast<std::uint8_t>(encryptedPayloadSize_ >> (56 - 8 * i));
  return pwriteFully(outputHandle, fileFingerPrint_, fileFingerprintOffset_) &&
         pwriteFully(outputHandle, size, encryptedPayloadSizeOffset_);
}

bool QuelvixFileWriterV2::matchFileAttributesOf(const std::string& path, const std::string& referencePath) {
  struct stat ref {};
  struct stat before {};
  // Both stats run before any change, so a missing file fails with nothing altered.
  if (::stat(referencePath.c_str(), &ref) != 0 || ::stat(path.c_str(), &before) != 0) return false;

  // Linux offers no call to set a creation (birth) time, so only access and modification times
  // are copied. The owner can only be given away by root; other users keep their own files.
  const bool changeOwner =
      ::geteuid() == 0 && (ref.st_uid != before.st_uid || ref.st_gid != before.st_gid);
  if (changeOwner && ::chown(path.c_str(), ref.st_uid, ref.st_gid) != 0) return false;
  // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type
  // bits.
  bool ok = ::chmod(path.c_str(), ref.st_mode & 07777) == 0;
  if (ok) {
    const struct timespec times[2] = {ref.st_atim, ref.st_mtim};
    // Flag 0 follows symlinks, as stat does above.
    ok = ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
  }
  if (!ok) {  // put back what was changed so a failure changes nothing
    if (changeOwner) (void)::chown(path.c_str(), before.st_uid, before.st_gid);
    (void)::chmod(path.c_str(), before.st_mode & 07777);
  }
  return ok;
}

}  // namespace qx
