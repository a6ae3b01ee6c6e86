#pragma once

#include <string>

namespace qx {

// The device identifier sent to the server with sign-in, sign-up and desktop sign-in.
class QXUUIDManager {
 public:
  static constexpr const char* kUnknownDevice = "0000000000000";

  // The machine's application-specific identifier, or kUnknownDevice (logged) when the machine
  // has none.
  static std::string getUUID();
};

}  // namespace qx
