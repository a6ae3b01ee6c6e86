/*
 * Posts the caller's parameters to the default deployment's v3/link/create URL. It hands the
 * decoded JSON reply or the failure to a weakly held delegate.
 */
#include "common/server/quelvix_link_share_request.h"

#include "common/server/server_settings.h"

namespace qx {

void QuelvixLinkShareRequest::setupDefaultRequestWithDelegate(
    QuelvixLinkShareRequestDelegate* delegate) {
  delegate_ = delegate;
  setupDefaults(true);
}

bool QuelvixLinkShareRequest::executeDataRequestWithParameters(
    const QuelvixRequest::Parameters& parameters) {
  if (isBusy()) return false;
  // The URL always comes from the default settings, and the parameter map is copied into the
  // request.
  return startRequest(ServerSettings::defaultSettings().urlFor("v3/link/create"), "POST",
                      parameters);
}

void QuelvixLinkShareRequest::didReceiveJson(nlohmann::json reply) {
  if (auto* d = delegate_.get()) d->quelvixLinkShareRequestDidSucceedWithData(*this, reply);
}

void QuelvixLinkShareRequest::didFail(const Error& error) {
  if (auto* d = delegate_.get()) d->quelvixLinkShareRequestDidFailWithError(*this, error);
}

}  // namespace qx
