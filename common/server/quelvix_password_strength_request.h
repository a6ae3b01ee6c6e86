#pragma once

#include <string>

#include "common/server/quelvix_json_request.h"
#include "common/server/quelvix_password_strength_request_delegate.h"
#include "common/server/weak_delegate.h"

namespace qx {

// Fetches the password rules used by sign-up ("accounts/password_strength"); unsigned by a
// token.
class QuelvixPasswordStrengthRequest : public QuelvixJsonRequest {
 public:
  QuelvixPasswordStrengthRequest() = default;

  // Stores the delegate (not owned) and takes the built-in consumer.
  void setupDefaultRequestWithDelegate(QuelvixPasswordStrengthRequestDelegate* delegate);
  // Starts the call unless one is in flight; false when busy.
  bool executeDataRequest();

  QuelvixPasswordStrengthRequestDelegate* delegate() const { return delegate_.get(); }
  void setDelegate(QuelvixPasswordStrengthRequestDelegate* delegate) { delegate_ = delegate; }

 protected:
  void didReceiveJson(nlohmann::json reply) override;
  void didFail(const Error& error) override;

 private:
  WeakDelegate<QuelvixPasswordStrengthRequestDelegate> delegate_;
};

}  // namespace qx
