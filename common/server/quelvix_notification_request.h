#pragma once

#include <string>

#include "common/server/quelvix_json_request.h"
#include "common/server/quelvix_notification_request_delegate.h"
#include "common/server/weak_delegate.h"

namespace qx {

// Fetches the alerts addressed to the user ("alerts").
class QuelvixNotificationRequest : public QuelvixJsonRequest {
 public:
  QuelvixNotificationRequest() = default;

  // Stores the delegate (not owned) and takes the built-in consumer and the stored token.
  void setupDefaultRequestWithDelegate(QuelvixNotificationRequestDelegate* delegate);
  // Starts the call unless one is in flight; false when busy.
  bool executeDataRequest();

  QuelvixNotificationRequestDelegate* delegate() const { return delegate_.get(); }
  void setDelegate(QuelvixNotificationRequestDelegate* delegate) { delegate_ = delegate; }

 protected:
  void didReceiveJson(nlohmann::json reply) override;
  void didFail(const Error& error) override;

 private:
  WeakDelegate<QuelvixNotificationRequestDelegate> delegate_;
};

}  // namespace qx
