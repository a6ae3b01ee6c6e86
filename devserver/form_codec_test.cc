/*
 * Unit tests for FormCodec. They check which bytes encode escapes, how parse decodes '+' and
 * escapes, and that an empty body parses to an empty map. They also check that each malformed form
 * is refused with a non-empty reason, and that decode keeps '+' literal unless asked.
 */
#include "devserver/form_codec.h"

#include <gtest/gtest.h>

namespace qx::devserver {
namespace {

TEST(FormCodecTest, EncodesEverythingButUnreservedCharacters) {
  EXPECT_EQ(FormCodec::encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(FormCodec::encode("a b&c=d/e+f"), "a%20b%26c%3Dd%2Fe%2Bf");
  EXPECT_EQ(FormCodec::encode("!*'();:@&=+$,/?%#[]"),
            "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D");
  EXPECT_EQ(FormCodec::encode("\xC3\xA9"), "%C3%A9");
}

TEST(FormCodecTest, ParsesWellFormedForms) {
  auto params = FormCodec::parse("b=%20x+y&a=&c=%C3%A9%2B");
  ASSERT_TRUE(params);
  EXPECT_EQ((*params)["a"], "");
  EXPECT_EQ((*params)["b"], " x y");
  EXPECT_EQ((*params)["c"], "\xC3\xA9+");
  EXPECT_TRUE(FormCodec::parse("")->empty());
}

TEST(FormCodecTest, RejectsMalformedForms) {
  // Covers bad and short escapes, a missing '=', duplicate and empty keys, a trailing '&', a NUL
  // byte, and byte sequences that are not valid UTF-8.
  const char* cases[] = {
      "a=%zz", "a=%4", "a=%", "abc", "a=1&a=2", "=1", "a=1&", "a=%00", "a=%ff", "a=%C3",
      "a=%ED%A0%80",  // UTF-16 surrogate
      "a=%C0%AF",     // overlong "/"
      "a=%F4%90%80%80",  // past U+10FFFF
  };
  for (const char* text : cases) {
    std::string why;
    EXPECT_FALSE(FormCodec::parse(text, &why)) << text;
    EXPECT_FALSE(why.empty()) << text;
  }
}

TEST(FormCodecTest, HeaderValuesKeepPlusSigns) {
  EXPECT_EQ(FormCodec::decode("a+b%2B", false), "a+b+");
  EXPECT_EQ(FormCodec::decode("a+b", true), "a b");
}

}  // namespace
}  // namespace qx::devserver
