/*
 * Checks OAuthVerifier against the published OAuth 1.0a worked example. The known base string and
 * signature must come out, and changing the method, URL, a parameter value or the token secret
 * must break verification. Further tests show where the two parameter orderings differ and that
 * verify accepts either. Header parsing is exercised on a client-style header and on a table of
 * malformed ones.
 */
#include "devserver/oauth_verifier.h"

#include <gtest/gtest.h>

namespace qx::devserver {
namespace {

// The worked example of the OAuth 1.0a documentation (photos.example.net).
const Params kExample = {
    {"file", "vacation.jpg"},
    {"size", "original"},
    {"oauth_consumer_key", "dpf43f3p2l4k3l03"},
    {"oauth_token", "nnpp935s01sl7vtp"},
    {"oauth_signature_method", "HMAC-SHA1"},
    {"oauth_timestamp", "1191242096"},
    {"oauth_nonce", "kllo9940pd9333jh"},
    {"oauth_version", "1.0"},
};

TEST(OAuthVerifierTest, KnownAnswer) {
  // The example's keys are all lower case, so this ordering gives the same string the RFC ordering
  // would.
  const std::string normalized =
      OAuthVerifier::normalizedParameters(kExample, OAuthVerifier::Ordering::CaseInsensitiveKeys);
  const std::string base =
      OAuthVerifier::baseString("GET", "http://photos.example.net/photos", normalized);
  EXPECT_EQ(base,
            "GET&http%3A%2F%2Fphotos.example.net%2Fphotos&file%3Dvacation.jpg%26oauth_consumer_"
            "key%3Ddpf43f3p2l4k3l03%26oauth_nonce%3Dkllo9940pd9333jh%26oauth_signature_method%3D"
            "HMAC-SHA1%26oauth_timestamp%3D1191242096%26oauth_token%3Dnnpp935s01sl7vtp%26oauth_"
            "version%3D1.0%26size%3Doriginal");
  EXPECT_EQ(OAuthVerifier::sign(base, "kd24iq12o263ja94", std::string("pfsferu6ol9j7j98")),
            "tR3+Ty81lMeYAr/Fid0kMTYa/WM=");
  EXPECT_TRUE(OAuthVerifier::verify("GET", {"http://photos.example.net/photos"}, kExample,
                                    "tR3+Ty81lMeYAr/Fid0kMTYa/WM=", "kd24iq12o263ja94",
                                    std::string("pfsferu6ol9j7j98")));
}

TEST(OAuthVerifierTest, RejectsAnyChange) {
  const std::string sig = "tR3+Ty81lMeYAr/Fid0kMTYa/WM=";
  const std::optional<std::string> secret = "pfsferu6ol9j7j98";
  Params changed = kExample;
  changed["size"] = "large";
  EXPECT_FALSE(OAuthVerifier::verify("GET", {"http://photos.example.net/photos"}, changed, sig,
                                     "kd24iq12o263ja94", secret));
  EXPECT_FALSE(OAuthVerifier::verify("POST", {"http://photos.example.net/photos"}, kExample, sig,
                                     "kd24iq12o263ja94", secret));
  // Adding a port changes the base URL and therefore the signature.
  EXPECT_FALSE(OAuthVerifier::verify("GET", {"http://photos.example.net:8080/photos"}, kExample,
                                     sig, "kd24iq12o263ja94", secret));
  // Dropping the token secret changes the HMAC key to "kd24iq12o263ja94&".
  EXPECT_FALSE(OAuthVerifier::verify("GET", {"http://photos.example.net/photos"}, kExample, sig,
                                     "kd24iq12o263ja94", std::nullopt));
}

TEST(OAuthVerifierTest, OrderingsDifferOnlyForMixedCaseKeys) {
  // '_' (0x5F) sorts before 'b' (0x62) under both orderings, so "a_b" precedes "ab" either way and
  // the strings agree.
  const Params lower = {{"b", "1"}, {"a_b", "2"}, {"ab", "3"}};
  EXPECT_EQ(OAuthVerifier::normalizedParameters(lower, OAuthVerifier::Ordering::CaseInsensitiveKeys),
            OAuthVerifier::normalizedParameters(lower, OAuthVerifier::Ordering::Rfc5849));
  const Params mixed = {{"Zeta", "1"}, {"alpha", "2"}};
  EXPECT_EQ(OAuthVerifier::normalizedParameters(mixed, OAuthVerifier::Ordering::CaseInsensitiveKeys),
            "alpha=2&Zeta=1");
  EXPECT_EQ(OAuthVerifier::normalizedParameters(mixed, OAuthVerifier::Ordering::Rfc5849),
            "Zeta=1&alpha=2");
  // Both constructions verify.
  for (auto ordering : {OAuthVerifier::Ordering::CaseInsensitiveKeys,
                        OAuthVerifier::Ordering::Rfc5849}) {
    const std::string sig = OAuthVerifier::sign(
        OAuthVerifier::baseString("GET", "http://h:1/p",
                                  OAuthVerifier::normalizedParameters(mixed, ordering)),
        "cs", std::nullopt);
    // verify tries both orderings, so a signature made with either one is accepted.
    EXPECT_TRUE(OAuthVerifier::verify("GET", {"http://h:1/p"}, mixed, sig, "cs", std::nullopt));
  }
}

TEST(OAuthVerifierTest, ParsesTheClientHeader) {
  auto header = OAuthVerifier::parseAuthorization(
      "OAuth realm=\"\", oauth_nonce=\"A-B\", oauth_timestamp=\"1700000000\", "
      "oauth_signature=\"ab%2Bc%3D\", oauth_signature_method=\"HMAC-SHA1\", "
      "oauth_version=\"1.0\", oauth_consumer_key=\"key\", oauth_token=\"tok\"");
  ASSERT_TRUE(header);
  // Shows percent-decoding of header values: %2B and %3D become '+' and '='.
  EXPECT_EQ(header->signature, "ab+c=");
  EXPECT_EQ(header->timestamp, 1700000000);
  EXPECT_EQ(header->token, "tok");
  EXPECT_EQ(header->signedParams.count("realm"), 0u);
  EXPECT_EQ(header->signedParams.count("oauth_signature"), 0u);
  // The six entries are nonce, timestamp, signature method, version, consumer key and token. The
  // empty realm and the signature are kept out.
  EXPECT_EQ(header->signedParams.size(), 6u);
}

TEST(OAuthVerifierTest, RejectsMalformedHeaders) {
  // The shared prefix ends in ", " so each case can append its own timestamp and fields.
  const std::string ok = "oauth_consumer_key=\"k\", oauth_signature=\"s\", "
                         "oauth_signature_method=\"HMAC-SHA1\", oauth_nonce=\"n\", ";
  // In order: another scheme, a bare scheme, non-digits in the timestamp, a 13-digit timestamp, an
  // unquoted value, an unterminated value, version 2.0, an empty token, a repeated nonce, a
  // parameter without the oauth_ prefix, a missing comma, and an unsupported signature method.
  const std::string cases[] = {
      "Basic abc",
      "OAuth",
      "OAuth " + ok + "oauth_timestamp=\"12x\"",
      "OAuth " + ok + "oauth_timestamp=\"1234567890123\"",
      "OAuth " + ok + "oauth_timestamp=1",
      "OAuth " + ok + "oauth_timestamp=\"1",
      "OAuth " + ok + "oauth_timestamp=\"1\", oauth_version=\"2.0\"",
      "OAuth " + ok + "oauth_timestamp=\"1\", oauth_token=\"\"",
      "OAuth " + ok + "oauth_timestamp=\"1\", oauth_nonce=\"again\"",
      "OAuth " + ok + "oauth_timestamp=\"1\", other=\"x\"",
      "OAuth " + ok + "oauth_timestamp=\"1\" oauth_token=\"t\"",
      "OAuth oauth_consumer_key=\"k\", oauth_signature=\"s\", oauth_signature_method=\"PLAINTEXT\","
      " oauth_nonce=\"n\", oauth_timestamp=\"1\"",
  };
  for (const auto& text : cases) {
    std::string why;
    EXPECT_FALSE(OAuthVerifier::parseAuthorization(text, &why)) << text;
    EXPECT_FALSE(why.empty()) << text;
  }
  // The shared prefix with a valid timestamp parses, so each failure above comes from its own
  // change.
  EXPECT_TRUE(OAuthVerifier::parseAuthorization("OAuth " + ok + "oauth_timestamp=\"1\""));
}

}  // namespace
}  // namespace qx::devserver
