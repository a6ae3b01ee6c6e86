#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/runtime/run_loop.h"
#include "common/server/http_transport.h"
#include "common/server/quelvix_consumer.h"
#include "common/server/quelvix_request_delegate.h"
#include "common/server/quelvix_token.h"
#include "common/server/weak_delegate.h"
#include "common/util/bytes.h"
#include "common/util/error.h"

namespace qx {

// One OAuth 1.0a (HMAC-SHA1) signed HTTP exchange whose reply body goes whole to a delegate.
//
// Threading: create, execute, cancel and destroy a request on one thread, which must run its
// RunLoop; the delegate calls and the notifications "QuelvixServerReached" /
// "QuelvixServerUnreachable" arrive there, the delegate first. The request is idle again before
// the delegate is called, so the delegate may execute it again or destroy it.
class QuelvixRequest {
 public:
  // Transport errors (the server was never reached) carry this domain and libcurl's code.
  static constexpr const char* kTransportErrorDomain = "QuelvixURLErrorDomain";
  static constexpr const char* kServerReachedNotification = "QuelvixServerReached";
  static constexpr const char* kServerUnreachableNotification = "QuelvixServerUnreachable";
  static constexpr std::chrono::milliseconds kDefaultTimeout{8000};

  using Parameters = std::map<std::string, std::string>;

  // What execute() sends, computed from the request's fields, a time stamp and a nonce.
  // baseString holds parameter values (a password during sign-in): never log it.
  struct Signed {
    std::string targetUrl;
    std::string body;
    std::string authorization;
    std::string baseString;
  };

  QuelvixRequest();
  ~QuelvixRequest();  // cancels an exchange in flight
  QuelvixRequest(const QuelvixRequest&) = delete;
  QuelvixRequest& operator=(const QuelvixRequest&) = delete;

  // Signs and sends; returns at once. Does nothing while an exchange is in flight.
  void execute();
  // Forgets the exchange in flight; no delegate call follows.
  void cancel();
  bool isBusy() const { return connection_.has_value(); }

  long long statusCode() const { return statusCode_; }
  const QuelvixConsumer& consumer() const { return consumer_; }
  void setConsumer(QuelvixConsumer consumer) { consumer_ = std::move(consumer); }
  const Parameters& parameters() const { return parameters_; }
  void setParameters(Parameters parameters) { parameters_ = std::move(parameters); }
  const std::optional<QuelvixToken>& token() const { return token_; }
  void setToken(std::optional<QuelvixToken> token) { token_ = std::move(token); }
  const std::string& method() const { return method_; }
  void setMethod(std::string method) { method_ = std::move(method); }
  const std::string& url() const { return url_; }
  void setUrl(std::string url) { url_ = std::move(url); }
  const std::string& realm() const { return realm_; }
  void setRealm(std::string realm) { realm_ = std::move(realm); }  // kept, never sent
  QuelvixRequestDelegate* delegate() const { return delegate_.get(); }
  void setDelegate(QuelvixRequestDelegate* delegate) { delegate_ = delegate; }

  // Connect time-out and the longest silence of the server (default 8 seconds).
  std::chrono::milliseconds timeoutInterval() const { return timeout_; }
  void setTimeoutInterval(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  // Extra trusted CA file; by default the deployment's "ca_file".
  std::optional<std::string> caFile() const;
  void setCaFile(std::optional<std::string> caFile) {
    caFile_ = std::move(caFile);
    caFileSet_ = true;
  }

  // Signs `method`/`url`/`parameters` as execute() does. nullopt when the URL is not an
  // absolute http(s) URL.
  static std::optional<Signed> sign(const std::string& method, const std::string& url,
                                    const Parameters& parameters, const QuelvixConsumer& consumer,
                                    const std::optional<QuelvixToken>& token,
                                    std::int64_t timestamp, const std::string& nonce);

  // UTF-8 bytes percent-escaped except letters, digits and "-._~" (a space becomes %20).
  static std::string formEncodeString(std::string_view text);
  // Reverses it ("+" stays "+"); nullopt for a malformed escape.
  static std::optional<std::string> formDecodeString(std::string_view text);
  // A fresh UUID, upper-case hex with hyphens.
  static std::string makeNonce();

  static bool isOfflineError(const Error& error);
  // "Linux <distribution's pretty name>"
  static std::string getOsVersionString();
  // "Quelvix <version>", empty when the version is unknown.
  static std::string getClientVersionString();

 private:
  struct Connection {
    std::uint64_t serial = 0;
    std::uint64_t transferId = 0;
  };

  void deliverLater(const RunLoop& loop, std::uint64_t serial, HttpTransport::Response reply);
  void complete(HttpTransport::Response reply);

  std::optional<Connection> connection_;
  long long statusCode_ = 0;
  QuelvixConsumer consumer_;
  Parameters parameters_;
  std::optional<QuelvixToken> token_;
  std::string method_ = "GET";
  std::string url_;
  std::string realm_;
  WeakDelegate<QuelvixRequestDelegate> delegate_;
  std::chrono::milliseconds timeout_ = kDefaultTimeout;
  std::optional<std::string> caFile_;
  bool caFileSet_ = false;
  std::uint64_t nextSerial_ = 0;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace qx
