// Key derivation and RSA wrapping of key descriptors.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/format/encryption_key_generator.h"
#include "common/format/format_test_support.h"
#include "common/format/openssl_handles.h"
#include "common/format/private_key_decryptor.h"
#include "common/format/public_key_encryptor.h"
#include "common/util/base64.h"
#include "common/util/digest.h"

namespace qx {
namespace {

Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(EncryptionKeyGeneratorTest, KnownAnswersAndSaltInversion) {
  // Expected values computed independently (Python hashlib.pbkdf2_hmac, SHA-1, 1000 rounds).
  const Bytes emptyFileHash = Digest::sha256({});
  const Bytes salt{0x00, 0xFF};
  EXPECT_EQ(EncryptionKeyGenerator::invertedSalt(salt), (Bytes{0xFF, 0x00}));
  const auto generator = EncryptionKeyGenerator::generatorForHash(emptyFileHash, salt);
  EXPECT_EQ(generator.encryptionKey(), hex("82c667b504455792aa8f6d1dd36872729d4fe726f2510d1c2df2aeedc2980761"));
  EXPECT_EQ(generator.hmacKey(), hex("58788ae117d536bc90f1a7d0b10f41912312df8a7b1c5ef03b25de5b468298e7"));
  // No stored salt still gives keys.
  EXPECT_EQ(EncryptionKeyGenerator::generatorForHash(emptyFileHash, {}).encryptionKey(),
            hex("eb3e4cdb1c69c8a7bf1bd50b7d7017552a9bbd7e002977c331a7f006fc37c859"));
}

TEST(EncryptionKeyGeneratorTest, ConvergentPerSaltAndContent) {
  const Bytes hashA = Digest::sha256(asBytes("a"));
  const Bytes hashB = Digest::sha256(asBytes("b"));
  const Bytes salt1 = testing::patternBytes(16, 1);
  const Bytes salt2 = testing::patternBytes(16, 2);
  const auto a1 = EncryptionKeyGenerator::generatorForHash(hashA, salt1);
  EXPECT_EQ(a1.encryptionKey(), EncryptionKeyGenerator::generatorForHash(hashA, salt1).encryptionKey());
  EXPECT_NE(a1.encryptionKey(), a1.hmacKey());
  EXPECT_NE(a1.encryptionKey(), EncryptionKeyGenerator::generatorForHash(hashA, salt2).encryptionKey());
  EXPECT_NE(a1.encryptionKey(), EncryptionKeyGenerator::generatorForHash(hashB, salt1).encryptionKey());
  EXPECT_EQ(a1.encryptionKey()->size(), 32u);
}

TEST(PublicKeyEncryptorTest, ThreeThousandBitKeyWrapsTheDescriptorAndUnwraps) {
  const std::string descriptor(226, 'd');
  auto encryptor = PublicKeyEncryptor::encryptorFromX509Certificate(testing::rsa3072().publicKeyText);
  ASSERT_TRUE(encryptor);
  const auto wrapped = encryptor->encrypt(asBytes(descriptor));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->size(), 384u);
  // OAEP is randomised.
  EXPECT_NE(wrapped, encryptor->encrypt(asBytes(descriptor)));
  auto decryptor = PrivateKeyDecryptor::fromPem(testing::rsa3072().privateKeyPem);
  ASSERT_TRUE(decryptor);
  EXPECT_EQ(decryptor->decrypt(*wrapped), Bytes(descriptor.begin(), descriptor.end()));
  EXPECT_FALSE(encryptor->encrypt(Bytes(384 - 41, 1))) << "beyond the OAEP limit";
  EXPECT_TRUE(encryptor->encrypt(Bytes(384 - 42, 1)));
  encryptor->releaseKey();
  EXPECT_FALSE(encryptor->encrypt(Bytes{1})) << "released";
}

TEST(PublicKeyEncryptorTest, TwoThousandBitKeyRefusesTheDescriptor) {
  auto encryptor = PublicKeyEncryptor::encryptorFromX509Certificate(testing::rsa2048().publicKeyText);
  ASSERT_TRUE(encryptor);
  EXPECT_FALSE(encryptor->encrypt(Bytes(226, 'd')));
  EXPECT_TRUE(encryptor->encrypt(Bytes(214, 'd')));
}

TEST(PublicKeyEncryptorTest, RejectsWhatIsNotAnRsaPublicKey) {
  PKeyPtr ec(EVP_EC_gen("P-256"));
  ASSERT_TRUE(ec);
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(ec.get(), &der);
  ASSERT_GT(n, 0);
  const std::string ecText = Base64::encodeUrl(ByteView(der, static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  const auto rsaDer = *Base64::decodeUrl(testing::rsa3072().publicKeyText);
  Bytes trailing = rsaDer;
  trailing.push_back(0);

  for (const std::string& text : {std::string(""), std::string("not base64!"), Base64::encodeUrl(Bytes(64, 7)), ecText,
                                  Base64::encodeUrl(trailing), Base64::encode(rsaDer)}) {
    EXPECT_FALSE(PublicKeyEncryptor::encryptorFromX509Certificate(text)) << text;
  }
  EXPECT_FALSE(PrivateKeyDecryptor::fromPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
}

}  // namespace
}  // namespace qx
