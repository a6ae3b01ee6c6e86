#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/server/quelvix_consumer.h"
#include "common/server/quelvix_request.h"
#include "common/server/quelvix_request_delegate.h"
#include "common/server/quelvix_token.h"
#include "common/server/weak_delegate.h"
#include "common/server/weak_delegate_target.h"
#include "common/util/error.h"

namespace qx {

class QuelvixAuthenticator;
class ServerSettings;

class QuelvixAuthenticatorDelegate : public WeakDelegateTarget {
 public:
  virtual ~QuelvixAuthenticatorDelegate() = default;
  virtual void quelvixAuthenticatorDidSucceedWithToken(QuelvixAuthenticator& authenticator,
                                                       const QuelvixToken& token) = 0;
  // nullopt when the server answered 200 without a usable token: nothing to show the user.
  virtual void quelvixAuthenticatorDidFailWithError(QuelvixAuthenticator& authenticator,
                                                    const std::optional<Error>& error) = 0;
};

// xAuth sign-in ("oauth/access_token") and account creation ("accounts/device_registration"):
// e-mail and password in, an OAuth token out. One exchange at a time; reusable once it
// reported. Runs on the thread that calls it, which must run its RunLoop.
class QuelvixAuthenticator : public QuelvixRequestDelegate {
 public:
  QuelvixAuthenticator(QuelvixConsumer consumer, std::string firstname, std::string lastname,
                       std::string username, std::string password, std::string machineName);
  // Wipes the password from memory.
  ~QuelvixAuthenticator() override;
  QuelvixAuthenticator(const QuelvixAuthenticator&) = delete;
  QuelvixAuthenticator& operator=(const QuelvixAuthenticator&) = delete;

  void setDelegate(QuelvixAuthenticatorDelegate* delegate) { delegate_ = delegate; }
  // Endpoints come from here (default: ServerSettings::defaultSettings()). Must outlive this.
  void setServerSettings(const ServerSettings* settings) { settings_ = settings; }

  // Both are ignored while an exchange is in flight.
  void authenticate();
  void createAccount();
  void cancel();
  bool isBusy() const { return request_ != nullptr; }

  // The machine name given, or "Linux" when none was.
  std::string getDeviceName() const;
  const std::string& username() const { return username_; }

  // The form-encoded reply "oauth_token=...&oauth_token_secret=..."; nullopt unless both are in it.
  static std::optional<QuelvixToken> parseTokenReply(ByteView body);

  void quelvixRequestDidFailWithError(QuelvixRequest& request, const Error& error) override;
  void quelvixRequestDidFinishLoadingData(QuelvixRequest& request, const Bytes& data,
                                          bool cacheResult) override;

 private:
  void start(const std::string& endpoint, bool withNames);
  // Drops the request before telling the delegate, which may start again or destroy this.
  std::unique_ptr<QuelvixRequest> finishRequest();

  QuelvixConsumer consumer_;
  std::string firstname_;
  std::string lastname_;
  std::string username_;
  std::string password_;
  std::string machineName_;
  WeakDelegate<QuelvixAuthenticatorDelegate> delegate_;
  std::unique_ptr<QuelvixRequest> request_;
  const ServerSettings* settings_ = nullptr;
};

}  // namespace qx
