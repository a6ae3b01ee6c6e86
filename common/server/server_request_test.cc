#include <gtest/gtest.h>

#include "common/server/quelvix_request.h"

namespace qx {
namespace {

TEST(QuelvixRequestSigning, Rfc5849Example) {
  // The worked example of RFC 5849 section 1.2: every key is lower case, the URL has no port.
  auto s = QuelvixRequest::sign("GET", "http://photos.example.net/photos",
                                {{"file", "vacation.jpg"}, {"size", "original"}},
                                QuelvixConsumer("dpf43f3p2l4k3l03", "kd94hf93k423kf44"),
                                QuelvixToken("nnch734d00sl2jdk", "pfkkdhi9sl3r4s00"),
                                1191242096, "kllo9940pd9333jh");
  ASSERT_TRUE(s);
  EXPECT_NE(s->authorization.find("oauth_signature=\"tR3%2BTy81lMeYAr%2FFid0kMTYa%2FWM%3D\""),
            std::string::npos)
      << s->authorization;
  EXPECT_EQ(s->targetUrl, "http://photos.example.net/photos?file=vacation.jpg&size=original");
}

}  // namespace
}  // namespace qx
