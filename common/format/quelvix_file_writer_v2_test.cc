// Container writer: byte layout, convergence, failure paths and attribute copying.
#include "common/format/quelvix_file_writer_v2.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <utility>

#include "common/format/decryptor_factory.h"
#include "common/format/format_test_support.h"
#include "common/format/private_key_decryptor.h"
#include "common/format/quelvix_file_parser.h"
#include "common/util/base64.h"
#include "common/util/digest.h"

namespace qx {
namespace {

using testing::LogCapture;
using testing::readFile;
using testing::RecordingKeyStore;
using testing::TempDir;
using testing::writeFile;

// Reads width bytes at offset as a big-endian number; for example, 00 00 00 02 at offset 0 gives
// 2, the header version.
std::uint64_t bigEndianAt(const Bytes& b, std::size_t offset, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | b[offset + i];
  return v;
}

// Decrypts with the key descriptor the store received. The output file is first filled with other
// bytes, so a match with plain shows decryptInto replaced them. On failure it returns a fixed
// two-byte value instead of decrypted bytes.
Bytes decryptWith(const std::string& container, const nlohmann::json& descriptor, const TempDir& dir) {
  QuelvixFileParser parser;
  EXPECT_TRUE(parser.initFromQuelvixFile(container));
  auto engine = DecryptorFactory::decryptorFromJson(descriptor);
  EXPECT_TRUE(engine);
  const std::string out = dir.file("decrypted.out");
  writeFile(out, asBytes("stale content that must go"));
  if (!engine || !parser.decryptInto(out, *engine)) return Bytes{0xDE, 0xAD};
  return readFile(out);
}

TEST(QuelvixFileWriterV2Test, RoundTripAndLayoutOverSizes) {
  TempDir dir;
  const auto user = testing::testUser();
  // Sizes sit on both sides of 16-byte blocks, 4096-byte pages and kPieceSize, plus the empty
  // file.
  for (const std::size_t size : {0u, 1u, 5u, 15u, 16u, 17u, 4095u, 4096u, 4097u, 1u << 20, (1u << 20) + 1}) {
    SCOPED_TRACE(size);
    const Bytes plain = testing::patternBytes(size, static_cast<std::uint32_t>(size));
    writeFile(dir.file("plain.bin"), plain);
    RecordingKeyStore store;
    QuelvixFileWriterV2 writer(user, &store);
    ASSERT_TRUE(writer.encrypt(dir.file("plain.bin"), dir.file("c.quelvix"), true));

    const Bytes c = readFile(dir.file("c.quelvix"));
    // The plain length padded up to the next multiple of 16, always adding at least one byte: 15
    // gives 16, 16 gives 32, and 0 gives 16.
    const std::uint64_t n = (size / 16 + 1) * 16;
    ASSERT_GE(c.size(), 48u);
    // The block length sits at 44..47, after the version (0..3), fingerprint (4..35) and payload
    // size (36..43). The payload starts right after the block, at 48 + blockLength.
    const std::uint64_t blockLength = bigEndianAt(c, 44, 4);
    const std::uint64_t p = 48 + blockLength;
    EXPECT_EQ(bigEndianAt(c, 0, 4), 2u);
    // The payload size counts the 16-byte engine header, n bytes of ciphertext and the 20-byte
    // HMAC. For size 5 that is 16 + 16 + 20 = 52.
    EXPECT_EQ(bigEndianAt(c, 36, 8), 36 + n);
    ASSERT_EQ(c.size(), 48 + blockLength + 16 + n + 20);

    const ByteView payload = ByteView(c).subspan(p);
    // The fingerprint in bytes 4..35 is SHA-256 over the whole payload.
    EXPECT_EQ(Bytes(c.begin() + 4, c.begin() + 36), Digest::sha256(payload)) << "fingerprint";
    EXPECT_EQ(store.calls, 1);
    EXPECT_EQ(store.fingerprint, Base64::encodeUrl(Digest::sha256(payload)));

    const auto descriptor = nlohmann::json::parse(store.descriptor, nullptr, false);
    ASSERT_TRUE(descriptor.is_object());
    const Bytes aesKey = *Base64::decodeUrl(descriptor["aesKeyString"].get<std::string>());
    const Bytes macKey = *Base64::decodeUrl(descriptor["hmacKey"]["hmacKeyString"].get<std::string>());
    // The engine header equals the first 16 bytes of SHA-1 of the AES key, so it follows from the
    // key alone.
    const Bytes iv = Digest::sha1(aesKey);
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 16), Bytes(iv.begin(), iv.begin() + 16));
    // The last 20 payload bytes are HMAC-SHA1 of everything in the payload before them.
    EXPECT_EQ(Digest::hmacSha1(macKey, payload.first(payload.size() - 20)), Bytes(payload.end() - 20, payload.end()));
    const ByteView json = ByteView(c).subspan(48, blockLength - 20);
    // The block's last 20 bytes, from 28 + blockLength up to 48 + blockLength, are HMAC-SHA1 of
    // the JSON.
    EXPECT_EQ(Digest::hmacSha1(macKey, json), Bytes(c.begin() + 28 + blockLength, c.begin() + 48 + blockLength));

