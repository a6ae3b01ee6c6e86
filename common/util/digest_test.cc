/*
 * Checks the digest helpers against fixed expected digests and against the library's own PBKDF2,
 * plus some utils wrappers built on them. Each table test runs its cases through a helper and
 * compares lowercase hex from hex(), so a mismatch prints both values; repeat() builds one-valued
 * byte strings for keys, salts and messages.
 */
#include "common/util/digest.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/util/quelvix_utils.h"

namespace qx {
namespace {

std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    // The high nibble gives the first digit: 0xfb becomes "fb".
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

Bytes repeat(std::uint8_t byte, std::size_t n) { return Bytes(n, byte); }

// RFC 6070
TEST(Digest, Pbkdf2HmacSha1Vectors) {
  struct Case {
    std::string password, salt;
    int iterations;
    std::size_t length;
    const char* expected;
  };
  const Case cases[] = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& c : cases) {
    // asBytes covers every byte of the string, so the last case keeps the NULs that its explicit
    // lengths 9 and 5 include.
    auto key = Digest::pbkdf2Sha1(asBytes(c.password), asBytes(c.salt), c.iterations, c.length);
    ASSERT_TRUE(key);
    EXPECT_EQ(hex(*key), c.expected);
  }
}

// Beside the library's own PBKDF2: long and empty passwords, empty salts, keys of several blocks.
TEST(Digest, Pbkdf2MatchesTheLibraryAtTheEdges) {
  struct Case {
    Bytes password, salt;
    int iterations;
    std::size_t length;
  };
  const Case cases[] = {
      {repeat(0xA5, 64), repeat(1, 16), 3, 32},   // a key of exactly one block
      {repeat(0xA5, 65), repeat(1, 16), 3, 32},   // longer: hashed first
      {repeat(0x01, 200), {}, 1000, 32},          // no salt
      {{}, repeat(7, 3), 2, 41},                  // no password; a third, partial block
      {repeat(0x42, 32), repeat(9, 1000), 1000, 1},
  };
  for (const auto& c : cases) {
    Bytes expected(c.length);
    // An empty Bytes may hand out a null data() pointer, so the library call gets a pointer to
    // this byte while the length it is given stays 0.
    static const std::uint8_t kNothing = 0;
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(c.password.empty() ? &kNothing : c.password.data()),
                                static_cast<int>(c.password.size()), c.salt.empty() ? &kNothing : c.salt.data(),
                                static_cast<int>(c.salt.size()), c.iterations, EVP_sha1(),
                                static_cast<int>(c.length), expected.data()),
              1);
    // The helper must agree with the direct library call byte for byte, including the 41-byte
    // case, which ends in a partial third block.
    auto key = Digest::pbkdf2Sha1(c.password, c.salt, c.iterations, c.length);
    ASSERT_TRUE(key);
    EXPECT_EQ(hex(*key), hex(expected)) << c.password.size() << " " << c.salt.size() << " " << c.length;
  }
  // Zero iterations and a zero length must both come back as nullopt rather than as an empty key.
  EXPECT_FALSE(Digest::pbkdf2Sha1(repeat(1, 4), repeat(2, 4), 0, 32));
  EXPECT_FALSE(Digest::pbkdf2Sha1(repeat(1, 4), repeat(2, 4), 1, 0));
}

// RFC 2202
TEST(Digest, HmacSha1Vectors) {
  struct Case {
    Bytes key;
    Bytes data;
    const char* expected;
  };
  const Case cases[] = {
      {repeat(0x0b, 20), Bytes(asBytes("Hi There").begin(), asBytes("Hi There").end()),
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {Bytes{'J', 'e', 'f', 'e'},
       [] {
         // The immediately invoked lambda copies the viewed text into an owned Bytes, since each
         // case stores its data by value.
         auto v = asBytes("what do ya want for nothing?");
         return Bytes(v.begin(), v.end());
       }(),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {repeat(0xaa, 20), repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {repeat(0xaa, 80),
       [] {
         auto v = asBytes("Test Using Larger Than Block-Size Key - Hash Key First");
         return Bytes(v.begin(), v.end());
       }(),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(Digest::hmacSha1(c.key, c.data)), c.expected);
  // The wrapper takes the message first and the key second, and must match the first case above.
  EXPECT_EQ(hex(QuelvixUtils::generateSignatureOverString("Hi There", repeat(0x0b, 20))),
            "b617318655057264e28bc0b6fb378c8ef146be00");
}

TEST(Digest, Sha256StreamMatchesOneShot) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  Sha256Stream s;
  // The text is fed in three pieces, one of them empty; neither the split nor the empty update may
  // change the digest.
  s.update(asBytes(text.substr(0, 10)));
  s.update(asBytes(""));
  s.update(asBytes(text.substr(10)));
  const Bytes streamed = s.finish();
  EXPECT_EQ(hex(streamed), "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
  EXPECT_EQ(streamed, Digest::sha256(asBytes(text)));
  EXPECT_TRUE(s.finish().empty()) << "a finished stream does not answer twice";
}

TEST(Digest, XorNeedsEqualLengths) {
  EXPECT_EQ(*Digest::xorBytes(Bytes{0x0f, 0xf0}, Bytes{0xff, 0xff}), (Bytes{0xf0, 0x0f}));
  EXPECT_FALSE(QuelvixUtils::generateXorFrom(Bytes{1}, Bytes{1, 2}));
}

TEST(QuelvixUtils, EncodeDataIsStandardBase64) {
  // 11111011 11111111 splits into the 6-bit groups 62, 63 and 60 (zero-padded), written "+", "/",
  // "8" and one "=".
  EXPECT_EQ(*QuelvixUtils::encodeData(Bytes{0xfb, 0xff}), "+/8=");
  EXPECT_EQ(*QuelvixUtils::encodeData(Bytes{}), "");
  EXPECT_FALSE(QuelvixUtils::encodeData(std::nullopt));
}

TEST(QuelvixUtils, TempFileIsHiddenSibling) {
  const std::string a = QuelvixUtils::getTempFileForFilePath("/tmp/dir//x/../file name.txt");
  EXPECT_EQ(a.rfind("/tmp/dir/.~", 0), 0u) << a;
  EXPECT_EQ(a.substr(a.size() - 14), "~file name.txt");
  // The 11 characters of "/tmp/dir/.~" and the 14 of "~file name.txt" are cut off, leaving the
  // middle, which must be all decimal digits.
  const std::string digits = a.substr(11, a.size() - 11 - 14);
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << a;
}

}  // namespace
}  // namespace qx
