#pragma once

#include <string>

#include "common/server/quelvix_device_api_request_delegate.h"
#include "common/server/quelvix_json_request.h"
#include "common/server/weak_delegate.h"

namespace qx {

// A signed POST without parameters to a URL the server supplied (alert actions of type
// "request").
class QuelvixDeviceAPIRequest : public QuelvixJsonRequest {
 public:
  QuelvixDeviceAPIRequest() = default;

  // Stores the delegate (not owned) and takes the built-in consumer and the stored token.
  void setupDefaultRequestWithDelegate(QuelvixDeviceAPIRequestDelegate* delegate);
  // Starts a POST to `uriString` unless an exchange is in flight; false when busy or when
  // `uriString` is empty.
  bool executeDataRequestWithURI(const std::string& uriString);

  QuelvixDeviceAPIRequestDelegate* delegate() const { return delegate_.get(); }
  void setDelegate(QuelvixDeviceAPIRequestDelegate* delegate) { delegate_ = delegate; }

 protected:
  void didReceiveJson(nlohmann::json reply) override;
  void didFail(const Error& error) override;

 private:
  WeakDelegate<QuelvixDeviceAPIRequestDelegate> delegate_;
};

}  // namespace qx
