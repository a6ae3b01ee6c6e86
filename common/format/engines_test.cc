// Cipher engines and factories: standard vectors, the piece protocol, descriptor parsing.
#include <gtest/gtest.h>

#include "common/format/aes_decryptor.h"
#include "common/format/aes_decryptor_with_hmac.h"
#include "common/format/aes_encryptor_with_hmac.h"
#include "common/format/decryptor_factory.h"
#include "common/format/encryptor_factory.h"
#include "common/format/format_test_support.h"
#include "common/format/hmac_sha1_stream.h"
#include "common/util/base64.h"
#include "common/util/digest.h"

namespace qx {
namespace {

// Reads two hex digits at a time; a trailing odd digit is ignored, so "abc" gives one byte.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Joins the views in order into one new buffer.
Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// NIST SP 800-38A F.2.5 / F.2.6 (CBC-AES256).
const Bytes kNistKey = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kNistIv = hex("000102030405060708090a0b0c0d0e0f");
const Bytes kNistPlain = hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const Bytes kNistCipher = hex(
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");

// Matches the shape getEncryptionKeyData writes. An empty MAC key leaves out "hmacKey", which
// AES_TYPE engines then reject and AES_NOAUTH_TYPE does not need.
nlohmann::json descriptorFor(const std::string& type, ByteView aesKey, ByteView macKey) {
  nlohmann::json d = {{"type", type}, {"aesKeyString", Base64::encodeUrl(aesKey)}, {"size", "256"}, {"mode", "CBC"}};
  if (!macKey.empty()) {
    d["hmacKey"] = {{"type", "HMAC_PBKDF2_TYPE"}, {"hmacKeyString", Base64::encodeUrl(macKey)}, {"size", "256"}};
  }
  return d;
}

// Runs a whole encryption through the engine with the given piece sizes; returns IV ‖ CT ‖ HMAC.
Bytes encryptInPieces(AESEncryptorWithHmac& engine, ByteView plain, const std::vector<std::size_t>& pieces) {
  std::uint32_t blockSize = 0;
  // Dereferenced without a check, so a failed initialization ends the run of this helper at once.
  auto out = *engine.initializeEncryptionReturningHeaderAndBlockSize(&blockSize);
  EXPECT_EQ(blockSize, 16u);
  std::size_t offset = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    // The final listed size is ignored and the last piece takes the rest; for example, {5, 11,
    // 1000, 0} over 10000 bytes sends 5, 11, 1000 and 8984.
    const std::size_t n = last ? plain.size() - offset : pieces[i];
    std::size_t consumed = 0;
    bool ok = false;
    auto ct = engine.encrypt(plain.subspan(offset, n), last, &consumed, &ok);
    EXPECT_TRUE(ct && ok);
    EXPECT_EQ(consumed, n);
    if (ct) out.insert(out.end(), ct->begin(), ct->end());
    offset += n;
  }
  // The tag is only complete once the last piece has been encrypted.
  auto mac = engine.getHmac();
  EXPECT_TRUE(mac);
  if (mac) out.insert(out.end(), mac->begin(), mac->end());
  engine.releaseEncryptor();
  return out;
}

// Assumes a 16-byte header and a trailing tag of hmaclength bytes. The body between them goes in
// pieces with the last flagged; for example, a 10016-byte body with piece 4096 goes as 4096, 4096
// and 1824.
std::optional<Bytes> decryptAll(Decryptor& engine, ByteView payload, std::size_t piece) {
  std::uint32_t blockSize = 0;
  std::size_t consumed = 0;
  if (!engine.initDecryption(payload.first(16), &blockSize, &consumed)) return std::nullopt;
  const std::size_t macLength = engine.hmaclength();
  // Requires the payload to hold at least the header and the tag.
  const ByteView body = payload.subspan(16, payload.size() - 16 - macLength);
  Bytes plain;
  for (std::size_t off = 0; off < body.size(); off += piece) {
    const std::size_t n = std::min(piece, body.size() - off);
    bool ok = false;
    auto p = engine.decrypt(body.subspan(off, n), off + n == body.size(), &consumed, &ok);
    if (!p || !ok) return std::nullopt;
    plain.insert(plain.end(), p->begin(), p->end());
  }
  // Validated after every piece, because the tag covers the whole body.
  if (!engine.validateHmac(payload.last(macLength))) return std::nullopt;
  return plain;
}

TEST(AesEngines, NistCbcAes256DecryptVector) {
  // The no-tag engine, so the vector's ciphertext decrypts without a trailing MAC.
  auto engine = DecryptorFactory::decryptorFromJson(descriptorFor("AES_NOAUTH_TYPE", kNistKey, {}));
  ASSERT_TRUE(engine);
  std::uint32_t blockSize = 0;
  std::size_t consumed = 0;
  ASSERT_TRUE(engine->initDecryption(kNistIv, &blockSize, &consumed));
  bool ok = false;
  // Not the last piece: the vector has no padding to strip.
  auto first = engine->decrypt(ByteView(kNistCipher).first(32), false, &consumed, &ok);
  ASSERT_TRUE(first && ok);
  // The second half continues the CBC chain from the first call's last block.
  auto second = engine->decrypt(ByteView(kNistCipher).subspan(32), false, &consumed, &ok);
  ASSERT_TRUE(second && ok);
  EXPECT_EQ(concat({*first, *second}), kNistPlain);
}

TEST(AesEngines, NistCbcAes256EncryptVector) {
  // The engine derives its IV from the key, so the vector's IV is folded into the first block:
  // CBC(IVe, P1 ^ IVn ^ IVe) gives the same C1 as CBC(IVn, P1), and the chain continues unchanged.
  AESEncryptorWithHmac engine;
  engine.setKey(kNistKey);
  std::uint32_t blockSize = 0;
  const auto iv = *engine.initializeEncryptionReturningHeaderAndBlockSize(&blockSize);
  const Bytes sha1 = Digest::sha1(kNistKey);
  // The IV must be the first 16 bytes of SHA-1 of the key.
  EXPECT_EQ(iv, Bytes(sha1.begin(), sha1.begin() + 16));
  Bytes plain = kNistPlain;
  // XOR-ing the first plaintext block with both IVs makes the engine's IV act like the vector's.
  for (int i = 0; i < 16; ++i) plain[i] ^= kNistIv[i] ^ iv[i];
  std::size_t consumed = 0;
  bool ok = false;
  // Not last, so no padding is added and the 64-byte output must equal the vector exactly.
  auto ct = engine.encrypt(plain, false, &consumed, &ok);
  ASSERT_TRUE(ct && ok);
  EXPECT_EQ(*ct, kNistCipher);
  EXPECT_FALSE(engine.getHmac()) << "no HMAC without an HMAC key";
}

TEST(AesEngines, HmacSha1Rfc2202Vectors) {
  struct Case {
    Bytes key;
    Bytes data;
    const char* mac;
  } cases[] = {
      {Bytes(20, 0x0b), Bytes{'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'}, "b617318655057264e28bc0b6fb378c8ef146be00"},
      {Bytes{'J', 'e', 'f', 'e'}, Bytes(asBytes("what do ya want for nothing?").begin(), asBytes("what do ya want for nothing?").end()),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Bytes(80, 0xaa),
       Bytes(asBytes("Test Using Larger Than Block-Size Key - Hash Key First").begin(),
             asBytes("Test Using Larger Than Block-Size Key - Hash Key First").end()),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  // Each case checks both the stream's one-shot MAC and the engine's getHmacForBuffer against the
  // same expected tag.
  for (const auto& c : cases) {
    EXPECT_EQ(HmacSha1Stream::oneShot(c.key, c.data), hex(c.mac));
    AESEncryptorWithHmac engine;
    engine.setEncryptorHmacKey(c.key);
    EXPECT_EQ(engine.getHmacForBuffer(c.data), hex(c.mac));
  }
}

TEST(AesEngines, RoundTripOverPieceSizesWithIndependentHmac) {
  const Bytes aesKey = testing::patternBytes(32, 7);
  const Bytes macKey = testing::patternBytes(32, 8);
  const Bytes plain = testing::patternBytes(10000, 9);
  Bytes reference;
  // {0} sends everything as one last piece; the other lists cut the same input in different
  // places.
  for (const auto& pieces : std::vector<std::vector<std::size_t>>{{0}, {4096, 0}, {5, 11, 1000, 0}, {1, 0}}) {
    AESEncryptorWithHmac engine;
    engine.setKey(aesKey);
    engine.setEncryptorHmacKey(macKey);
    const Bytes payload = encryptInPieces(engine, plain, pieces);
    // 10000 bytes are exactly 625 blocks, so padding adds a whole block: 16 + 626 × 16 + 20 =
    // 10052.
    ASSERT_EQ(payload.size(), 16 + (plain.size() / 16 + 1) * 16 + 20);
    // The piece sizes must not change the output.
    if (reference.empty()) reference = payload;
    EXPECT_EQ(payload, reference);
    const ByteView signedPart = ByteView(payload).first(payload.size() - 20);
    // The tag must equal an independent HMAC over IV and ciphertext together.
    EXPECT_EQ(Digest::hmacSha1(macKey, signedPart), Bytes(payload.end() - 20, payload.end()));

    // 1 << 20 is larger than the body, so that decryption gets it in a single piece.
    for (const std::size_t piece : {16u, 4096u, 1u << 20}) {
      auto engine2 = DecryptorFactory::decryptorFromJson(descriptorFor("AES_PBKDF2_TYPE", aesKey, macKey));
      ASSERT_TRUE(engine2);
      EXPECT_EQ(decryptAll(*engine2, payload, piece), plain);
    }
  }
}

TEST(AesEngines, EmptyLastInputGivesOnePaddingBlock) {
  AESEncryptorWithHmac engine;
  engine.setKey(testing::patternBytes(32));
  std::uint32_t blockSize = 0;
  ASSERT_TRUE(engine.initializeEncryptionReturningHeaderAndBlockSize(&blockSize));
  // Starts at 1, so the check below shows encrypt really wrote 0.
  std::size_t consumed = 1;
  bool ok = false;
  auto ct = engine.encrypt({}, true, &consumed, &ok);
  ASSERT_TRUE(ct && ok);
  // Padding an empty input gives exactly one block.
  EXPECT_EQ(ct->size(), 16u);
  EXPECT_EQ(consumed, 0u);
  // Finished: nothing more is accepted.
  EXPECT_FALSE(engine.encrypt(ByteView(kNistPlain), true, &consumed, &ok));
  EXPECT_FALSE(ok);
}

TEST(AesEngines, EncryptorRefusesUnusableKeysAndUninitialisedUse) {
  AESEncryptorWithHmac engine;
  std::size_t consumed = 0;
  bool ok = true;
  // encrypt before initialization must fail and report failure through ok.
  EXPECT_FALSE(engine.encrypt(ByteView(kNistPlain), true, &consumed, &ok)) << "not initialised";
  EXPECT_FALSE(ok);
  // No AES cipher takes 20 bytes, so initialization fails after logging.
  engine.setKey(Bytes(20, 1));  // not an AES key length
  std::uint32_t blockSize = 0;
  testing::LogCapture log;
  EXPECT_FALSE(engine.initializeEncryptionReturningHeaderAndBlockSize(&blockSize));
  // The expected 32 comes from size_ 256 divided by 8.
  EXPECT_TRUE(log.contains("initEncryptionReturningHeaderAndBlockSize: Key length is 20 bytes instead of 32 bytes."));
}

TEST(AesEngines, WrittenDescriptorShape) {
  auto engine = EncryptorFactory::encryptorForType("aes_pbkdf2_type");
  ASSERT_TRUE(engine);
  // Only the PBKDF2 type can be written.
  EXPECT_FALSE(EncryptorFactory::encryptorForType("AES_TYPE"));
  engine->setKey(Bytes(32, 0x11));
  engine->setEncryptorHmacKey(Bytes(32, 0x22));
  const auto d = engine->getEncryptionKeyData();
  EXPECT_EQ(d["type"], "AES_PBKDF2_TYPE");
  EXPECT_EQ(d["size"], "256");
  EXPECT_EQ(d["mode"], "CBC");
  EXPECT_EQ(d["aesKeyString"], Base64::encodeUrl(Bytes(32, 0x11)));
  EXPECT_EQ(d["hmacKey"]["type"], "HMAC_PBKDF2_TYPE");
  EXPECT_EQ(d["hmacKey"]["hmacKeyString"], Base64::encodeUrl(Bytes(32, 0x22)));
  EXPECT_EQ(d["hmacKey"]["size"], "256");
  EXPECT_EQ(d.size(), 5u);
  EXPECT_EQ(d["hmacKey"].size(), 3u);
  // Pins the serialized length, so any change to names or values shows up.
  EXPECT_EQ(d.dump().size(), 226u);
}

TEST(DecryptorFactoryTest, DescriptorTable) {
  const std::string key = Base64::encodeUrl(Bytes(32, 3));
  const nlohmann::json mac = {{"type", "HMAC_SHA1_TYPE"}, {"hmacKeyString", key}, {"size", "256"}};
  // Null means no engine, Plain the no-tag engine, WithHmac the HMAC subclass.
  enum Expect { Null, Plain, WithHmac };
  struct Case {
    const char* name;
    nlohmann::json descriptor;
    Expect expect;
  } cases[] = {
      {"pbkdf2", {{"type", "AES_PBKDF2_TYPE"}, {"aesKeyString", key}, {"size", "256"}, {"mode", "CBC"}, {"hmacKey", mac}}, WithHmac},
      {"lower case type", {{"type", "aes_pbkdf2_type"}, {"aesKeyString", key}, {"size", "256"}, {"mode", "CBC"}, {"hmacKey", mac}}, WithHmac},
      {"aes type", {{"type", "AES_TYPE"}, {"aesKeyString", key}, {"size", "256"}, {"mode", "CBC"}, {"hmacKey", mac}}, WithHmac},
      {"size as number", {{"type", "AES_TYPE"}, {"aesKeyString", key}, {"size", 256}, {"mode", "CBC"}, {"hmacKey", mac}}, WithHmac},
      {"noauth", {{"type", "AES_NOAUTH_TYPE"}, {"aesKeyString", key}, {"size", "256"}, {"mode", "CBC"}}, Plain},
      {"unknown type", {{"type", "DES_TYPE"}, {"aesKeyString", key}, {"size", "256"}, {"mode", "CBC"}}, Null},
      {"no type", {{"aesKeyString", key}, {"size", "256"}, {"mode", "CBC"}}, Null},
      {"no mode", {{"type", "AES_NOAUTH_TYPE"}, {"aesKeyString", key}, {"size", "256"}}, Null},
      {"size zero", {{"type", "AES_NOAUTH_TYPE"}, {"aesKeyString", key}, {"size", "0"}, {"mode", "CBC"}}, Null},
      {"size not a number", {{"type", "AES_NOAUTH_TYPE"}, {"aesKeyString", key}, {"size", "big"}, {"mode", "CBC"}}, Null},
      {"key not base64url", {{"type", "AES_NOAUTH_TYPE"}, {"aesKeyString", "a+b/"}, {"size", "256"}, {"mode", "CBC"}}, Null},
      {"hmac missing", {{"type", "AES_TYPE"}, {"aesKeyString", key}, {"size", "256"}, {"mode", "CBC"}}, Null},
      {"hmac without key", {{"type", "AES_TYPE"}, {"aesKeyString", key}, {"size", "256"}, {"mode", "CBC"}, {"hmacKey", {{"type", "HMAC_SHA1_TYPE"}, {"size", "256"}}}}, Null},
      {"not an object", nlohmann::json::array({1, 2}), Null},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each descriptor goes through the factory, which picks the engine and has it parse.
    auto engine = DecryptorFactory::decryptorFromJson(c.descriptor);
    switch (c.expect) {
      case Null: EXPECT_FALSE(engine); break;
      case Plain:
        ASSERT_TRUE(engine);
        EXPECT_FALSE(dynamic_cast<AESDecryptorWithHmac*>(engine.get()));
        EXPECT_EQ(engine->hmaclength(), 0u);
        // An engine without a tag accepts any bytes at validation.
        EXPECT_TRUE(engine->validateHmac(Bytes{1, 2, 3}));
        break;
      case WithHmac:
        ASSERT_TRUE(engine);
        EXPECT_TRUE(dynamic_cast<AESDecryptorWithHmac*>(engine.get()));
        EXPECT_EQ(engine->hmaclength(), 20u);
        // 256 is expected whether "size" came as a string or a number.
        EXPECT_EQ(engine->size(), 256u);
        break;
    }
  }
}

TEST(DecryptorFactoryTest, HmacTypeIsComparedExactlyAtInit) {
  const std::string key = Base64::encodeUrl(Bytes(32, 3));
  nlohmann::json d = {{"type", "AES_TYPE"}, {"aesKeyString", key}, {"size", "256"}, {"mode", "CBC"},
                      {"hmacKey", {{"type", "hmac_sha1_type"}, {"hmacKeyString", key}, {"size", "256"}}}};
  auto engine = DecryptorFactory::decryptorFromJson(d);
  ASSERT_TRUE(engine);
  testing::LogCapture log;
  std::uint32_t blockSize = 0;
  std::size_t consumed = 0;
  // Rejected at initialization by the exact comparison, which logs the message.
  EXPECT_FALSE(engine->initDecryption(kNistIv, &blockSize, &consumed));
  EXPECT_TRUE(log.contains("Unknown HMAC type encountered!!"));
}

TEST(AesDecryptorTest, KeyLengthMustMatchSize) {
  const Bytes key16 = hex("2b7e151628aed2a6abf7158809cf4f3c");  // F.2.2 CBC-AES128.Decrypt
  testing::LogCapture log;
  // A 16-byte key whose "size" says 256 fails with a logged mismatch.
  EXPECT_FALSE(DecryptorFactory::decryptorFromJson(descriptorFor("AES_NOAUTH_TYPE", key16, {})));
  EXPECT_TRUE(log.contains("parseFromJson: Key length is 16 bytes instead of 32 bytes."));
  Bytes macKey(32, 7);
  // The HMAC engine parses through the same base check and fails the same way.
  EXPECT_FALSE(DecryptorFactory::decryptorFromJson(descriptorFor("AES_TYPE", key16, macKey)));
  nlohmann::json d = descriptorFor("AES_NOAUTH_TYPE", key16, {});
  // Once "size" agrees with the key length, the 128-bit key is accepted.
  d["size"] = "128";
  auto engine = DecryptorFactory::decryptorFromJson(d);
  ASSERT_TRUE(engine) << "a 128-bit key that says so";
  std::uint32_t blockSize = 0;
  std::size_t consumed = 0;
  ASSERT_TRUE(engine->initDecryption(kNistIv, &blockSize, &consumed));
  bool ok = false;
  // Not last, so no padding is stripped from the single block.
  auto plain = engine->decrypt(hex("7649abac8119b246cee98e9b12e9197d"), false, &consumed, &ok);
  ASSERT_TRUE(plain && ok);
  EXPECT_EQ(*plain, hex("6bc1bee22e409f96e93d7e117393172a"));
  // A size that disagrees with the 16-byte key fails again.
  d["size"] = "192";
  EXPECT_FALSE(DecryptorFactory::decryptorFromJson(d));
  d["aesKeyString"] = Base64::encodeUrl(Bytes(20, 1));
  d["size"] = "160";
  // Even with "size" matching its 20 bytes, a key length no AES variant uses is refused.
  EXPECT_FALSE(DecryptorFactory::decryptorFromJson(d)) << "no AES key is 20 bytes long";
}

TEST(AesDecryptorTest, PaddingIsCheckedStrictly) {
  // Decrypting chosen plaintext blocks: encrypt them raw through EVP first.
  auto rawEncrypt = [](ByteView plain) {
    AESEncryptorWithHmac engine;
    engine.setKey(kNistKey);
    std::uint32_t bs = 0;
    Bytes out = *engine.initializeEncryptionReturningHeaderAndBlockSize(&bs);
    std::size_t consumed = 0;
    bool ok = false;
    auto ct = engine.encrypt(plain, false, &consumed, &ok);  // not last: no padding added
    out.insert(out.end(), ct->begin(), ct->end());
    return out;
  };
  // 32 bytes of 0x41 whose last `tail` bytes are `value`; block(4, 4) ends in four 4s and strips
  // to 28 bytes.
  auto block = [](std::size_t tail, std::uint8_t value) {
    Bytes b(32, 0x41);
    for (std::size_t k = 0; k < tail; ++k) b[31 - k] = value;
    return b;
  };
  Bytes mixed = block(4, 4);
  // Breaks the run of four 4s, so the padding bytes no longer agree.
  mixed[29] = 3;
  struct Case {
    const char* name;
    Bytes plain;
    std::optional<std::size_t> expectedLength;  // nullopt: the piece fails
  } cases[] = {
      {"padding 4", block(4, 4), 28},
      {"padding 1", block(1, 1), 31},
      {"a whole padding block", block(16, 16), 16},
      {"zero", block(1, 0), std::nullopt},
      {"17", block(17, 17), std::nullopt},
      {"larger than the piece", block(1, 0x40), std::nullopt},
      {"padding bytes differ", mixed, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = rawEncrypt(c.plain);
    for (const char* type : {"AES_NOAUTH_TYPE", "AES_TYPE"}) {
      SCOPED_TRACE(type);
      auto engine = DecryptorFactory::decryptorFromJson(descriptorFor(type, kNistKey, Bytes(32, 5)));
      ASSERT_TRUE(engine);
      std::uint32_t bs = 0;
      std::size_t consumed = 0;
      ASSERT_TRUE(engine->initDecryption(ByteView(payload).first(16), &bs, &consumed));
      // Starts opposite to the expected result, so the check shows decrypt wrote it.
      bool ok = !c.expectedLength;
      auto plain = engine->decrypt(ByteView(payload).subspan(16), true, &consumed, &ok);
      EXPECT_EQ(ok, c.expectedLength.has_value());
      EXPECT_EQ(plain.has_value(), c.expectedLength.has_value());
      if (plain && c.expectedLength) {
        EXPECT_EQ(plain->size(), *c.expectedLength);
      }
      // One byte is placed in front to show decryptAppend keeps earlier contents and appends
      // nothing on failure.
      Bytes out{9};
      // Initialized again, so the append run starts from the header and not from the state left by
      // the previous decrypt.
      ASSERT_TRUE(engine->initDecryption(ByteView(payload).first(16), &bs, &consumed));
      EXPECT_EQ(engine->decryptAppend(ByteView(payload).subspan(16), true, out, &consumed),
                c.expectedLength.has_value());
      EXPECT_EQ(out.size(), 1 + c.expectedLength.value_or(0)) << "a failed piece appends nothing";
    }
  }

  auto engine = DecryptorFactory::decryptorFromJson(descriptorFor("AES_NOAUTH_TYPE", kNistKey, {}));
  std::uint32_t bs = 0;
  std::size_t consumed = 0;
  // A 15-byte header is too short for the 16-byte IV.
  EXPECT_FALSE(engine->initDecryption(ByteView(kNistIv).first(15), &bs, &consumed)) << "short header";
  ASSERT_TRUE(engine->initDecryption(kNistIv, &bs, &consumed));
  bool ok = true;
  // 17 bytes is not a whole number of 16-byte blocks.
  EXPECT_FALSE(engine->decrypt(ByteView(kNistCipher).first(17), false, &consumed, &ok)) << "partial block";
  EXPECT_FALSE(ok);
}

TEST(AesDecryptorTest, HmacMismatchIsReportedOnlyByValidate) {
  const Bytes aesKey = testing::patternBytes(32, 1);
  const Bytes macKey = testing::patternBytes(32, 2);
  AESEncryptorWithHmac encryptor;
  encryptor.setKey(aesKey);
  encryptor.setEncryptorHmacKey(macKey);
  const Bytes plain = testing::patternBytes(100);
  // 16-byte IV, 112 bytes of ciphertext (100 padded to 7 blocks) and a 20-byte tag, 148 bytes in
  // all.
  Bytes payload = encryptInPieces(encryptor, plain, {0});
  // The flips hit an IV byte, a ciphertext byte and the last tag byte; each must make decryptAll
  // fail.
  for (const std::size_t flip : {std::size_t{0}, std::size_t{20}, payload.size() - 1}) {
    SCOPED_TRACE(flip);
    Bytes tampered = payload;
    tampered[flip] ^= 0x01;
    auto engine = DecryptorFactory::decryptorFromJson(descriptorFor("AES_TYPE", aesKey, macKey));
    EXPECT_FALSE(decryptAll(*engine, tampered, 4096));
  }
  auto engine = DecryptorFactory::decryptorFromJson(descriptorFor("AES_TYPE", aesKey, macKey));
  std::uint32_t bs = 0;
  std::size_t consumed = 0;
  ASSERT_TRUE(engine->initDecryption(ByteView(payload).first(16), &bs, &consumed));
  bool ok = false;
  // Payload minus the 16-byte header and the 20-byte tag leaves only the ciphertext.
  ASSERT_TRUE(engine->decrypt(ByteView(payload).subspan(16, payload.size() - 36), true, &consumed, &ok));
  // A 19-byte tag fails the length check before any comparison.
  EXPECT_FALSE(engine->validateHmac(ByteView(payload).last(19))) << "a short tag never matches";
}

}  // namespace
}  // namespace qx
