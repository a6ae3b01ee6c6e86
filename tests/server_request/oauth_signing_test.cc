// Requests made by QuelvixRequest, checked by a server that verifies each signature with
// python3-oauthlib and with a separate implementation of the client's own signing rules.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "tests/server_request/request_probe.h"
#include "tests/server_request/test_server_process.h"

namespace qx::test {
namespace {

// The secrets contain '/', '+', '&', '=' and a non-ASCII character, so percent-encoding of the
// signing key is exercised on both sides.
const QuelvixConsumer kConsumer("echoConsumerKey123", "consumer sec/+&=ret");
const QuelvixToken kToken("echo-token", "token sec&ret/ä");

// One server process and one temporary directory are shared by all tests in the suite. They live
// in static pointers, created in SetUpTestSuite and deleted in TearDownTestSuite.
class OAuthEchoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string config = dir_->path() + "/config.json";
    // The config names the consumer and one token, so the server can verify requests signed with
    // or without that token.
    std::ofstream(config) << nlohmann::json{{"consumer_key", kConsumer.key()},
                                            {"consumer_secret", kConsumer.secret()},
                                            {"tokens", {{kToken.token(), kToken.secret()}}}}
                                 .dump();
    server_ = new TestServerProcess();
    ASSERT_TRUE(server_->start({QX_TEST_PYTHON, QX_ECHO_SERVER, "--config", config}))
        << server_->error();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  static std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  // Locals are captured by reference. This is valid because runRequest finishes all its work on
  // the worker thread before it returns.
  static RequestOutcome send(const std::string& method, const std::string& path,
                             QuelvixRequest::Parameters parameters, bool withToken,
                             ProbeOptions options = {}) {
    return runRequest(
        [&](QuelvixRequest& r) {
          r.setMethod(method);
          r.setUrl(url(path));
          r.setParameters(parameters);
          r.setConsumer(kConsumer);
          if (withToken) r.setToken(kToken);
        },
        options);
  }

