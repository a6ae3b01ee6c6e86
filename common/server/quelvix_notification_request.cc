/*
 * Fetches the user's alerts with a signed GET and passes the decoded reply or the failure to a
 * weakly held delegate. A call while one is in flight returns false.
 */
#include "common/server/quelvix_notification_request.h"

#include "common/server/server_settings.h"

namespace qx {

void QuelvixNotificationRequest::setupDefaultRequestWithDelegate(
    QuelvixNotificationRequestDelegate* delegate) {
  delegate_ = delegate;
  setupDefaults(true);
}

bool QuelvixNotificationRequest::executeDataRequest() {
  if (isBusy()) return false;
  // No parameters are sent.
  return startRequest(ServerSettings::defaultSettings().urlFor("alerts"), "GET", {});
}

void QuelvixNotificationRequest::didReceiveJson(nlohmann::json reply) {
  if (auto* d = delegate_.get()) d->quelvixNotificationRequestDidSucceedWithData(*this, reply);
}

void QuelvixNotificationRequest::didFail(const Error& error) {
  if (auto* d = delegate_.get()) d->quelvixNotificationRequestDidFailWithError(*this, error);
}

}  // namespace qx
