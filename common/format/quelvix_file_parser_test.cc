// Container parser: versions 0-2, hostile headers, tampering and truncation.
#include "common/format/quelvix_file_parser.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "common/format/aes_encryptor_with_hmac.h"
#include "common/format/decryptor_factory.h"
#include "common/format/format_test_support.h"
#include "common/format/quelvix_file_writer_v2.h"
#include "common/util/base64.h"
#include "common/util/digest.h"

namespace qx {
namespace {

using testing::LogCapture;
using testing::readFile;
using testing::RecordingKeyStore;
using testing::TempDir;
using testing::writeFile;

// Appends the low `width` bytes of `value`, most significant first: value 0x0102 with width 4
// appends 00 00 01 02.
void putBigEndian(Bytes& out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A version 2 container of `plain` and its descriptor, written by the writer.
struct Written {
  Bytes container;
  // The key descriptor the writer handed to the key store, parsed from its text; decryptorFromJson
  // builds the engine from it.
  nlohmann::json descriptor;
};

// Each call overwrites plain.in and w.quelvix in `dir`, so after a second call the first result
// survives only in the returned bytes.
Written writeV2(const TempDir& dir, const Bytes& plain) {
  writeFile(dir.file("plain.in"), plain);
  const auto user = testing::testUser();
  RecordingKeyStore store;
  QuelvixFileWriterV2 writer(user, &store);
  EXPECT_TRUE(writer.encrypt(dir.file("plain.in"), dir.file("w.quelvix"), true));
  return {readFile(dir.file("w.quelvix")), nlohmann::json::parse(store.descriptor)};
}

// Decrypts the container bytes; nullopt when decryptInto fails. `written` gets the output's bytes.
std::optional<Bytes> decryptBytes(const TempDir& dir, const Bytes& container, const nlohmann::json& descriptor,
                                  Bytes* written = nullptr) {
  writeFile(dir.file("in.quelvix"), container);
  // The output is pre-filled with 100000 bytes of 0xEE because decryptInto opens it without
  // creating it. If the output is empty after a failure, the truncation to zero ran.
  writeFile(dir.file("out.bin"), Bytes(100000, 0xEE));
  QuelvixFileParser parser;
  if (!parser.initFromQuelvixFile(dir.file("in.quelvix"))) return std::nullopt;
  auto engine = DecryptorFactory::decryptorFromJson(descriptor);
  if (!engine) return std::nullopt;
  const bool ok = parser.decryptInto(dir.file("out.bin"), *engine);
  // The output is read even on failure, so callers can see what a failed run left behind.
  if (written != nullptr) *written = readFile(dir.file("out.bin"));
  if (!ok) return std::nullopt;
  return readFile(dir.file("out.bin"));
}

TEST(QuelvixFileParserTest, TamperedOrTruncatedPayloadFails) {
  TempDir dir;
  // Long enough that the payload MAC runs on its helper thread for several batches.
  const Bytes plain = testing::patternBytes(700000);
  const auto [container, descriptor] = writeV2(dir, plain);
  QuelvixFileParser parser;
  writeFile(dir.file("probe"), container);
  ASSERT_TRUE(parser.initFromQuelvixFile(dir.file("probe")));
  // Offset where the engine header begins. The names below treat the payload as a 16-byte IV, then
  // ciphertext, then a 20-byte payload HMAC at the end of the file.
  const std::size_t p = parser.payloadOffset();
  // The untouched container must round-trip first, or the failures of the tampered ones prove
  // nothing.
  ASSERT_EQ(decryptBytes(dir, container, descriptor), plain);

  struct Flip {
    const char* name;
    std::size_t offset;
  } flips[] = {
      {"IV", p + 3},
      {"first ciphertext byte", p + 16},
      {"middle ciphertext", p + 5000},
      {"ciphertext in a later MAC batch", p + 600000},
      {"last ciphertext byte", container.size() - 21},
      {"payload HMAC", container.size() - 1},
  };
  for (const auto& f : flips) {
    SCOPED_TRACE(f.name);
    Bytes tampered = container;
    // Flipping the top bit changes a single byte, and every such change must make the whole
    // decryption fail.
    tampered[f.offset] ^= 0x80;
    Bytes written;
    EXPECT_FALSE(decryptBytes(dir, tampered, descriptor, &written));
  }
  // A flipped ciphertext byte in the middle decrypts to the end, then nothing is left behind.
  Bytes tampered = container;
  tampered[p + 5000] ^= 0x80;
  Bytes written;
  EXPECT_FALSE(decryptBytes(dir, tampered, descriptor, &written));
  // Both the 0xEE fill and any pieces already decrypted are gone, because decryptInto truncates
  // the output to zero on failure.
  EXPECT_TRUE(written.empty());

  // Cuts are counted from the end. 19, 20 and 21 fall just inside, at and just past the 20-byte
  // HMAC boundary, and the last three cuts leave 16, 10 and 0 payload bytes, so the file ends
  // after the IV, inside it, or at the payload offset.
  for (const std::size_t cut : {std::size_t{1}, std::size_t{19}, std::size_t{20}, std::size_t{21}, std::size_t{36},
                                container.size() - p - 16, container.size() - p - 10, container.size() - p}) {
    SCOPED_TRACE(cut);
    const Bytes truncated(container.begin(), container.end() - static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(decryptBytes(dir, truncated, descriptor));
  }
}

// A full disk (here: a file size limit) while the plain text is written fails the decryption.
TEST(QuelvixFileParserTest, WriteErrorFailsTheDecryption) {
  TempDir dir;
  // 3 MiB of plain text is three times the 1 MiB file size limit set below, so the writes must
  // fail part way.
  const auto [container, descriptor] = writeV2(dir, testing::patternBytes(3u << 20));
  writeFile(dir.file("in.quelvix"), container);
  // Structured bindings cannot be named in a lambda capture before C++20, so descriptor is
  // captured through an init-capture.
  const auto attempt = [&, &descriptor = descriptor] {
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG, whose strerror text is "File
    // too large", instead of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {1u << 20, 1u << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    writeFile(dir.file("out.bin"), Bytes());
    LogCapture log;
    QuelvixFileParser parser;
    auto engine = DecryptorFactory::decryptorFromJson(descriptor);
    const bool ok = parser.initFromQuelvixFile(dir.file("in.quelvix")) && engine &&
                    parser.decryptInto(dir.file("out.bin"), *engine);
    // Exits 0 only when decryption failed and the log names the write error, so a failure for any
    // other reason does not pass.
    std::_Exit(!ok && log.contains("cannot write the output: File too large") ? 0 : 1);
  };
  EXPECT_EXIT(attempt(), ::testing::ExitedWithCode(0), "");
}

TEST(QuelvixFileParserTest, WrongDescriptorFails) {
  TempDir dir;
  const auto [container, descriptor] = writeV2(dir, testing::patternBytes(5000));
  const auto other = writeV2(dir, testing::patternBytes(5000, 77));
  // The other container's descriptor carries different keys.
  EXPECT_FALSE(decryptBytes(dir, container, other.descriptor)) << "another file's keys";
  nlohmann::json wrongMac = descriptor;
  // A MAC key of 32 bytes of 0x09 leaves the AES key correct, so only a MAC check can refuse this
  // descriptor.
  wrongMac["hmacKey"]["hmacKeyString"] = Base64::encodeUrl(Bytes(32, 9));
  EXPECT_FALSE(decryptBytes(dir, container, wrongMac));
  nlohmann::json noauth = descriptor;
  noauth["aesKeyString"] = "";
  // decryptorFromJson returns null here, so decryptBytes returns nullopt before decryptInto runs.
  EXPECT_FALSE(decryptBytes(dir, container, noauth)) << "no engine for an empty key";
}

TEST(QuelvixFileParserTest, HostileHeaders) {
  TempDir dir;
  const auto [container, descriptor] = writeV2(dir, testing::patternBytes(100));
  // Returns a copy of the container with `width` bytes at `offset` overwritten by `value`,
  // big-endian.
  auto withField = [&](std::size_t offset, std::uint64_t value, int width) {
    Bytes b = container;
    for (int i = 0; i < width; ++i) b[offset + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
    return b;
  };
  // A version 0 header: four zero version bytes and 48 zero dna bytes fill offsets 0 to 51, then
  // come a metadata length of 0xFFFFFFF0 and a zero payload size. That is 64 bytes in all, leaving
  // no byte for the metadata.
  Bytes v0Huge{0, 0, 0, 0};
  v0Huge.resize(52, 0);
  putBigEndian(v0Huge, 0xFFFFFFF0u, 4);
  putBigEndian(v0Huge, 0, 8);

  struct Case {
    const char* name;
    Bytes bytes;
    std::uint32_t expectedVersion;  // 0xFFFFFFFF: out-parameter untouched
  } cases[] = {
      {"empty", {}, 0xFFFFFFFF},
      {"three bytes", {0, 0, 0}, 0xFFFFFFFF},
      {"version 3", withField(0, 3, 4), 3},
      {"version 20", withField(0, 20, 4), 20},
      {"v2 metadata length past end", withField(44, 0xFFFFFFFFu, 4), 2},
      {"v2 metadata length one past end", withField(44, container.size() - 48 + 1, 4), 2},
      {"v2 cut inside fixed header", Bytes(container.begin(), container.begin() + 40), 2},
      {"v0 metadata length past end", v0Huge, 0},
  };
  // Empty and three-byte files cannot supply the 4 version bytes, so the version stays 0xFFFFFFFF.
  // Offset 44 holds the v2 metadata length, and metadata starts at 48, so size - 48 + 1 asks for
  // one byte more than the file has. 40 bytes end inside the 8-byte payload size at offsets 36 to
  // 43.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir.file("h.quelvix"), c.bytes);
    QuelvixFileParser parser;
    std::uint32_t version = 0xFFFFFFFF;
    EXPECT_FALSE(parser.initFromQuelvixFile(dir.file("h.quelvix"), &version));
    EXPECT_EQ(version, c.expectedVersion);
    EXPECT_FALSE(parser.initializedWithHeader());
    EXPECT_FALSE(parser.getMetadataFields());
    auto engine = DecryptorFactory::decryptorFromJson(descriptor);
    writeFile(dir.file("o"), {});
    // decryptInto must refuse too, since initializedWithHeader stays false after a failed open.
    EXPECT_FALSE(parser.decryptInto(dir.file("o"), *engine));
  }
  LogCapture log;
  QuelvixFileParser parser;
  writeFile(dir.file("h.quelvix"), withField(0, 3, 4));
  EXPECT_FALSE(parser.initFromQuelvixFile(dir.file("h.quelvix")));
  EXPECT_TRUE(log.contains("ERROR: Tring to parse a file with header version 3"));
}

TEST(QuelvixFileParserTest, DecryptRunsToTheRealEndAndOnlyOnce) {
  TempDir dir;
  const Bytes plain = testing::patternBytes(9000);
  auto [container, descriptor] = writeV2(dir, plain);
  // The stored payload size is advisory: decryption follows the file's length.
  for (int i = 36; i < 44; ++i) container[i] = 0;
  // Bytes 36 to 43 are the 8-byte payload size. Zeroing them changes nothing, because readHeader
  // takes fullFileSize from fstat.
  EXPECT_EQ(decryptBytes(dir, container, descriptor), plain);

  writeFile(dir.file("c"), container);
  QuelvixFileParser parser;
  ASSERT_TRUE(parser.initFromQuelvixFile(dir.file("c")));
  // The zeroed field is still reported as read, while fullFileSize is the size on disk.
  EXPECT_EQ(parser.encryptedPayloadSize(), 0u);
  EXPECT_EQ(parser.fullFileSize(), container.size());
  auto engine = DecryptorFactory::decryptorFromJson(descriptor);
  // The open fails without O_CREAT, and consumed_ is set only after a successful open, so the next
  // call still decrypts.
  EXPECT_FALSE(parser.decryptInto(dir.file("does-not-exist"), *engine)) << "the output is not created here";
  writeFile(dir.file("o"), {});
  ASSERT_TRUE(parser.decryptInto(dir.file("o"), *engine));
  auto again = DecryptorFactory::decryptorFromJson(descriptor);
  // A second decryptInto on the same parser is refused, even with a fresh engine.
  EXPECT_FALSE(parser.decryptInto(dir.file("o"), *again)) << "the payload was consumed";
  EXPECT_TRUE(parser.closeFile());
}

// Versions 0 and 1, laid out by hand: the payload is IV ‖ ciphertext (‖ HMAC for the HMAC types).
Bytes legacyContainer(std::uint32_t version, const Bytes& plain, bool withHmac, const Bytes& aesKey,
                      const Bytes& macKey, const Bytes& metadata) {
  AESEncryptorWithHmac engine;
  engine.setKey(aesKey);
  if (withHmac) engine.setEncryptorHmacKey(macKey);
  std::uint32_t bs = 0;
  // The engine's header, its IV, opens the payload; bs receives the block size and is not used
  // here.
  Bytes payload = *engine.initializeEncryptionReturningHeaderAndBlockSize(&bs);
  std::size_t consumed = 0;
  bool ok = false;
  // Encrypts all of plain in one call with last set, so the padding ends up in this ciphertext.
  const auto ct = engine.encrypt(plain, true, &consumed, &ok);
  payload.insert(payload.end(), ct->begin(), ct->end());
  if (withHmac) {
    const auto mac = engine.getHmac();
    payload.insert(payload.end(), mac->begin(), mac->end());
  }
  Bytes out;
  // Versions 0 and 1 store the version, a 48-byte dna, a 4-byte metadata length, an 8-byte payload
  // size and, in version 1 only, an 8-byte salt. Version 2 puts the payload size before the
  // metadata length.
  putBigEndian(out, version, 4);
  const Bytes dna = testing::patternBytes(48, 5);
  out.insert(out.end(), dna.begin(), dna.end());
  putBigEndian(out, metadata.size(), 4);
  putBigEndian(out, payload.size(), 8);
  if (version == 1) {
    for (std::uint8_t i = 1; i <= 8; ++i) out.push_back(i);
  }
  out.insert(out.end(), metadata.begin(), metadata.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(QuelvixFileParserTest, LegacyVersionsDecrypt) {
  TempDir dir;
  const Bytes aesKey = testing::patternBytes(32, 11);
  const Bytes macKey = testing::patternBytes(32, 12);
  const Bytes plain = testing::patternBytes(5000, 13);
  const Bytes metadata = testing::patternBytes(37, 14);
  nlohmann::json noauth = {{"type", "AES_NOAUTH_TYPE"}, {"aesKeyString", Base64::encodeUrl(aesKey)},
                           {"size", "256"}, {"mode", "CBC"}};
  nlohmann::json withMac = noauth;
  withMac["type"] = "AES_TYPE";
  withMac["hmacKey"] = {{"type", "HMAC_SHA1_TYPE"}, {"hmacKeyString", Base64::encodeUrl(macKey)}, {"size", "256"}};

  for (const std::uint32_t version : {0u, 1u}) {
    for (const bool hmac : {false, true}) {
      SCOPED_TRACE(std::to_string(version) + (hmac ? " hmac" : " noauth"));
      const Bytes c = legacyContainer(version, plain, hmac, aesKey, macKey, metadata);
      writeFile(dir.file("l.quelvix"), c);
      QuelvixFileParser parser;
      ASSERT_TRUE(parser.initFromQuelvixFile(dir.file("l.quelvix")));
      EXPECT_EQ(parser.headerVersion(), version);
      EXPECT_EQ(parser.dna(), testing::patternBytes(48, 5));
      EXPECT_EQ(parser.metaData(), metadata);
      EXPECT_EQ(parser.salt(), version == 1 ? (Bytes{1, 2, 3, 4, 5, 6, 7, 8}) : Bytes{});
      // Metadata of versions 0 and 1 is never parsed as JSON, even though 37 bytes are present.
      EXPECT_FALSE(parser.getMetadataFields());
      // HMAC containers need the AES_TYPE descriptor with its hmacKey; the others take
      // AES_NOAUTH_TYPE.
      EXPECT_EQ(decryptBytes(dir, c, hmac ? withMac : noauth), plain);
    }
  }
}

// The container with its metadata JSON replaced (the block length follows, the HMAC is kept).
Bytes withMetadata(const Bytes& container, const std::string& json) {
  // Reads the old big-endian metadata length at offsets 44 to 47 of the version 2 header.
  const std::size_t length = (std::size_t{container[44]} << 24) | (std::size_t{container[45]} << 16) |
                             (std::size_t{container[46]} << 8) | container[47];
  Bytes out(container.begin(), container.begin() + 44);
  // The new length counts the JSON plus the 20-byte HMAC kept from the old block.
  putBigEndian(out, json.size() + 20, 4);
  out.insert(out.end(), json.begin(), json.end());
  // Copies from where the old HMAC starts, 48 + length - 20, to the end. For an old length of 120
  // that is offset 148, so the old HMAC and the whole payload follow the new JSON.
  out.insert(out.end(), container.begin() + 48 + static_cast<std::ptrdiff_t>(length) - 20, container.end());
  return out;
}

TEST(QuelvixFileParserTest, ChangedMetadataIsRefusedWhenTheKeyIsKnown) {
  TempDir dir;
  const Bytes plain = testing::patternBytes(5000);
  const auto [container, descriptor] = writeV2(dir, plain);
  writeFile(dir.file("probe"), container);
  QuelvixFileParser probe;
  ASSERT_TRUE(probe.initFromQuelvixFile(dir.file("probe")));
  const nlohmann::json meta = *probe.getMetadataFields();
  // Rebuilding from the parsed JSON's dump yields identical bytes, so each forged container below
  // differs only in the changed field.
  ASSERT_EQ(withMetadata(container, meta.dump()), container) << "the writer's JSON is compact";
  EXPECT_EQ(decryptBytes(dir, container, descriptor), plain);

  struct Change {
    const char* name;
    const char* key;
    nlohmann::json value;
  } changes[] = {
      {"owner", "quelvix_user", "mallory@example.com"},
      {"key id", "public_key_id", "pk-other"},
      {"size", "file_size", "1"},
      {"extra key", "extra", true},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    nlohmann::json changed = meta;
    changed[c.key] = c.value;
    const Bytes forged = withMetadata(container, changed.dump());
    LogCapture log;
    Bytes written;
    // decryptInto checks the metadata HMAC before reading the payload, so it fails without writing
    // a single plain byte.
    EXPECT_FALSE(decryptBytes(dir, forged, descriptor, &written));
    EXPECT_TRUE(written.empty()) << "not a byte of plain text";
    // The log names the input by its last path component, and decryptBytes always writes the input
    // as in.quelvix.
    EXPECT_TRUE(log.contains("metadata HMAC of in.quelvix does not match"));
    writeFile(dir.file("f.quelvix"), forged);
    QuelvixFileParser parser;
    ASSERT_TRUE(parser.initFromQuelvixFile(dir.file("f.quelvix")));
    // The check alone, outside decryptInto, gives false rather than nullopt because this engine
    // has a MAC key.
    EXPECT_EQ(parser.metadataHmacMatches(*DecryptorFactory::decryptorFromJson(descriptor)), false);
  }
  // Without a MAC key (an engine that cannot check) the check does not apply.
  nlohmann::json noauth = descriptor;
  // With the type switched, the engine has no metadata MAC key, so the check returns nullopt; the
  // original descriptor still matches.
  noauth["type"] = "AES_NOAUTH_TYPE";
  EXPECT_EQ(probe.metadataHmacMatches(*DecryptorFactory::decryptorFromJson(noauth)), std::nullopt);
  EXPECT_EQ(probe.metadataHmacMatches(*DecryptorFactory::decryptorFromJson(descriptor)), true);
}

TEST(QuelvixFileParserTest, WrongAesKeyFailsOnPaddingAndLeavesNothing) {
  TempDir dir;
  const Bytes aesKey = testing::patternBytes(32, 11);
  const Bytes plain = testing::patternBytes(5000, 13);
  // A version 0 container without an HMAC, so only the decryption itself can reject a wrong key.
  const Bytes c = legacyContainer(0, plain, false, aesKey, {}, testing::patternBytes(37, 14));
  auto descriptorWith = [](const Bytes& key, const char* size) {
    return nlohmann::json{{"type", "AES_NOAUTH_TYPE"}, {"aesKeyString", Base64::encodeUrl(key)}, {"size", size},
                          {"mode", "CBC"}};
  };
  EXPECT_EQ(decryptBytes(dir, c, descriptorWith(aesKey, "256")), plain);
  // Twenty wrong keys, and each must fail and leave the output empty.
  for (std::uint32_t seed = 20; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    Bytes written;
    EXPECT_FALSE(decryptBytes(dir, c, descriptorWith(testing::patternBytes(32, seed), "256"), &written));
    EXPECT_TRUE(written.empty());
  }
  // A 16-byte key declared with size 256 is refused by the factory, so no engine is built.
  EXPECT_FALSE(DecryptorFactory::decryptorFromJson(descriptorWith(Bytes(aesKey.begin(), aesKey.begin() + 16), "256")))
      << "a key shorter than its size";
}

TEST(QuelvixFileParserTest, DeeplyNestedMetadataIsRefused) {
  TempDir dir;
  const auto [container, descriptor] = writeV2(dir, testing::patternBytes(10));
  for (const int depth : {65, 100000}) {
    SCOPED_TRACE(depth);
    // The text nests one object and depth - 1 arrays: depth 65 gives {"a": followed by 64 opening
    // and 64 closing brackets.
    const std::string json = "{\"a\":" + std::string(static_cast<std::size_t>(depth - 1), '[') +
                             std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
    // withMetadata keeps the old 20-byte HMAC after this JSON, so the first parse in
    // getMetadataFields sees exactly this text.
    writeFile(dir.file("d.quelvix"), withMetadata(container, json));
    QuelvixFileParser parser;
    ASSERT_TRUE(parser.initFromQuelvixFile(dir.file("d.quelvix")));
    // The header still loads; only the metadata parse refuses the nesting.
    EXPECT_FALSE(parser.getMetadataFields());
  }
}

TEST(QuelvixFileParserTest, MetadataWithoutHmacStillParses) {
  TempDir dir;
  const std::string json = R"({"quelvix_user":"a@b.c","file_size":"0"})";
  Bytes c;
  // A version 2 header built by hand: the version, 32 zero dna bytes up to offset 36, a zero
  // payload size, then the metadata length and the JSON, with no HMAC and no payload.
  putBigEndian(c, 2, 4);
  c.resize(36, 0);
  putBigEndian(c, 0, 8);
  putBigEndian(c, json.size(), 4);
  c.insert(c.end(), json.begin(), json.end());
  writeFile(dir.file("m.quelvix"), c);
  QuelvixFileParser parser;
  ASSERT_TRUE(parser.initFromQuelvixFile(dir.file("m.quelvix")));
  // getMetadataFields first tries the text without its last 20 bytes, which cannot parse here
  // because the object is cut open, and then falls back to the whole block.
  const auto meta = parser.getMetadataFields();
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["quelvix_user"], "a@b.c");
  // setReportedFilePath changes only the reported path; filePath keeps the path that was opened.
  parser.setReportedFilePath("/Dropbox/Quelvix/m");
  EXPECT_EQ(parser.reportedFilePath(), "/Dropbox/Quelvix/m");
  EXPECT_EQ(parser.filePath(), dir.file("m.quelvix"));
}

}  // namespace
}  // namespace qx
