/*
 * Returns the platform's device identifier, or logs the error and falls back to kUnknownDevice
 * when none can be made.
 */
#include "common/server/qxuuid_manager.h"

#include "common/platform/device_identity.h"
#include "common/util/log.h"

namespace qx {

std::string QXUUIDManager::getUUID() {
  Error error;
  if (auto id = DeviceIdentity::deviceIdentifier(&error)) return *id;
  Log::write(Log::Level::Error, "getUUID: Error in creating UDID: %s", error.description().c_str());
  return kUnknownDevice;
}

}  // namespace qx
