/*
 * Checks the token parser on well-formed, percent-encoded, duplicated, incomplete and non-form
 * replies, and checks the device-name fallback.
 */
#include "common/server/quelvix_authenticator.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(QuelvixAuthenticatorTest, TokenReplyTable) {
  struct Case {
    std::string body;
    std::optional<QuelvixToken> token;
  };
  // In the second case %2F, %20 and %26 decode to '/', ' ' and '&', and the unknown key x is
  // ignored. In the third case the later oauth_token wins.
  const Case cases[] = {
      {"oauth_token=abc&oauth_token_secret=def", QuelvixToken("abc", "def")},
      {"oauth_token_secret=d%2Fe%20f&x=1&oauth_token=a%26b", QuelvixToken("a&b", "d/e f")},
      {"oauth_token=a=b&oauth_token=c&oauth_token_secret=s", QuelvixToken("c", "s")},  // "a=b" splits in three
      {"oauth_token=abc", std::nullopt},
      {"oauth_token=abc&oauth_token_secret=%zz", std::nullopt},
      {"", std::nullopt},
      {std::string("oauth_token=a&oauth_token_secret=\xff", 32), std::nullopt},  // not text
      {R"({"errors":[{"code":8}]})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuelvixAuthenticator::parseTokenReply(asBytes(c.body)), c.token) << c.body;
  }
}

TEST(QuelvixAuthenticatorTest, DeviceNameFallsBackToLinux) {
  // An empty machine name gives "Linux"; any other name is returned as given.
  EXPECT_EQ(QuelvixAuthenticator({}, "", "", "a", "p", "").getDeviceName(), "Linux");
  EXPECT_EQ(QuelvixAuthenticator({}, "", "", "a", "p", "Build-Box").getDeviceName(), "Build-Box");
}

}  // namespace
}  // namespace qx