    EXPECT_EQ(decryptWith(dir.file("c.quelvix"), descriptor, dir), plain);
    // No temporary file remains after a successful run.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"c.quelvix", "decrypted.out", "plain.bin"}));
  }
}

TEST(QuelvixFileWriterV2Test, FiveByteFileHeaderFields) {
  TempDir dir;
  const auto user = testing::testUser();
  writeFile(dir.file("note.txt"), asBytes("hello"));
  RecordingKeyStore store;
  QuelvixFileWriterV2 writer(user, &store);
  ASSERT_TRUE(writer.encrypt(dir.file("note.txt"), dir.file("note.txt.quelvix"), true));

  QuelvixFileParser parser;
  ASSERT_TRUE(parser.initFromQuelvixFile(dir.file("note.txt.quelvix")));
  const auto meta = parser.getMetadataFields();
  ASSERT_TRUE(meta);
  // j is the compact JSON length, serialized again from the parsed fields.
  const std::size_t j = meta->dump().size();
  EXPECT_EQ(parser.metaData().size(), j + 20) << "compact JSON as written";
  // 48 fixed bytes, plus j + 20 bytes of metadata block, plus 52 bytes of payload, give j + 120.
  EXPECT_EQ(parser.fullFileSize(), j + 120);
  EXPECT_EQ(parser.encryptedPayloadSize(), 52u);

  EXPECT_EQ((*meta)["quelvix_user"], "alice@example.com");
  EXPECT_EQ((*meta)["machine_udid"], "device-1");
  EXPECT_EQ((*meta)["machine_name"], "Linux");
  EXPECT_EQ((*meta)["public_key"], user.publicKeyText.value());
  EXPECT_EQ((*meta)["public_key_id"], "key-17");
  EXPECT_EQ((*meta)["file_extension"], "txt");
  EXPECT_EQ((*meta)["file_size"], "5");
  EXPECT_EQ((*meta)["team"], nlohmann::json({{"id", 5}, {"name", "Ops"}}));
  EXPECT_FALSE(meta->contains("file_modification_time"));
  // Exactly ten keys, so nothing beyond the checked fields is written.
  EXPECT_EQ(meta->size(), 10u);

  const Bytes fileHash = Digest::sha256(asBytes("hello"));
  const auto clearId = Digest::xorBytes(Digest::sha256(fileHash), Digest::sha256(asBytes("alice@example.com")));
  EXPECT_EQ((*meta)["clear_file_identifier"], Base64::encodeUrl(*clearId));
  // Thirty-two bytes in unpadded base64url take 43 characters.
  EXPECT_EQ((*meta)["clear_file_identifier"].get<std::string>().size(), 43u);

  auto key = PrivateKeyDecryptor::fromPem(testing::rsa3072().privateKeyPem);
  const auto unwrapped = key->decrypt(*Base64::decodeUrl((*meta)["file_encryption_key"].get<std::string>()));
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(toString(*unwrapped), store.descriptor);
  // 226 bytes is the descriptor size that the 2048-bit case below relies on.
  EXPECT_EQ(unwrapped->size(), 226u);
}

