/*
 * Shared base for the JSON server calls. startRequest creates and owns one QuelvixRequest,
 * registers this object as its delegate and runs it. The callbacks release that request, decode
 * the body as JSON and dispatch to the subclass's didReceiveJson or didFail. Consumer, token and
 * timeout are applied at start, so setters affect only later exchanges.
 */
#include "common/server/quelvix_json_request.h"

#include "common/server/credentials_manager.h"
#include "common/server/quelvix_reply_decoder.h"

namespace qx {

QuelvixJsonRequest::~QuelvixJsonRequest() {
  // Cancels first, so a request still in flight is torn down before this object, its delegate,
  // goes away.
  cancel();
}

void QuelvixJsonRequest::cancel() {
  if (!request_) return;
  request_->cancel();
  request_.reset();
}

void QuelvixJsonRequest::setupDefaults(bool withToken) {
  consumer_ = QuelvixConsumer::builtInConsumer();
  // The token is cleared first. So when withToken is false, or when either stored credential is
  // missing, requests go out without one.
  token_.reset();
  if (!withToken) return;
  auto token = CredentialsManager::getToken();
  auto secret = CredentialsManager::getSecret();
  if (token && secret) token_ = QuelvixToken(*token, *secret);
}

bool QuelvixJsonRequest::startRequest(const std::string& url, const std::string& method,
                                      QuelvixRequest::Parameters parameters) {
  if (request_) return false;
  request_ = std::make_unique<QuelvixRequest>();
  request_->setUrl(url);
  request_->setMethod(method);
  request_->setParameters(std::move(parameters));
  request_->setConsumer(consumer_);
  request_->setToken(token_);
  request_->setDelegate(this);
  if (timeout_) request_->setTimeoutInterval(*timeout_);
  request_->execute();
  return true;
}

void QuelvixJsonRequest::quelvixRequestDidFailWithError(QuelvixRequest& request,
                                                        const Error& error) {
  // The finished request stays alive until this call returns: it is still on the stack.
  std::unique_ptr<QuelvixRequest> finished;
  // Only the request this object holds is released; a callback for any other request leaves the
  // one in flight untouched.
  if (request_.get() == &request) finished = std::move(request_);
  didFail(error);
}

void QuelvixJsonRequest::quelvixRequestDidFinishLoadingData(QuelvixRequest& request,
                                                            const Bytes& data, bool) {
  std::unique_ptr<QuelvixRequest> finished;
  if (request_.get() == &request) finished = std::move(request_);
  Error error;
  auto json = QuelvixReplyDecoder::decodeJson(data, &error);
  if (json) {
    didReceiveJson(std::move(*json));
  } else {
    didFail(error);
  }
}

}  // namespace qx
