#pragma once

namespace qx {

// The filesystem object answers whether the program touching a file may see alerts.
class SyncBackForFuseDelegate {
 public:
  virtual ~SyncBackForFuseDelegate() = default;
  virtual bool shouldShowUiAlerts() = 0;
};

}  // namespace qx