TEST(QuelvixFileWriterV2Test, MissingValuesAreLeftOut) {
  TempDir dir;
  auto user = testing::testUser();
  user.emailValue.reset();
  user.teamJson.reset();
  user.publicKeyIdValue.reset();
  user.deviceIdValue.clear();
  writeFile(dir.file("README"), asBytes("x"));
  // Built with no store and called without cacheKey, so encrypt needs no key store.
  QuelvixFileWriterV2 writer(user);
  LogCapture log;
  ASSERT_TRUE(writer.encrypt(dir.file("README"), dir.file("README.quelvix")));
  EXPECT_TRUE(log.contains("failed to generate clead file idenfifier for file README"));
  QuelvixFileParser parser;
  ASSERT_TRUE(parser.initFromQuelvixFile(dir.file("README.quelvix")));
  const auto meta = *parser.getMetadataFields();
  EXPECT_FALSE(meta.contains("quelvix_user"));
  EXPECT_FALSE(meta.contains("team"));
  EXPECT_FALSE(meta.contains("public_key_id"));
  // An empty device id is replaced by the fixed fallback.
  EXPECT_EQ(meta["machine_udid"], "0000000000000");
  EXPECT_EQ(meta["clear_file_identifier"], "");
  // A name without a dot gives an empty extension.
  EXPECT_EQ(meta["file_extension"], "");
}

TEST(QuelvixFileWriterV2Test, SameContentGivesSamePayloadAndComparableIds) {
  TempDir dir;
  const auto alice = testing::testUser();
  auto bob = testing::testUser();
  bob.emailValue = "bob@example.com";
  // Bob has another salt, so his keys differ even for the same content.
  bob.saltText = Base64::encodeUrl(testing::patternBytes(16, 99));
  const Bytes plain = testing::patternBytes(70000, 3);
  writeFile(dir.file("a.bin"), plain);
  writeFile(dir.file("b.bin"), plain);

  QuelvixFileWriterV2 aliceWriter(alice);
  QuelvixFileWriterV2 bobWriter(bob);
  ASSERT_TRUE(aliceWriter.encrypt(dir.file("a.bin"), dir.file("1.quelvix")));
  const Bytes firstPrint = aliceWriter.fileFingerPrint();
  // Same writer and same content in a second file: payload and fingerprint must repeat, showing
  // the keys depend only on content and salt.
  ASSERT_TRUE(aliceWriter.encrypt(dir.file("b.bin"), dir.file("2.quelvix")));  // the object is reusable
  ASSERT_TRUE(bobWriter.encrypt(dir.file("a.bin"), dir.file("3.quelvix")));

  QuelvixFileParser p1, p2, p3;
  ASSERT_TRUE(p1.initFromQuelvixFile(dir.file("1.quelvix")));
  ASSERT_TRUE(p2.initFromQuelvixFile(dir.file("2.quelvix")));
  ASSERT_TRUE(p3.initFromQuelvixFile(dir.file("3.quelvix")));
  const Bytes c1 = readFile(dir.file("1.quelvix"));
  const Bytes c2 = readFile(dir.file("2.quelvix"));
  EXPECT_EQ(Bytes(c1.begin() + p1.payloadOffset(), c1.end()), Bytes(c2.begin() + p2.payloadOffset(), c2.end()));
  EXPECT_EQ(p1.dna(), p2.dna());
  EXPECT_EQ(p1.dna(), firstPrint);
  // The wrapped key still differs between the two containers, as this check asserts.
  EXPECT_NE((*p1.getMetadataFields())["file_encryption_key"], (*p2.getMetadataFields())["file_encryption_key"]);
  EXPECT_NE(p1.dna(), p3.dna()) << "another salt, other keys";

  // XORs the user's email hash back out of the identifier. What remains is SHA-256 of the file
  // hash, which is equal across users for equal content.
  auto contentId = [](const QuelvixFileParser& p) {
    const auto meta = *p.getMetadataFields();
    const auto id = *Base64::decodeUrl(meta["clear_file_identifier"].get<std::string>());
    return *Digest::xorBytes(id, Digest::sha256(asBytes(meta["quelvix_user"].get<std::string>())));
  };
  EXPECT_EQ(contentId(p1), contentId(p3));
}

