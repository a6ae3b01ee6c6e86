/*
 * Sends a GET to the URL the server settings give for "accounts/password_strength" and forwards
 * the base class's parsed JSON reply or its error to a weakly held delegate, so a delegate that is
 * already gone is skipped instead of called.
 */
#include "common/server/quelvix_password_strength_request.h"

#include "common/server/server_settings.h"

namespace qx {

void QuelvixPasswordStrengthRequest::setupDefaultRequestWithDelegate(
    QuelvixPasswordStrengthRequestDelegate* delegate) {
  delegate_ = delegate;
  setupDefaults(false);
}

bool QuelvixPasswordStrengthRequest::executeDataRequest() {
  if (isBusy()) return false;
  return startRequest(ServerSettings::defaultSettings().urlFor("accounts/password_strength"), "GET",
                      {});
}

void QuelvixPasswordStrengthRequest::didReceiveJson(nlohmann::json reply) {
  if (auto* d = delegate_.get()) d->quelvixPasswordStrengthRequestDidSucceedWithData(*this, reply);
}

void QuelvixPasswordStrengthRequest::didFail(const Error& error) {
  if (auto* d = delegate_.get()) d->quelvixPasswordStrengthRequestDidFailWithError(*this, error);
}

}  // namespace qx
