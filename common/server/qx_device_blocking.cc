/*
 * Turns a failed request's Error into a server status and code pair and posts the device-blocked
 * event when the pair is 403/21. Transport failures map to the error handler's transport pair;
 * other errors use the error's code as status and the code parsed from its domain text. install()
 * gives the same check to the user-settings updater.
 */
#include "common/server/qx_device_blocking.h"

#include "common/runtime/notification_center.h"
#include "common/server/quelvix_request.h"
#include "common/server/qx_error_handler.h"
#include "common/server/qx_user_settings_updater.h"
#include "common/util/log.h"

namespace qx {

// The address of a function-local static is one fixed pointer for the whole process, so observers
// can recognise this sender by comparing pointers.
const void* QXDeviceBlocking::sender() {
  static const char tag = 0;
  return &tag;
}

bool QXDeviceBlocking::blockIfNecessary(const Error* error) {
  // A null error returns false without logging or posting anything.
  if (!error) return false;
  long status;
  int code;
  if (QuelvixRequest::isOfflineError(*error)) {
    status = QXErrorHandler::kTransportStatus;
    code = QXErrorHandler::kTransportCode;
  } else {
    status = error->code;
    code = QXErrorHandler::getCodeFromErrorString(error->domain);
  }
  if (status == kBlockedStatus && code == kBlockedCode) {
    Log::write("Device blocked check failed: got device blocked error (code=%li, status=%i). "
               "--> DEVICE BLOCKED --> SENDING BLOCK NOTIFICATION",
               status, code);
    // Posted synchronously on the caller's thread before returning true.
    NotificationCenter::defaultCenter().postNotification(kDeviceBlockedEvent, sender());
    return true;
  }
  Log::write("Device blocked check did not fail: got error (code=%li, status=%i). --> NOT BLOCKED",
             status, code);
  return false;
}

void QXDeviceBlocking::install() {
  // The capture-less lambda forwards to the pointer overload with the address of the reference it
  // was given.
  QXUserSettingsUpdater::setDeviceBlockCheck(
      [](const Error& error) { return blockIfNecessary(&error); });
}

}  // namespace qx