// Each failure leaves a pre-existing destination as it was and no temporary file behind.
TEST(QuelvixFileWriterV2Test, FailuresLeaveDestinationUntouched) {
  // A named change to the key material or input path, and whether encrypt asks to cache the key.
  struct Case {
    const char* name;
    std::function<void(StaticUserKeyMaterial&, std::string& input)> setUp;
    bool cacheKey;
  } cases[] = {
      {"missing input", [](StaticUserKeyMaterial&, std::string& in) { in += ".missing"; }, false},
      {"input is a folder", [](StaticUserKeyMaterial&, std::string& in) { in = in.substr(0, in.rfind('/')); }, false},
      {"2048-bit public key", [](StaticUserKeyMaterial& u, std::string&) { u.publicKeyText = testing::rsa2048().publicKeyText; }, false},
      {"no public key", [](StaticUserKeyMaterial& u, std::string&) { u.publicKeyText.reset(); }, false},
      {"public key not base64url", [](StaticUserKeyMaterial& u, std::string&) { u.publicKeyText = "***"; }, false},
      {"salt not base64url", [](StaticUserKeyMaterial& u, std::string&) { u.saltText = "a=b"; }, false},
      {"cache asked without a store", [](StaticUserKeyMaterial&, std::string&) {}, true},
  };
  // Each case gets a fresh folder with an existing destination, so any write to it, or any
  // leftover temporary file, shows up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir.file("plain.txt"), testing::patternBytes(3000));
    writeFile(dir.file("dest.quelvix"), asBytes("previous container"));
    auto user = testing::testUser();
    std::string input = dir.file("plain.txt");
    c.setUp(user, input);
    // Built without a store, which is what makes the caching case fail.
    QuelvixFileWriterV2 writer(user);
    LogCapture log;
    EXPECT_FALSE(writer.encrypt(input, dir.file("dest.quelvix"), c.cacheKey));
    EXPECT_FALSE(log.lines.empty()) << "a failure says why";
    EXPECT_EQ(toString(readFile(dir.file("dest.quelvix"))), "previous container");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"dest.quelvix", "plain.txt"}));
  }
}

TEST(QuelvixFileWriterV2Test, LogsWhy2048BitKeyFails) {
  TempDir dir;
  auto user = testing::testUser();
  user.publicKeyText = testing::rsa2048().publicKeyText;
  writeFile(dir.file("p"), asBytes("x"));
  QuelvixFileWriterV2 writer(user);
  LogCapture log;
  EXPECT_FALSE(writer.encrypt(dir.file("p"), dir.file("c")));
  EXPECT_TRUE(log.contains("2048-bit public key cannot wrap the 226-byte key descriptor"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("c")));
}

// Changes the plain file after a chosen piece, the way another program writing it would.
class ChangingInputWriter : public QuelvixFileWriterV2 {
 public:
  // Runs change once, on the first didEncryptPiece call. std::exchange clears it before calling,
  // so later pieces do nothing.
  ChangingInputWriter(const UserKeyMaterial& user, std::function<void()> change)
      : QuelvixFileWriterV2(user), change_(std::move(change)) {}

 protected:
  void didEncryptPiece(std::uint64_t) override {
    if (change_) std::exchange(change_, nullptr)();
  }

 private:
  std::function<void()> change_;
};

TEST(QuelvixFileWriterV2Test, ShrinkingInputFailsAndLeavesDestination) {
  const std::size_t size = 3 * QuelvixFileWriterV2::kPieceSize + 100;
  // Truncates after the first 1 MiB piece: to empty, to just past that piece, and to one byte
  // short of the end. Each leaves the file shorter than the measured size.
  for (const off_t cutTo : {off_t{0}, off_t{(1 << 20) + 5}, off_t{size - 1}}) {
    SCOPED_TRACE(cutTo);
    TempDir dir;
    const std::string input = dir.file("big.bin");
    writeFile(input, testing::patternBytes(size));
    writeFile(dir.file("dest.quelvix"), asBytes("previous"));
    const auto user = testing::testUser();
    // The lambda runs inside the encrypt call, after the first piece was handed to the engine.
    ChangingInputWriter writer(user, [&] { ASSERT_EQ(::truncate(input.c_str(), cutTo), 0); });
    LogCapture log;
    EXPECT_FALSE(writer.encrypt(input, dir.file("dest.quelvix")));
    // Each cut is reported as shrinking, not as a read error.
    EXPECT_TRUE(log.contains("shrank while being encrypted"));
    EXPECT_EQ(toString(readFile(dir.file("dest.quelvix"))), "previous");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"big.bin", "dest.quelvix"}));
  }
}

