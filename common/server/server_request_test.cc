/*
 * Unit tests for the server layer: request signing and the nonce format, percent encoding and
 * decoding, URL parsing with loopback detection and path appending, deployment files and the
 * values they refuse, the production and staging endpoint tables, and token archiving. Each test
 * builds its inputs inline and compares them against fixed expected strings. The deployment test
 * writes a real file under the temp directory and removes it at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "common/server/deployment.h"
#include "common/server/http_url.h"
#include "common/server/quelvix_request.h"
#include "common/server/quelvix_token.h"
#include "common/server/server_settings.h"

namespace qx {
namespace {

// A fixed timestamp and nonce make the signature deterministic, so the exact signature and the
// query-joined target URL can be compared.
TEST(QuelvixRequestSigning, Rfc5849Example) {
  // The worked example of RFC 5849 section 1.2: every key is lower case, the URL has no port.
  auto s = QuelvixRequest::sign(
      "GET", "http://photos.example.net/photos", {{"file", "vacation.jpg"}, {"size", "original"}},
      QuelvixConsumer("dpf43f3p2l4k3l03", "kd24iq12o263ja94"),
      QuelvixToken("nnch734d00sl2jdk", "pfsferu6ol9j7j98"), 1191242096, "kllo9940pd9333jh");
  ASSERT_TRUE(s);
  // The signature is searched for as a substring of the Authorization header, in the
  // percent-encoded form it has there.
  EXPECT_NE(s->authorization.find("oauth_signature=\"tR3%2BTy81lMeYAr%2FFid0kMTYa%2FWM%3D\""),
            std::string::npos)
      << s->authorization;
  EXPECT_EQ(s->targetUrl, "http://photos.example.net/photos?file=vacation.jpg&size=original");
}

// The base string is method, encoded base URL, then the oauth parameters in sorted order, each
// part joined by an encoded '&'.
TEST(QuelvixRequestSigning, BaseStringShape) {
  const QuelvixConsumer consumer("ck", "cs");
  const struct {
    const char* url;
    const char* baseUrl;  // encoded, as in the base string
  } cases[] = {
      {"https://api.example.com:8443/v3/user", "https%3A%2F%2Fapi.example.com%3A8443%2Fv3%2Fuser"},
      {"https://api.example.com/v3/user?x=1#f", "https%3A%2F%2Fapi.example.com%2Fv3%2Fuser"},
  };
  // A non-default port stays in the base URL, while query and fragment are dropped from it.
  for (const auto& c : cases) {
    auto s = QuelvixRequest::sign("GET", c.url, {}, consumer, std::nullopt, 1, "N");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->baseString,
              std::string("GET&") + c.baseUrl +
                  "&oauth_consumer_key%3Dck%26oauth_nonce%3DN%26oauth_signature_method%3DHMAC-"
                  "SHA1%26oauth_timestamp%3D1%26oauth_version%3D1.0");
    // Without a token, no oauth_token parameter is emitted.
    EXPECT_EQ(s->authorization.find("oauth_token"), std::string::npos);
  }
  // A non-HTTP scheme makes sign return an empty result.
  EXPECT_FALSE(QuelvixRequest::sign("GET", "ftp://x/y", {}, consumer, std::nullopt, 1, "N"));
  // The nonce must have the version-4 UUID shape in upper-case hex.
  EXPECT_TRUE(std::regex_match(QuelvixRequest::makeNonce(),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                          "[0-9A-F]{12}")));
}

// Each pair must round-trip: unreserved characters stay as they are, and every other byte,
// including non-ASCII bytes and an embedded NUL, becomes an upper-case %XX escape.
TEST(QuelvixRequestEncoding, PercentEncoding) {
  const struct {
    std::string plain;
    std::string encoded;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"!*'();:@&=+$,/?%#[]", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\xC3\xA4\xE2\x82\xAC", "%C3%A4%E2%82%AC"},
      {std::string("\0\n", 2), "%00%0A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuelvixRequest::formEncodeString(c.plain), c.encoded);
    EXPECT_EQ(QuelvixRequest::formDecodeString(c.encoded), c.plain);
  }
  // Decoding does not turn '+' into a space.
  EXPECT_EQ(QuelvixRequest::formDecodeString("a+b"), "a+b");
  // A truncated or non-hex escape makes decoding fail instead of passing through.
  for (const char* bad : {"%", "%4", "%G0", "ab%2"}) {
    EXPECT_EQ(QuelvixRequest::formDecodeString(bad), std::nullopt) << bad;
  }
}

// Loopback covers the whole 127 block, localhost in any case, and [::1]; a host that only begins
// with such a name does not count.
TEST(HttpUrlTest, LoopbackAndPathComponents) {
  const struct {
    const char* url;
    bool loopback;
  } hosts[] = {
      {"http://127.0.0.1:1/", true},
      {"http://127.9.8.7/", true},
      {"http://localhost/", true},
      {"http://LOCALHOST:80/", true},
      {"http://[::1]:8080/", true},
      {"http://128.0.0.1/", false},
      {"http://localhost.evil.com/", false},
      {"http://127.0.0.1.evil.com/", false},
      {"http://[::2]/", false},
      {"http://0x7f000001/", true},  // numeric forms are normalised, then connected to
  };
  for (const auto& h : hosts) {
    auto url = HttpUrl::parse(h.url);
    ASSERT_TRUE(url) << h.url;
    EXPECT_EQ(url->isLoopback(), h.loopback) << h.url;
  }
  // Empty, relative, non-HTTP and host-less URLs, and URLs with a space or CR/LF, must all fail to
  // parse.
  for (const char* bad : {"", "/relative", "file:///etc/passwd", "http://", "http://a b/",
                          "http://x/\r\nHeader: y"}) {
    EXPECT_FALSE(HttpUrl::parse(bad)) << bad;
  }

  auto base = HttpUrl::parse("https://h.example/api/v3/user?q=1");
  ASSERT_TRUE(base);
  // The appended text is escaped as one segment: '/', '?', '#', space and '%' are encoded, '@' and
  // '+' stay literal, and the base URL's query is dropped.
  const HttpUrl user = base->appendingPathComponent("a/b?c#d e%@x+y.com");
  EXPECT_EQ(user.text(), "https://h.example/api/v3/user/a%2Fb%3Fc%23d%20e%25@x+y.com");
  EXPECT_EQ(user.decodedPath(), "/api/v3/user/a/b?c#d e%@x+y.com");
}

TEST(DeploymentTest, FileValuesAndRefusals) {
  // The process id keeps concurrent runs from sharing a directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("qx-deploy-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "deployment.json").string();
  std::ofstream(path)
      << R"({"web_host":"https://www.example.com","api_host":"https://api.example.com",
    "staging_host":"https://staging.example.com","probe_host":"[::1]:443",
    "consumer_key":"k","consumer_secret":"s","ca_file":"extra-ca.pem"})";
  Error error;
  auto d = Deployment::loadFile(path, &error);
  // Keys absent from the file fall back to the built-in deployment, ca_file is resolved against
  // the file's directory, and probe_host is split into host and port.
  ASSERT_TRUE(d) << error.description();
  EXPECT_EQ(d->apiHost, "https://api.example.com");
  EXPECT_EQ(d->consumerKey, "k");
  EXPECT_EQ(d->supportEmail, Deployment::builtIn().supportEmail);  // absent: built-in
  EXPECT_EQ(d->caFile, (dir / "extra-ca.pem").string());           // relative to the file
  EXPECT_EQ(d->probeAddress(), (std::pair<std::string, int>{"::1", 443}));

  // Each case breaks one rule: a non-object root, a non-HTTP host or one with a query, a
  // non-string or empty credential, a probe host with no port, a port above 65535, or an
  // unbracketed IPv6 address.
  const char* refused[] = {
      R"([])",
      R"({"api_host":"ftp://api.example.com"})",
      R"({"api_host":"https://api.example.com/?x=1"})",
      R"({"consumer_key":42})",
      R"({"consumer_secret":""})",
      R"({"probe_host":"host"})",
      R"({"probe_host":"host:70000"})",
      R"({"probe_host":"::1:80"})",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(Deployment::fromJson(nlohmann::json::parse(text), &error)) << text;
    // An error description must never quote the consumer_secret member.
    EXPECT_EQ(error.description().find("secret\":"), std::string::npos);
  }
  // loadFile also refuses malformed JSON in the file.
  std::ofstream(path) << "{not json";
  EXPECT_FALSE(Deployment::loadFile(path, &error));
  std::filesystem::remove_all(dir);
}

// apiHost carries a trailing slash here to show that joining drops it; production holds 12
// entries, seven web paths plus five API paths.
TEST(ServerSettingsTest, ProductionAndStagingTables) {
  Deployment d = Deployment::builtIn();
  d.webHost = "https://www.example.com";
  d.apiHost = "https://api.example.com/";
  d.stagingHost = "https://staging.example.com";

  ServerSettings production(d, false);
  EXPECT_EQ(production.secureFolderName(), "Quelvix");
  EXPECT_EQ(production.urlFor(""), "https://www.example.com");
  EXPECT_EQ(production.urlFor("accounts/password/reset"),
            "https://www.example.com/accounts/password/reset");
  EXPECT_EQ(production.urlFor("v3/user"), "https://api.example.com/v3/user");
  EXPECT_EQ(production.urlFor("oauth/access_token"), "https://api.example.com/oauth/access_token");
  EXPECT_EQ(production.urlSettings().size(), 12u);

  ServerSettings staging(d, true);
  EXPECT_EQ(staging.secureFolderName(), "QuelvixStaging");
  EXPECT_EQ(staging.urlFor(""), "https://staging.example.com");
  EXPECT_EQ(staging.urlFor("myaccount"), "https://staging.example.com/myaccount");
  // Staging places API paths under the staging host's /api and web paths at its root, and an
  // unknown path gives an empty string.
  EXPECT_EQ(staging.urlFor("v3/user"), "https://staging.example.com/api/v3/user");
  EXPECT_EQ(staging.urlFor("alerts"), "https://staging.example.com/api/alerts");
  EXPECT_EQ(staging.urlFor("no/such/path"), "");
}

// A token round-trips through archive; a missing secret or a non-string token is rejected.
TEST(QuelvixTokenTest, Archive) {
  const QuelvixToken token("t", "s");
  EXPECT_EQ(QuelvixToken::unarchive(token.archive()), token);
  EXPECT_FALSE(QuelvixToken::unarchive(nlohmann::json{{"token", "t"}}));
  EXPECT_FALSE(QuelvixToken::unarchive(nlohmann::json{{"token", 1}, {"secret", "s"}}));
}

}  // namespace
}  // namespace qx
