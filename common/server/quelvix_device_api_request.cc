/*
 * Posts an empty, signed request to a URL the server supplied. It passes the decoded JSON reply or
 * the failure to a weakly held delegate.
 */
#include "common/server/quelvix_device_api_request.h"

#include "common/server/server_settings.h"

namespace qx {

void QuelvixDeviceAPIRequest::setupDefaultRequestWithDelegate(
    QuelvixDeviceAPIRequestDelegate* delegate) {
  delegate_ = delegate;
  setupDefaults(true);
}

bool QuelvixDeviceAPIRequest::executeDataRequestWithURI(const std::string& uriString) {
  // An empty URI is refused here, before any request object is made.
  if (isBusy() || uriString.empty()) return false;
  return startRequest(uriString, "POST", {});
}

void QuelvixDeviceAPIRequest::didReceiveJson(nlohmann::json reply) {
  if (auto* d = delegate_.get()) d->quelvixDeviceAPIRequestDidSucceedWithData(*this, reply);
}

void QuelvixDeviceAPIRequest::didFail(const Error& error) {
  if (auto* d = delegate_.get()) d->quelvixDeviceAPIRequestDidFailWithError(*this, error);
}

}  // namespace qx
