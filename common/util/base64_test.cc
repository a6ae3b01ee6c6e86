/*
 * Checks both base64 forms: URL-safe round trips at every length up to 69 bytes, the characters
 * each alphabet uses, a table of strings the strict URL decoder must accept or reject, and the
 * padding the standard form requires.
 */
#include "common/util/base64.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(Base64Url, RoundTripsEveryLengthWithoutPadding) {
  Bytes data;
  for (int n = 0; n < 70; ++n) {
    const std::string text = Base64::encodeUrl(data);
    EXPECT_EQ(text.find('='), std::string::npos);
    auto back = Base64::decodeUrl(text);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, data);
    // n * 37 + 250 wraps past 255, so the bytes vary across the whole range.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 250));
  }
}

TEST(Base64Url, UsesUrlAlphabet) {
  // These bytes split into indices 62, 63, 62 and 63, the two positions where the alphabets
  // differ.
  const Bytes data{0xfb, 0xff, 0xbf};
  EXPECT_EQ(Base64::encodeUrl(data), "-_-_");
  EXPECT_EQ(Base64::encode(data), "+/+/");
}

TEST(Base64Url, DecoderAcceptsAndRejects) {
  struct Case {
    const char* text;
    bool ok;
    const char* plain;
  };
  const Case cases[] = {
      {"", true, ""},
      {"Zg", true, "f"},
      {"Zg==", true, "f"},
      {"Zm8", true, "fo"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"Zg=", false, nullptr},       // incomplete padding
      {"Zh", false, nullptr},        // non-zero leftover bits
      {"Zm9=", false, nullptr},      // non-zero leftover bits with padding
      {"Z", false, nullptr},         // impossible length
      {"Zg==Zg", false, nullptr},    // data after padding
      {"Zm+v", false, nullptr},      // standard alphabet character
      {"Zm/v", false, nullptr},
      {"Zm9v\n", false, nullptr},    // whitespace
      {"Zm 9v", false, nullptr},
      {"Zm9v===", false, nullptr},   // too much padding
      {"=", false, nullptr},
  };
  for (const auto& c : cases) {
    auto got = Base64::decodeUrl(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok && got) {
      EXPECT_EQ(toString(*got), c.plain) << c.text;
    }
  }
}

TEST(Base64Standard, RequiresPadding) {
  EXPECT_EQ(Base64::encode(asBytes("foob")), "Zm9vYg==");
  EXPECT_TRUE(Base64::decode("Zm9vYg=="));
  // Unpadded text and the URL-only "_" are both refused by the standard decoder.
  EXPECT_FALSE(Base64::decode("Zm9vYg"));
  EXPECT_FALSE(Base64::decode("Zm9v_g=="));
}

}  // namespace
}  // namespace qx
