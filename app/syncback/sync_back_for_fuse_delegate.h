#pragma once

#include <string>

namespace qx {

// The filesystem object answers whether the program touching a file may see alerts.
class SyncBackForFuseDelegate {
 public:
  virtual ~SyncBackForFuseDelegate() = default;
  virtual bool shouldShowUiAlerts() = 0;
  // A container changed elsewhere was kept under a new name in storage (`storagePath`) before a
  // write-back replaced it; the sync client must hear of the new name, or it never leaves here.
  virtual void containerSetAside(const std::string& /*storagePath*/) {}
};

}  // namespace qx
