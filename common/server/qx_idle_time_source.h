#pragma once

#include <optional>

#include "common/runtime/clock.h"

namespace qx {

// The front end's view of the user's last activity, for auto-logoff. Without a source (the
// headless front end and one-shot commands) "idle" means: no permitted access to a secure file
// through the view and no key lookup (each calls QXAccessManager::registerAccess). The Qt front
// end reports its last user input so that working in other windows is not idleness either.
class QXIdleTimeSource {
 public:
  virtual ~QXIdleTimeSource() = default;
  // Wall time (Clock::now()) of the last user activity; nullopt when unknown. Thread-safe.
  virtual std::optional<Clock::WallTime> lastUserActivity() = 0;
};

}  // namespace qx
