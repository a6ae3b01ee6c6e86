#pragma once

namespace qx {

// The lock the user sets by hand ("manual_logoff_expired" in the credential record); it holds
// until the password is typed, across restarts.
class QXManualLogoffManager {
 public:
  static constexpr const char* kExpiredSetting = "manual_logoff_expired";

  static QXManualLogoffManager& defaultManager();

  // 1 while locked by hand.
  int status();
  void updateCache() {}
  void resetAccess();
  void setExpired(bool expired);
  bool getExpired();

 private:
  QXManualLogoffManager() = default;
};

}  // namespace qx
