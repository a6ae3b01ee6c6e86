/*
 * Runs one xAuth exchange with the server. start() builds a signed POST carrying the user's
 * credentials and device identity, owns the QuelvixRequest until it reports back, and passes the
 * result to the weakly held delegate. Sign-in and account creation differ only in endpoint and in
 * whether first and last names are sent. A reply without both token fields is reported as a
 * failure with no error.
 */
#include "common/server/quelvix_authenticator.h"

#include <openssl/crypto.h>

#include <map>

#include "common/server/qxuuid_manager.h"
#include "common/server/quelvix_reply_decoder.h"
#include "common/server/server_settings.h"
#include "common/util/log.h"

namespace qx {

QuelvixAuthenticator::QuelvixAuthenticator(QuelvixConsumer consumer, std::string firstname,
                                           std::string lastname, std::string username,
                                           std::string password, std::string machineName)
    : consumer_(std::move(consumer)),
      firstname_(std::move(firstname)),
      lastname_(std::move(lastname)),
      username_(std::move(username)),
      password_(std::move(password)),
      machineName_(std::move(machineName)) {}

QuelvixAuthenticator::~QuelvixAuthenticator() {
  // The request goes first, while the members are still intact. OPENSSL_cleanse then overwrites
  // the password bytes in place in a way the compiler cannot drop.
  request_.reset();
  if (!password_.empty()) OPENSSL_cleanse(password_.data(), password_.size());
}

std::string QuelvixAuthenticator::getDeviceName() const {
  return machineName_.empty() ? "Linux" : machineName_;
}

void QuelvixAuthenticator::authenticate() { start("oauth/access_token", false); }

void QuelvixAuthenticator::createAccount() { start("accounts/device_registration", true); }

void QuelvixAuthenticator::start(const std::string& endpoint, bool withNames) {
  // A second call while a request is held does nothing and tells the caller nothing.
  if (request_) return;
  // Falls back to the default deployment when setServerSettings was never called or was given
  // null.
  const ServerSettings& settings = settings_ != nullptr ? *settings_ : ServerSettings::defaultSettings();
  QuelvixRequest::Parameters parameters = {
      {"x_auth_username", username_},
      {"x_auth_password", password_},
      {"x_auth_mode", "client_auth"},
      {"quelvix_devicename", getDeviceName()},
      {"quelvix_deviceid", QXUUIDManager::getUUID()},
  };
  if (withNames) {
    parameters["first_name"] = firstname_;
    parameters["last_name"] = lastname_;
  }
  request_ = std::make_unique<QuelvixRequest>();
  request_->setUrl(settings.urlFor(endpoint));
  request_->setConsumer(consumer_);
  // No access token is set: this exchange is the one that obtains it.
  request_->setToken(std::nullopt);
  request_->setMethod("POST");
  request_->setParameters(std::move(parameters));
  request_->setDelegate(this);
  request_->execute();
}

void QuelvixAuthenticator::cancel() {
  if (request_) request_->cancel();
  request_.reset();
}

std::unique_ptr<QuelvixRequest> QuelvixAuthenticator::finishRequest() { return std::move(request_); }

std::optional<QuelvixToken> QuelvixAuthenticator::parseTokenReply(ByteView body) {
  auto text = QuelvixReplyDecoder::decodeText(body);
  if (!text) return std::nullopt;
  std::map<std::string, std::string> fields;
  std::size_t pos = 0;
  // Splits the body on '&'. pos runs one past each separator, so an empty body or a trailing '&'
  // still yields one empty piece, which is skipped for lacking '='. Pieces with no '=' or with two
  // are dropped, values that fail form decoding are dropped, and a repeated key keeps its last
  // value.
  while (pos <= text->size()) {
    std::size_t end = text->find('&', pos);
    if (end == std::string::npos) end = text->size();
    const std::string piece = text->substr(pos, end - pos);
    pos = end + 1;
    const std::size_t eq = piece.find('=');
    if (eq == std::string::npos || piece.find('=', eq + 1) != std::string::npos) continue;
    auto value = QuelvixRequest::formDecodeString(std::string_view(piece).substr(eq + 1));
    if (value) fields[piece.substr(0, eq)] = std::move(*value);
  }
  auto token = fields.find("oauth_token");
  auto secret = fields.find("oauth_token_secret");
  if (token == fields.end() || secret == fields.end()) return std::nullopt;
  return QuelvixToken(token->second, secret->second);
}

void QuelvixAuthenticator::quelvixRequestDidFailWithError(QuelvixRequest& request, const Error& error) {
  (void)request;
  // done keeps the finished request alive to the end of this call while request_ is already null,
  // so the delegate may start a new exchange.
  auto done = finishRequest();
  if (auto* d = delegate_.get()) d->quelvixAuthenticatorDidFailWithError(*this, error);
}

void QuelvixAuthenticator::quelvixRequestDidFinishLoadingData(QuelvixRequest& request, const Bytes& data,
                                                              bool cacheResult) {
  (void)request;
  (void)cacheResult;
  auto done = finishRequest();
  auto token = parseTokenReply(data);
  // Only the body length is logged, never its contents.
  if (!token) Log::write(Log::Level::Error, "Sign-in reply without a token (%zu bytes)", data.size());
  auto* d = delegate_.get();
  if (d == nullptr) return;
  if (token) {
    d->quelvixAuthenticatorDidSucceedWithToken(*this, *token);
  } else {
    d->quelvixAuthenticatorDidFailWithError(*this, std::nullopt);
  }
}

}  // namespace qx
