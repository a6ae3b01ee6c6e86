// Failures below HTTP: each reaches the delegate as an offline error and posts
// "QuelvixServerUnreachable"; certificate checks are never relaxed.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/server_request/request_probe.h"
#include "tests/server_request/test_server_process.h"

namespace qx::test {
namespace {

// The server config in this file lists no tokens, and requests here are signed with the consumer
// only.
const QuelvixConsumer kConsumer("echoConsumerKey123", "consumersecret");

// A self-signed certificate (its own CA) for `subjectAltName`, e.g. "DNS:wrong.example".
bool makeCertificate(const std::string& dir, const std::string& name, const std::string& san) {
  // Writes <dir>/<name>.key and <dir>/<name>.pem: an unencrypted P-256 key and a certificate valid
  // for two days. Because it is self-signed, the .pem also serves as its own CA file. Returns
  // false if openssl exits with a non-zero code.
  return runProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=" + name,
                     "-addext", "subjectAltName=" + san, "-keyout", dir + "/" + name + ".key",
                     "-out", dir + "/" + name + ".pem"});
}

// Each test gets a fresh temporary directory and config file.
class TransportFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = dir_.path() + "/config.json";
    std::ofstream(config_) << nlohmann::json{
        {"consumer_key", kConsumer.key()},
        {"consumer_secret",
         kConsumer.secret()}}.dump();
  }
  // The CA file defaults to none, so only default trust applies unless a test passes one.
  RequestOutcome get(const std::string& url, std::optional<std::string> caFile = std::nullopt,
                     std::chrono::milliseconds timeout = QuelvixRequest::kDefaultTimeout) {
    return runRequest([&](QuelvixRequest& r) {
      r.setUrl(url);
      r.setConsumer(kConsumer);
      r.setCaFile(caFile);
      r.setTimeoutInterval(timeout);
    });
  }
  // The ASSERTs return only from this helper, so the calling test keeps running after a failure
  // here.
  static void expectOffline(const RequestOutcome& out, long code) {
    ASSERT_TRUE(out.completed);
    ASSERT_TRUE(out.failed);
    EXPECT_TRUE(QuelvixRequest::isOfflineError(out.error)) << out.error.domain;
    EXPECT_EQ(out.error.code, code) << out.error.description();
    EXPECT_EQ(out.events, (std::vector<std::string>{"delegate", "QuelvixServerUnreachable"}));
    // The unreachable notification carries the transport error domain and the same curl code the
    // delegate received.
    EXPECT_EQ(out.userInfo["ConnectionError"]["domain"], QuelvixRequest::kTransportErrorDomain);
    EXPECT_EQ(out.userInfo["ConnectionError"]["code"], code);
    EXPECT_TRUE(out.everyCallbackOnWorker);
    EXPECT_TRUE(out.senderWasRequest);
  }

  TempDir dir_;
  std::string config_;
};

TEST_F(TransportFailureTest, ServerDown) {
  // Nothing listens on this port, so the connection is refused.
  const int port = unusedLoopbackPort();
  expectOffline(get("http://127.0.0.1:" + std::to_string(port) + "/v3/user"),
                CURLE_COULDNT_CONNECT);
}

TEST_F(TransportFailureTest, SilentServerTimesOut) {
  TestServerProcess hang;
  ASSERT_TRUE(hang.start({QX_TEST_PYTHON, QX_ECHO_SERVER, "--config", config_, "--hang"}))
      << hang.error();
  // The one second timeout keeps the test short, and expiring it must give
  // CURLE_OPERATION_TIMEDOUT.
  expectOffline(get("http://127.0.0.1:" + std::to_string(hang.port()) + "/v3/user", std::nullopt,
                    std::chrono::milliseconds(1000)),
                CURLE_OPERATION_TIMEDOUT);
}

TEST_F(TransportFailureTest, PlainHttpOnlyToLoopback) {
  // Plain http to a host that is not loopback is refused as an unsupported protocol, and the
  // description points to https.
  RequestOutcome out = get("http://quelvix.invalid/v3/user");
  expectOffline(out, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_NE(out.error.description().find("https"), std::string::npos);
  // Text with no scheme at all is reported as a malformed URL.
  expectOffline(get("not a url"), CURLE_URL_MALFORMAT);
}

TEST_F(TransportFailureTest, CertificatesAreVerified) {
  // Both URLs use 127.0.0.1. Only the second certificate names that address.
  ASSERT_TRUE(makeCertificate(dir_.path(), "wrong.example", "DNS:wrong.example"));
  ASSERT_TRUE(makeCertificate(dir_.path(), "loopback", "IP:127.0.0.1"));
  const std::string wrongPem = dir_.path() + "/wrong.example.pem";
  const std::string loopbackPem = dir_.path() + "/loopback.pem";

  TestServerProcess wrongName, rightName;
  ASSERT_TRUE(wrongName.start({QX_TEST_PYTHON, QX_ECHO_SERVER, "--config", config_, "--tls",
                               wrongPem, dir_.path() + "/wrong.example.key"}))
      << wrongName.error();
  ASSERT_TRUE(rightName.start({QX_TEST_PYTHON, QX_ECHO_SERVER, "--config", config_, "--tls",
                               loopbackPem, dir_.path() + "/loopback.key"}))
      << rightName.error();
  const std::string wrongUrl = "https://127.0.0.1:" + std::to_string(wrongName.port()) + "/x";
  const std::string rightUrl = "https://127.0.0.1:" + std::to_string(rightName.port()) + "/x";

  {
    SCOPED_TRACE("trusted certificate, wrong name");
    // Trusting the first certificate as a CA does not help, because its name does not match the
    // host.
    expectOffline(get(wrongUrl, wrongPem), CURLE_PEER_FAILED_VERIFICATION);
  }
  {
    SCOPED_TRACE("right name, not trusted");
    // Without the extra CA file, the self-signed certificate is not trusted even though its name
    // matches.
    expectOffline(get(rightUrl), CURLE_PEER_FAILED_VERIFICATION);
  }
  {
    SCOPED_TRACE("right name, trusted through the extra CA file");
    // Succeeds only when the name matches and the certificate is trusted through the extra CA
    // file.
    RequestOutcome ok = get(rightUrl, loopbackPem);
    ASSERT_TRUE(ok.completed);
    ASSERT_FALSE(ok.failed) << ok.error.description();
    EXPECT_TRUE(ok.json()["text_rules"]["valid"].get<bool>());
    EXPECT_TRUE(ok.json()["oauthlib"]["valid"].get<bool>());
    EXPECT_EQ(ok.events, (std::vector<std::string>{"delegate", "QuelvixServerReached"}));
  }
}

}  // namespace
}  // namespace qx::test