TEST(QuelvixFileWriterV2Test, GrowingInputKeepsTheMeasuredContent) {
  TempDir dir;
  const std::string input = dir.file("grow.bin");
  const Bytes plain = testing::patternBytes(2 * QuelvixFileWriterV2::kPieceSize + 7);
  writeFile(input, plain);
  const auto user = testing::testUser();
  RecordingKeyStore store;
  // Appends after the first piece, while the writer reads only the size measured at the start.
  ChangingInputWriter writer(user, [&] {
    FILE* f = std::fopen(input.c_str(), "ab");
    std::fputs("appended later", f);
    std::fclose(f);
  });
  ASSERT_TRUE(writer.encrypt(input, dir.file("c.quelvix")));
  QuelvixFileParser parser;
  ASSERT_TRUE(parser.initFromQuelvixFile(dir.file("c.quelvix")));
  // file_size is the measured length, without the appended text.
  EXPECT_EQ((*parser.getMetadataFields())["file_size"], std::to_string(plain.size()));
}

// A full disk (here: a file size limit) must end in a clean failure, not a short container.
TEST(QuelvixFileWriterV2Test, WriteErrorFailsCleanly) {
  TempDir dir;
  writeFile(dir.file("plain.bin"), testing::patternBytes(3 * QuelvixFileWriterV2::kPieceSize));
  writeFile(dir.file("dest.quelvix"), asBytes("previous"));
  const auto user = testing::testUser();
  // Runs in a forked death-test child, so the file size limit and the ignored signal do not reach
  // other tests. The result leaves through the exit code.
  const auto attempt = [&] {
    // Ignoring SIGXFSZ makes an oversized write fail with EFBIG instead of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    // A 1 MiB limit is reached partway through the 3 MiB payload.
    const struct rlimit limit = {1u << 20, 1u << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    QuelvixFileWriterV2 writer(user);
    LogCapture log;
    const bool ok = writer.encrypt(dir.file("plain.bin"), dir.file("dest.quelvix"));
    const bool clean = !ok && log.contains("cannot write the container: File too large") && toString(readFile(dir.file("dest.quelvix"))) == "previous" &&
                       dir.entries() == std::vector<std::string>{"dest.quelvix", "plain.bin"};
    // _Exit skips destructors and atexit handlers in the child.
    std::_Exit(clean ? 0 : 1);
  };
  EXPECT_EXIT(attempt(), ::testing::ExitedWithCode(0), "");
}

TEST(QuelvixFileWriterV2Test, MatchFileAttributesOf) {
  TempDir dir;
  writeFile(dir.file("ref"), asBytes("r"));
  writeFile(dir.file("target"), asBytes("t"));
  ASSERT_EQ(::chmod(dir.file("ref").c_str(), 0640), 0);
  ASSERT_EQ(::chmod(dir.file("target").c_str(), 0600), 0);
  // The nanoseconds in the modification time check that sub-second precision is copied.
  const struct timespec times[2] = {{1000000000, 5}, {1200000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("ref").c_str(), times, 0), 0);

  ASSERT_TRUE(QuelvixFileWriterV2::matchFileAttributesOf(dir.file("target"), dir.file("ref")));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);

  ASSERT_EQ(::chmod(dir.file("target").c_str(), 0600), 0);
  // A missing reference fails before anything changes, so the 0600 mode stays.
  EXPECT_FALSE(QuelvixFileWriterV2::matchFileAttributesOf(dir.file("target"), dir.file("no-such-reference")));
  ASSERT_EQ(::stat(dir.file("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "unchanged after a failure";
  // A missing target fails as well.
  EXPECT_FALSE(QuelvixFileWriterV2::matchFileAttributesOf(dir.file("no-such-target"), dir.file("ref")));
}

}  // namespace
}  // namespace qx
