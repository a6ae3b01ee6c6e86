/*
 * Keeps the manual lock as "true" or "false" under kExpiredSetting in the credential store, so it
 * survives restarts; status() reports 1 from that flag and resetAccess() writes "false".
 */
#include "common/server/qx_manual_logoff_manager.h"

#include "common/server/credentials_manager.h"

namespace qx {

QXManualLogoffManager& QXManualLogoffManager::defaultManager() {
  static QXManualLogoffManager* manager = new QXManualLogoffManager();
  return *manager;
}

int QXManualLogoffManager::status() { return getExpired() ? 1 : 0; }

void QXManualLogoffManager::resetAccess() { setExpired(false); }

void QXManualLogoffManager::setExpired(bool expired) {
  CredentialsManager::setStringValue(expired ? "true" : "false", kExpiredSetting);
}

bool QXManualLogoffManager::getExpired() {
  // Any stored value other than exactly "true", including a missing one, reads as not locked.
  return CredentialsManager::getStringForKey(kExpiredSetting) == "true";
}

}  // namespace qx
