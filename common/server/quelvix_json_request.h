#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/server/quelvix_consumer.h"
#include "common/server/quelvix_request.h"
#include "common/server/quelvix_request_delegate.h"
#include "common/server/quelvix_token.h"

namespace qx {

// The shape shared by the server calls: one owned QuelvixRequest per exchange, the reply body
// decoded as JSON. Single-threaded like QuelvixRequest: start, cancel and destroy it on the
// thread whose loop delivers its replies.
class QuelvixJsonRequest : public QuelvixRequestDelegate {
 public:
  ~QuelvixJsonRequest() override;

  // Cancels and drops the exchange in flight; no callback follows.
  void cancel();
  bool isBusy() const { return request_ != nullptr; }

  const QuelvixConsumer& consumer() const { return consumer_; }
  void setConsumer(QuelvixConsumer consumer) { consumer_ = std::move(consumer); }
  const std::string& username() const { return username_; }  // kept, not sent
  void setUsername(std::string username) { username_ = std::move(username); }
  const std::optional<QuelvixToken>& token() const { return token_; }
  void setToken(std::optional<QuelvixToken> token) { token_ = std::move(token); }
  // The exchange in flight, or null.
  QuelvixRequest* request() const { return request_.get(); }
  // Applied to the requests started from now on.
  void setTimeoutInterval(std::chrono::milliseconds timeout) { timeout_ = timeout; }

  // QuelvixRequestDelegate. Also the entry for a reply that arrived by other means.
  void quelvixRequestDidFailWithError(QuelvixRequest& request, const Error& error) override;
  void quelvixRequestDidFinishLoadingData(QuelvixRequest& request, const Bytes& data,
                                          bool cacheResult) override;

 protected:
  QuelvixJsonRequest() = default;

  // consumer = the built-in pair; token = the stored credentials when `withToken` (none when
  // no one is signed in).
  void setupDefaults(bool withToken);
  // Starts an exchange unless one is in flight; false when busy.
  bool startRequest(const std::string& url, const std::string& method,
                    QuelvixRequest::Parameters parameters);

  // A reply that decoded to a JSON object or array. The object may be destroyed inside.
  virtual void didReceiveJson(nlohmann::json reply) = 0;
  // A request failure, or a reply that did not decode (code -1 or -2). May destroy the object.
  virtual void didFail(const Error& error) = 0;

 private:
  QuelvixConsumer consumer_;
  std::string username_;
  std::optional<QuelvixToken> token_;
  std::unique_ptr<QuelvixRequest> request_;
  std::optional<std::chrono::milliseconds> timeout_;
};

}  // namespace qx
