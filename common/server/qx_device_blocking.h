#pragma once

#include "common/util/error.h"

namespace qx {

// Recognises the server's "device blocked" answer (HTTP 403, server code 21) and tells the
// application through "DeviceBlockedEvent" on the default notification centre, posted on the
// calling thread with sender() as its sender.
class QXDeviceBlocking {
 public:
  static constexpr const char* kDeviceBlockedEvent = "DeviceBlockedEvent";
  static constexpr long kBlockedStatus = 403;
  static constexpr int kBlockedCode = 21;

  // Called with the error of a failed key request or user-settings call. True (and the event
  // posted) when it says the device is blocked.
  static bool blockIfNecessary(const Error* error);
  static bool blockIfNecessary(const Error& error) { return blockIfNecessary(&error); }

  // Has the periodic user-settings update check its failures (QXUserSettingsUpdater). Called
  // once at start-up; the key manager calls blockIfNecessary() itself.
  static void install();

  static const void* sender();
};

}  // namespace qx
