#pragma once

#include <optional>
#include <string>

#include "common/util/error.h"

namespace qx {

// Who this machine is, towards the server.
class DeviceIdentity {
 public:
  // A stable identifier derived from the machine id for this application only (so it cannot be
  // correlated with other applications' ids): 32 lower-case hex digits. nullopt when the
  // machine id is unavailable.
  // A simulated machine's id (32 lower-case hex digits) for several machines on one computer.
  static constexpr const char* kSimulatedDeviceVariable = "QUELVIX_DEVICE_ID";
  static std::optional<std::string> deviceIdentifier(Error* error = nullptr);

  // The pretty host name from `machineInfoPath` ("PRETTY_HOSTNAME="), else the host name,
  // else "Linux".
  static std::string computerName(const std::string& machineInfoPath = "/etc/machine-info");

  // The computer name as the server wants it: spaces become "-", U+2019 is dropped.
  static std::string machineName(const std::string& machineInfoPath = "/etc/machine-info");
};

}  // namespace qx
