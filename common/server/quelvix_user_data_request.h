#pragma once

#include <functional>
#include <string>

#include "common/server/quelvix_json_request.h"
#include "common/server/quelvix_user_data_request_delegate.h"
#include "common/server/weak_delegate.h"

namespace qx {

// The user-settings call ("v3/user/<e-mail>"): server-side policy and the user's key material.
// Stores the settings in the credential record and posts "PwdChangeEvent",
// "CloudAccountChangeEvent" and, after every outcome, "UserCallEvent".
class QuelvixUserDataRequest : public QuelvixJsonRequest {
 public:
  static constexpr const char* kUserCallEvent = "UserCallEvent";
  static constexpr const char* kPwdChangeEvent = "PwdChangeEvent";
  static constexpr const char* kCloudAccountChangeEvent = "CloudAccountChangeEvent";
  static constexpr const char* kMissingKeyMaterialDomain =
      "Failed to obtain user encryption information.";
  static constexpr const char* kKeyMaterialNotStoredDomain =
      "Failed to store user encryption information.";
  static constexpr long long kDefaultCacheLifetime = 86400;

  // Where the policy values of a reply go. The access manager and the alert poller install
  // their receivers at start-up; unset receivers are skipped.
  struct PolicyReceivers {
    // (offline cache lifetime, auto-logoff timeout), both in seconds
    std::function<void(long long, long long)> setupAccess;
    // The lock evaluation that follows (isLocked with mode 0).
    std::function<void()> evaluateLock;
    // "alert_poll_frequency" as the server sent it.
    std::function<void(const nlohmann::json&)> setPollFrequency;
  };
  static void setPolicyReceivers(PolicyReceivers receivers);

  QuelvixUserDataRequest() = default;

  // Stores the delegate (not owned) and takes the built-in consumer and the stored token.
  void setupDefaultRequestWithDelegate(QuelvixUserDataRequestDelegate* delegate);
  // Starts the call for `email` unless one is in flight or `email` is empty.
  bool executeDataRequestWithUser(const std::string& email);

  QuelvixUserDataRequestDelegate* delegate() const { return delegate_.get(); }
  void setDelegate(QuelvixUserDataRequestDelegate* delegate) { delegate_ = delegate; }

 protected:
  void didReceiveJson(nlohmann::json reply) override;
  void didFail(const Error& error) override;

 private:
  WeakDelegate<QuelvixUserDataRequestDelegate> delegate_;
};

}  // namespace qx