  static TempDir* dir_;
  static TestServerProcess* server_;
};
TempDir* OAuthEchoTest::dir_ = nullptr;
TestServerProcess* OAuthEchoTest::server_ = nullptr;

// One signing scenario: what to send, whether oauthlib is expected to accept the signature, and
// what the server must report as received.
struct SigningCase {
  const char* name;
  const char* method;
  const char* path;
  QuelvixRequest::Parameters parameters;
  bool withToken;
  bool oauthlibAgrees;   // false where the client's rules differ from RFC 5849
  const char* sentPath;  // request target as the server saw it
  const char* bodyPart;  // must appear in the body (POST)
};

TEST_F(OAuthEchoTest, SignaturesAndWireForm) {
  // The first case's expected body shows the encoding: a space becomes %20 rather than '+', and
  // each non-ASCII byte is escaped on its own. The GET cases show that a query already in the path
  // is dropped and replaced by the parameters, and that an empty parameter list still leaves a
  // trailing '?'. In the case-order case, byte order would put 'Z' before 'a', so oauthlib rejects
  // the signature.
  const SigningCase cases[] = {
      {"post without token, escaped values",
       "POST",
       "/oauth/access_token",
       {{"x_auth_username", "user+tag@example.com"},
        {"x_auth_password", "p w&=/+\xC3\xA4\xC3\x9F"},
        {"x_auth_mode", "client_auth"}},
       false,
       true,
       "/oauth/access_token",
       "x_auth_password=p%20w%26%3D%2F%2B%C3%A4%C3%9F"},
      {"post with token",
       "POST",
       "/v3/link/create",
       {{"path", "/Docs/a b&c=d+e.txt"},
        {"to_user", "Zo\xC3\xAB <z@example.com>"},
        {"expiry", "7"}},
       true,
       true,
       "/v3/link/create",
       "path=%2FDocs%2Fa%20b%26c%3Dd%2Be.txt"},
      {"get replaces the configured query",
       "GET",
       "/v3/user?stale=1&oauth_token=forged",
       {{"a", "b c"}},
       true,
       true,
       "/v3/user?a=b%20c",
       ""},
      {"get without parameters", "GET", "/alerts", {}, true, true, "/alerts?", ""},
      // Differences from RFC 5849, by the client's rules:
      {"keys sorted without regard to case",
       "POST",
       "/accounts/device_registration",
       {{"Zeta", "1"}, {"alpha", "2"}},
       false,
       false,
       "/accounts/device_registration",
       "alpha=2&Zeta=1"},
      {"escaped path signed decoded",
       "GET",
       "/v3/user/a%2Fb@example.com",
       {},
       true,
       false,
       "/v3/user/a%2Fb@example.com?",
       ""},
      {"post keeps a query that is not signed",
       "POST",
       "/alerts/act?id=7",
       {{"x", "y"}},
       true,
       false,
       "/alerts/act?id=7",
       "x=y"},
  };
  for (const SigningCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs on a new worker thread with a new request, through runRequest.
    RequestOutcome out = send(c.method, c.path, c.parameters, c.withToken);
    ASSERT_TRUE(out.completed);
    ASSERT_FALSE(out.failed) << out.error.domain << " " << out.error.code;
    EXPECT_TRUE(out.cacheResult);
    // The delegate is called first, and the notification follows on the same thread.
    EXPECT_EQ(out.events, (std::vector<std::string>{"delegate", "QuelvixServerReached"}));
    EXPECT_EQ(out.userInfo.value("StatusCode", 0), 200);
    EXPECT_TRUE(out.everyCallbackOnWorker);
    EXPECT_TRUE(out.senderWasRequest);

    const nlohmann::json report = out.json();
    ASSERT_TRUE(report.is_object()) << out.text();
    // The server's rendering of the client's own rules must always accept the signature. The
    // oauthlib result must equal oauthlibAgrees exactly, so a case that passes oauthlib when it
    // should not also fails.
    EXPECT_TRUE(report["text_rules"]["valid"].get<bool>()) << report["text_rules"].dump();
    EXPECT_EQ(report["oauthlib"]["valid"].get<bool>(), c.oauthlibAgrees);
    EXPECT_EQ(report["method"], c.method);
    EXPECT_EQ(report["path"], c.sentPath);
    // An empty bodyPart means there is no body fragment to look for.
    if (*c.bodyPart) {
      EXPECT_NE(report["body"].get<std::string>().find(c.bodyPart), std::string::npos)
          << report["body"];
    }
    if (std::string(c.method) == "GET") {
      EXPECT_EQ(report["body"], "");
    }

    const nlohmann::json& headers = report["headers"];
    const std::string auth = headers.value("Authorization", "");
    // rfind(x, 0) == 0 is a prefix test: the header must begin with an empty realm.
    EXPECT_EQ(auth.rfind("OAuth realm=\"\", ", 0), 0u) << auth;
    // The oauth_token field must appear only when the request carries a token.
    EXPECT_EQ(auth.find("oauth_token=") != std::string::npos, c.withToken) << auth;
    EXPECT_NE(auth.find("oauth_version=\"1.0\""), std::string::npos);
    EXPECT_EQ(headers.value("Quelvix-OS-Version", "").rfind("Linux ", 0), 0u);
    EXPECT_EQ(headers.value("Quelvix-Client-Version", "").rfind("Quelvix ", 0), 0u);
    if (std::string(c.method) == "POST") {
      EXPECT_EQ(headers.value("Content-Type", ""), "application/x-www-form-urlencoded");
    }
  }
}

TEST_F(OAuthEchoTest, NonSuccessStatusIsHttpError) {
  // domain "" expects an empty error domain. nullptr expects the server's JSON body in the domain,
  // whose first error has code 21.
  struct Case {
    const char* path;
    long code;
    const char* domain;  // nullptr: the body as sent
  } cases[] = {
      {"/status/204", 204, ""},       // empty body
      {"/status/201", 201, nullptr},  // only 200 counts as success
      {"/status/403", 403, nullptr},
      {"/bytes/invalid", 500, ""},  // a body that is not text gives the empty domain
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RequestOutcome out = send("GET", c.path, {}, true);
    ASSERT_TRUE(out.completed);
    ASSERT_TRUE(out.failed);
    EXPECT_EQ(out.error.code, c.code);
    if (c.domain) {
      EXPECT_EQ(out.error.domain, c.domain);
    } else {
      EXPECT_EQ(nlohmann::json::parse(out.error.domain, nullptr, false)["errors"][0]["code"], 21);
    }
    // Any completed HTTP exchange, even a failed one, is not an offline error and posts
    // "QuelvixServerReached".
    EXPECT_FALSE(QuelvixRequest::isOfflineError(out.error));
    EXPECT_EQ(out.events, (std::vector<std::string>{"delegate", "QuelvixServerReached"}));
    EXPECT_EQ(out.userInfo.value("StatusCode", 0L), c.code);
    EXPECT_TRUE(out.everyCallbackOnWorker);
  }
}

TEST_F(OAuthEchoTest, OneExchangeAtATime) {
  // execute() while in flight is ignored: one HTTP request, one delegate call.
  RequestOutcome twice = send("GET", "/alerts", {}, true, {.executeTwice = true});
  ASSERT_TRUE(twice.completed);
  EXPECT_EQ(twice.delegateCalls, 1);
  // The server numbers each request it receives. The next send getting first + 1 shows that the
  // doubled execute() reached the server only once.
  const int first = twice.json()["request_number"].get<int>();
  RequestOutcome next = send("GET", "/alerts", {}, true);
  EXPECT_EQ(next.json()["request_number"].get<int>(), first + 1);

  // A cancelled exchange never reports; the next execute() does.
  RequestOutcome again = send("GET", "/alerts", {}, true, {.cancelAndExecuteAgain = true});
  ASSERT_TRUE(again.completed);
  EXPECT_EQ(again.delegateCalls, 1);
  EXPECT_EQ(again.events, (std::vector<std::string>{"delegate", "QuelvixServerReached"}));
}

TEST_F(OAuthEchoTest, ReleasedDelegateStillPostsNotification) {
  RequestOutcome out = send("GET", "/alerts", {}, true, {.releaseDelegate = true});
  ASSERT_TRUE(out.completed);
  EXPECT_EQ(out.delegateCalls, 0);
  // With no delegate left, the notification is the only event.
  EXPECT_EQ(out.events, (std::vector<std::string>{"QuelvixServerReached"}));
}

}  // namespace
}  // namespace qx::test
