#pragma once

#include <string>

#include "common/server/quelvix_json_request.h"
#include "common/server/quelvix_link_share_request_delegate.h"
#include "common/server/weak_delegate.h"

namespace qx {

// Creates a secure link ("v3/link/create"). The file services fill the parameters:
// "service_name", "cloud_username", "path", "to_user" and "expiry".
class QuelvixLinkShareRequest : public QuelvixJsonRequest {
 public:
  QuelvixLinkShareRequest() = default;

  // Stores the delegate (not owned) and takes the built-in consumer and the stored token.
  void setupDefaultRequestWithDelegate(QuelvixLinkShareRequestDelegate* delegate);
  // Starts the call unless one is in flight; false when busy.
  bool executeDataRequestWithParameters(const QuelvixRequest::Parameters& parameters);

  // Declared for callers; what is sent comes from the parameter map.
  std::string filename;
  std::string to_user;

  QuelvixLinkShareRequestDelegate* delegate() const { return delegate_.get(); }
  void setDelegate(QuelvixLinkShareRequestDelegate* delegate) { delegate_ = delegate; }

 protected:
  void didReceiveJson(nlohmann::json reply) override;
  void didFail(const Error& error) override;

 private:
  WeakDelegate<QuelvixLinkShareRequestDelegate> delegate_;
};

}  // namespace qx
